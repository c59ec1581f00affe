#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the echo benchmarks: the library's echo host against three peer servers.

Builds the load client and the peers, then for every scenario starts each server in turn on a
free loopback port, drives it with the load client and stops it again, alternating the order of
the servers from round to round. Prints one table with each server's best figure and the
library's ratio to every peer and, per row, the bar the library is held to and whether it is
met. Writes the table to bench/results/ with a description of the machine, the same results as
CSV and JSON beside it, and a PNG plot per scenario when matplotlib is there.

    python3 bench/run.py                 # full run, a few minutes
    python3 bench/run.py --cores 2       # servers restricted to two cores (or --cores 3,5)
    python3 bench/run.py --wine          # win32 echo host against asio, both under Wine
    python3 bench/run.py --quick         # smoke run: builds, runs every scenario briefly

Standard library only; the plots are drawn when matplotlib is there.
"""

import argparse
import csv
import datetime
import json
import math
import os
import platform
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass, field, replace
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
HOST = "127.0.0.1"
TALVORN = "TALVORN"
PEERS = ["epoll", "libuv", "asio"]
IDLE_CONNS = 10000
# The memory bar: one receive buffer of a datagram's payload plus the context of a connection.
IDLE_BAR_BYTES = 1472 + 640
# Past this share of its CPUs (or of one CPU for its busiest thread) the load client may be what
# sets the figure rather than the server: such a row is flagged.
CLIENT_BUSY_PCT = 90.0
# The same load over ::1 as over 127.0.0.1: within the noise of one run, no lower than this.
IPV6_BAR = 0.9
HOST6 = "::1"


def ratio(value, peer):
    """value / peer to two decimals, rounded down, so that a figure just short of a bar never
    shows as reaching it."""
    return f"{math.floor(value / peer * 100) / 100:.2f}x"


@dataclass
class Scenario:
    name: str
    title: str
    client_args: list
    unit: str
    higher_is_better: bool = True
    # Passes the server's pid to the client, which then looks at the server's descriptors and
    # size; "settle" also gives it time to see the descriptors come back after the load.
    server_pid: bool = False
    settle: bool = False
    # The client times every round trip and reports p50/p99.
    latency: bool = False
    # The servers' address and the client's target: a scenario over ::1 is the same load as the
    # one it stands beside over 127.0.0.1, and its bar is the library's figure there.
    host: str = HOST
    beside: str = ""

    def bar(self, figures, extra=None, others=None):
        """The bar for the library's figure against the peers' (or, for a scenario beside
        another, against its own there): (met, what it asks, how it stands), or None when the
        figures to judge it are missing."""
        t = figures.get(TALVORN)
        if t is None:
            return None
        extra = extra or {}
        if self.beside:
            there = (others or {}).get(self.beside, {}).get(TALVORN)
            if there is None:
                return None
            return (t >= IPV6_BAR * there, f">= {IPV6_BAR:.1f}x {TALVORN} over {HOST}",
                    f"{ratio(t, there)} {TALVORN} over {HOST}")

        def best(names):
            present = [(figures[n], n) for n in names if n in figures]
            return max(present) if present else (None, None)

        if self.name == "idle":
            return t <= IDLE_BAR_BYTES, f"<= {IDLE_BAR_BYTES} B", f"{t:,.0f} B"
        if self.name.startswith("pingpong"):
            lib, lib_name = best(["libuv", "asio"])
            if lib is None:
                return None
            present = [n for n in ("libuv", "asio") if n in figures]
            met = t >= lib
            asks = ">= 1.0x " + (present[0] if len(present) == 1 else "best of libuv, asio")
            stands = f"{ratio(t, lib)} {lib_name}"
            if self.name != "pingpong-1" and "epoll" in figures:
                met = met and t >= 0.8 * figures["epoll"]
                asks += "; >= 0.8x epoll"
                stands += f", {ratio(t, figures['epoll'])} epoll"
            return met, asks, stands
        top, top_name = best(PEERS)
        if top is None:
            return None
        factor = 0.7 if self.name.startswith("stream") else 1.0
        met = t >= factor * top
        present = [n for n in PEERS if n in figures]
        asks = f">= {factor:.1f}x " + (present[0] if len(present) == 1 else "best peer")
        stands = f"{ratio(t, top)} {top_name}"
        if self.name == "churn":
            fields = extra.get(TALVORN, {})
            mismatches = int(fields.get("mismatches", "0"))
            left = int(fields.get("fds_left", "0"))
            met = met and mismatches == 0 and left == 0
            asks += ", 0 mismatches, 0 descriptors left"
            stands += f", {mismatches} mismatches, {left:+d} descriptors"
            if "rss_before_kb" in fields:
                growth = int(fields["rss_after_kb"]) - int(fields["rss_before_kb"])
                stands += f", RSS {growth:+,d} KiB"
        return met, asks, stands


SCENARIOS = [
    Scenario("pingpong-1", "TCP ping-pong 64 B, 1 conn", ["pingpong", "--conns", "1"],
             "round trips/s", latency=True),
    Scenario("pingpong-64", "TCP ping-pong 64 B, 64 conns", ["pingpong", "--conns", "64"],
             "round trips/s", latency=True),
    Scenario("pingpong-64-ipv6", "TCP ping-pong 64 B, 64 conns, over ::1",
             ["pingpong", "--conns", "64"], "round trips/s", latency=True, host=HOST6,
             beside="pingpong-64"),
    Scenario("pingpong-512", "TCP ping-pong 64 B, 512 conns", ["pingpong", "--conns", "512"],
             "round trips/s", latency=True),
    Scenario("stream", "TCP stream 64 KiB msgs, full duplex", ["stream", "--size", "65536"],
             "MB/s"),
    Scenario("stream-16", "TCP stream 64 KiB msgs, 16 conns full duplex",
             ["stream", "--size", "65536", "--conns", "16"], "MB/s"),
    Scenario("connrate", "connect, 16 B echo, close", ["connrate", "--size", "16"],
             "connections/s"),
    Scenario("udp", "UDP ping-pong 64 B, 16 flows", ["udp", "--flows", "16", "--size", "64"],
             "datagrams/s", latency=True),
    Scenario("churn", "churn: 60 conns, 1-8 msgs up to 200 KiB, closes, resets",
             ["churn", "--inflight", "60", "--size", str(200 * 1024), "--max-msgs", "8"],
             "connections/s", server_pid=True, settle=True),
    Scenario("idle", "server RSS per idle conn, {conns:,} conns", ["idle"],
             "B/conn (lower is better)", higher_is_better=False, server_pid=True),
]


@dataclass
class Server:
    name: str
    argv: list  # the command without --port and --bind
    env: dict = field(default_factory=dict)
    ready_timeout: float = 10.0


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def run_checked(argv, cwd=None, env=None):
    log("+ " + " ".join(shlex.quote(str(a)) for a in argv))
    subprocess.run([str(a) for a in argv], cwd=cwd, env=env, check=True)


# ---- building ----

def build_bench(build_dir, toolchain=None, targets=None):
    argv = ["cmake", "-S", BENCH_DIR, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    if toolchain:
        argv.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
    run_checked(argv)
    argv = ["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2)]
    for t in targets or []:
        argv += ["--target", t]
    run_checked(argv)


def echo_host(preset, exe_name):
    """The library's echo example from the given preset's build, built first if missing."""
    path = REPO_DIR / "build" / preset / "examples" / exe_name
    if not path.exists():
        run_checked(["cmake", "--preset", preset], cwd=REPO_DIR)
        run_checked(["cmake", "--build", "--preset", preset, "--target", "echo"], cwd=REPO_DIR)
    if not path.exists():
        sys.exit(f"run.py: the echo host was not built where expected: {path}")
    return path


# ---- running one measurement ----

def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def ipv6_loopback():
    """Why ::1 cannot be served here, or "" when it can."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind((HOST6, 0))
    except OSError as e:
        return f"no IPv6 loopback ({e})"
    return ""


def free_port(host=HOST):
    """A port free for TCP and UDP on the loopback address: every server takes both."""
    for _ in range(50):
        with socket.socket(family(host), socket.SOCK_STREAM) as t:
            t.bind((host, 0))
            port = t.getsockname()[1]
            with socket.socket(family(host), socket.SOCK_DGRAM) as u:
                try:
                    u.bind((host, port))
                except OSError:
                    continue
        return port
    sys.exit("run.py: found no free port")


def echoes(port, host=HOST):
    """True once the server answers on both TCP and UDP."""
    probe = b"ready?"
    try:
        with socket.create_connection((host, port), timeout=0.5) as s:
            s.sendall(probe)
            got = b""
            while len(got) < len(probe):
                chunk = s.recv(64)
                if not chunk:
                    return False
                got += chunk
            if got != probe:
                return False
        with socket.socket(family(host), socket.SOCK_DGRAM) as u:
            u.settimeout(0.2)
            u.sendto(probe, (host, port))
            return u.recvfrom(64)[0] == probe
    except OSError:
        return False


class RunError(Exception):
    pass


def tail(path, lines=5):
    try:
        return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


def start_server(server, port, work_dir, prefix, host=HOST):
    log_path = work_dir / f"{server.name}.log"
    argv = prefix + [str(a) for a in server.argv] + ["--port", str(port), "--bind", host]
    env = dict(os.environ, **server.env)
    with open(log_path, "wb") as err:
        proc = subprocess.Popen(argv, cwd=work_dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    deadline = time.monotonic() + server.ready_timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RunError(f"{server.name} exited with {proc.returncode}: {tail(log_path)}")
        if echoes(port, host):
            return proc
        time.sleep(0.05)
    stop_server(proc)
    raise RunError(f"{server.name} did not echo on port {port} within {server.ready_timeout} s")


def stop_server(proc):
    """SIGTERM to the server's own pid; SIGKILL to the same pid if it does not go."""
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        log(f"  server {proc.pid} ignored SIGTERM; killing it")
        proc.kill()
        proc.wait()


def parse_result(line):
    fields = dict(item.split("=", 1) for item in line.split() if "=" in item)
    return float(fields["value"]), fields


def number(fields, key, kind=float):
    try:
        return kind(fields[key])
    except (KeyError, TypeError, ValueError):
        return None


def client_load(fields):
    """The client's CPU use in the window: (% of the CPUs it may use, those CPUs, % of one CPU
    for its busiest thread), or None when the client did not report it (idle)."""
    cpu, cpus = number(fields, "client_cpu"), number(fields, "client_cpus", int)
    thread = number(fields, "client_thread_max")
    return None if cpu is None or cpus is None else (cpu, cpus, thread or 0.0)


def client_busy(fields):
    """What makes a measurement's client suspect of setting the figure, or "" when nothing."""
    load = client_load(fields)
    if load is None:
        return ""
    cpu, cpus, thread = load
    if cpu > CLIENT_BUSY_PCT:
        return f"client at {cpu:.0f}% of its {cpu_count(cpus)}"
    if thread > CLIENT_BUSY_PCT:
        return f"a client thread at {thread:.0f}%"
    return ""


def fmt_latency(us):
    return f"{us:.1f}" if us < 100 else f"{us:,.0f}"


def measure(ctx, scenario, server):
    port = free_port(scenario.host)
    proc = start_server(server, port, ctx.work_dir, ctx.server_prefix, scenario.host)
    try:
        argv = ctx.client_prefix + [str(ctx.client)] + scenario.client_args + [
            "--host", scenario.host, "--port", str(port),
            "--warmup", str(ctx.warmup), "--duration", str(ctx.duration)]
        if scenario.name == "idle":
            argv += ["--conns", str(ctx.idle_conns)]
        if scenario.server_pid:
            argv += ["--server-pid", str(proc.pid)]
        if scenario.settle:
            argv += ["--settle", str(ctx.settle)]
        if ctx.client_threads:
            argv += ["--threads", str(ctx.client_threads)]
        timeout = ctx.warmup + ctx.duration + (ctx.settle if scenario.settle else 0) + 90
        try:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise RunError(f"load client did not finish within {timeout} s")
        if out.returncode != 0:
            raise RunError((out.stderr or out.stdout).strip() or f"client exit {out.returncode}")
        if proc.poll() is not None:
            raise RunError(f"{server.name} exited during the run: {proc.returncode}")
        return parse_result(out.stdout.strip().splitlines()[-1])
    finally:
        stop_server(proc)


# ---- the table ----

def fmt_value(v, unit):
    if v is None:
        return "fail"
    if unit.startswith("MB/s"):
        return f"{v:,.0f}" if v >= 100 else f"{v:,.1f}"
    return f"{v:,.0f}"


def fmt_cell(sc, v, fields):
    """A server's figure, with the p50/p99 of its round trips in microseconds where timed."""
    text = fmt_value(v, sc.unit)
    p50, p99 = number(fields or {}, "p50_us"), number(fields or {}, "p99_us")
    if v is not None and sc.latency and p50 is not None and p99 is not None:
        text += f" ({fmt_latency(p50)}/{fmt_latency(p99)})"
    return text


def unit_shown(sc):
    return sc.unit + (", p50/p99 us" if sc.latency else "")


def client_cell(fields_by_server, names):
    """The client's CPU use over the row's measurements: the most it took of its CPUs and of one
    CPU for a thread, and which servers' measurements had it past CLIENT_BUSY_PCT."""
    loads = {n: client_load(fields_by_server.get(n, {})) for n in names}
    loads = {n: l for n, l in loads.items() if l is not None}
    if not loads:
        return "-"
    cpu = max(l[0] for l in loads.values())
    thread = max(l[2] for l in loads.values())
    cpus = sorted({l[1] for l in loads.values()})
    text = f"<= {cpu:.0f}% of {cpu_count('/'.join(map(str, cpus)))}, thread <= {thread:.0f}%"
    busy = [n for n in loads if client_busy(fields_by_server[n])]
    if busy:
        text = f"CLIENT BUSY with {', '.join(busy)}: " + text
    return text


def cpu_count(n):
    return f"{n} CPU" + ("" if str(n) == "1" else "s")


def verdicts(scenarios, results, extras, servers):
    """The bar of every scenario: {name: (met, asks, stands)}, None where it cannot be judged."""
    names = {s.name for s in servers}
    out = {}
    for sc in scenarios:
        figures = {n: v for n, v in results.get(sc.name, {}).items() if v is not None}
        out[sc.name] = sc.bar(figures, extras.get(sc.name), results) if TALVORN in names else None
    return out


def table(scenarios, results, extras, servers, bars):
    names = [s.name for s in servers]
    peers = [n for n in names if n != TALVORN] if TALVORN in names else []
    head = ["scenario", "unit"] + names + [f"{TALVORN}/{p}" for p in peers]
    with_bar = TALVORN in names
    if with_bar:
        head.append("bar")
    head.append("load client CPU")
    rows = []
    for sc in scenarios:
        figures = {n: v for n, v in results.get(sc.name, {}).items() if v is not None}
        fields = extras.get(sc.name, {})
        row = [sc.title, unit_shown(sc)] + [fmt_cell(sc, figures.get(n), fields.get(n))
                                            for n in names]
        t = figures.get(TALVORN)
        for p in peers:
            row.append(ratio(t, figures[p]) if t and figures.get(p) else "-")
        if with_bar:
            verdict = bars.get(sc.name)
            if verdict is None:
                row.append("-")
            else:
                met, asks, stands = verdict
                row.append(f"{'met' if met else 'MISSED'}: {asks} ({stands})")
        row.append(client_cell(fields, names))
        rows.append(row)
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    rule = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
    return "\n".join([line(head), rule] + [line(r) for r in rows])


def machine_description():
    model, cpus = platform.processor() or "unknown", str(os.cpu_count())
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for l in out.splitlines():
            key, _, value = l.partition(":")
            if key.strip() == "Model name":
                model = value.strip()
            elif key.strip() == "CPU(s)":
                cpus = value.strip()
    except OSError:
        pass
    return f"{model}, {cpus} CPUs, Linux {platform.release()}"


def describe_command(argv):
    """The server command without directories, so no machine's layout ends up in results."""
    return " ".join(Path(str(a)).name if "/" in str(a) else str(a) for a in argv)


# ---- the runner ----

@dataclass
class Context:
    client: Path
    work_dir: Path
    warmup: float
    duration: float
    idle_conns: int
    settle: float
    server_prefix: list
    client_prefix: list
    client_threads: int = 0


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for limit in (max(hard, need), hard):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, max(limit, hard)))
            return limit
        except (ValueError, OSError):
            continue
    return soft


def parse_cpus(cpu_arg, allowed):
    """The CPUs of --cores: a number N is the first N CPUs this process may run on; a list such as
    "0-1", "3,5" or "2-3,6" names them (a single CPU as "5-5" or "5,")."""
    cpu_arg = cpu_arg.strip()
    if cpu_arg.isdigit():
        n = int(cpu_arg)
        if not 0 < n <= len(allowed):
            sys.exit(f"run.py: --cores {n}: give 1 to {len(allowed)} CPUs (the ones this "
                     f"process may run on: {cpu_list(allowed)})")
        return sorted(allowed)[:n]
    cpus = set()
    for item in filter(None, cpu_arg.split(",")):
        lo, sep, hi = item.partition("-")
        try:
            first, last = int(lo), int(hi if sep else lo)
        except ValueError:
            sys.exit(f"run.py: --cores {cpu_arg}: not a number or a CPU list")
        if first > last:
            sys.exit(f"run.py: --cores {cpu_arg}: {item} is an empty range")
        cpus.update(range(first, last + 1))
    if not cpus:
        sys.exit(f"run.py: --cores {cpu_arg}: no CPU named")
    outside = cpus - set(allowed)
    if outside:
        sys.exit(f"run.py: --cores {cpu_arg}: CPUs {cpu_list(outside)} are not available to this "
                 f"process (it may run on {cpu_list(allowed)})")
    return sorted(cpus)


def cpu_list(cpus):
    """A CPU set in taskset's list form: 0-3,6,8-9."""
    cpus = sorted(cpus)
    parts = []
    i = 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        parts.append(str(cpus[i]) if i == j else f"{cpus[i]}-{cpus[j]}")
        i = j + 1
    return ",".join(parts)


def core_split(cpu_arg):
    """taskset prefixes: the servers on the CPUs of --cores, the load client on the other CPUs this
    process may run on. Returns (server prefix, client prefix, description, server CPU count)."""
    allowed = sorted(os.sched_getaffinity(0))
    if not cpu_arg:
        return [], [], f"servers unrestricted, sharing CPUs {cpu_list(allowed)} with the load " \
            "client", 0
    servers = parse_cpus(cpu_arg, allowed)
    rest = [c for c in allowed if c not in servers]
    server_prefix = ["taskset", "-c", cpu_list(servers)]
    if rest:
        return server_prefix, ["taskset", "-c", cpu_list(rest)], \
            f"servers on CPUs {cpu_list(servers)}, load client on CPUs {cpu_list(rest)} " \
            f"(taskset)", len(servers)
    log("run.py: no CPU left for the load client: it shares the servers' CPUs")
    return server_prefix, [], \
        f"servers on CPUs {cpu_list(servers)}, load client unrestricted (taskset)", len(servers)


def run_suite(ctx, scenarios, servers, rounds):
    """Best figure per scenario and server, the client's fields of that best round, and the
    failed runs."""
    results = {}
    extras = {}
    failures = []
    for sc in scenarios:
        best = {}
        best_fields = {}
        for r in range(rounds):
            order = servers if r % 2 == 0 else list(reversed(servers))
            for server in order:
                try:
                    value, fields = measure(ctx, sc, server)
                except RunError as e:
                    failures.append(f"{sc.name} / {server.name}: {e}")
                    log(f"  {sc.name:13} round {r + 1}/{rounds} {server.name:8} FAILED: {e}")
                    best.setdefault(server.name, None)
                    continue
                extra = "".join(f" {k}={fields[k]}"
                                for k in ("errors", "resends", "mismatches", "fds_left")
                                if fields.get(k, "0") != "0")
                if sc.latency and "p50_us" in fields:
                    extra += f" p50 {fields['p50_us']} us, p99 {fields['p99_us']} us"
                load = client_load(fields)
                if load:
                    extra += f"; client {load[0]:.0f}% of {cpu_count(load[1])}"
                busy = client_busy(fields)
                if busy:
                    extra += f" [CLIENT BUSY: {busy}]"
                log(f"  {sc.name:13} round {r + 1}/{rounds} {server.name:8} "
                    f"{fmt_value(value, sc.unit):>12} {sc.unit}{extra}")
                old = best.get(server.name)
                better = old is None or (value > old if sc.higher_is_better else value < old)
                if better:
                    best[server.name] = value
                    best_fields[server.name] = fields
        results[sc.name] = best
        extras[sc.name] = best_fields
    return results, extras, failures


def shown(path):
    return path.relative_to(REPO_DIR) if path.is_relative_to(REPO_DIR) else path


def write_results(path, header, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(header + "\n\n" + body + "\n")
    log(f"run.py: wrote {shown(path)}")


def write_data(path, meta, scenarios, servers, results, extras, bars):
    """The same results as CSV (one line per scenario and server) and JSON (with the run's
    description, every server's figure and client fields, and the bar), beside the table."""
    names = [s.name for s in servers]
    csv_path, json_path = path.with_suffix(".csv"), path.with_suffix(".json")
    with open(csv_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["scenario", "title", "unit", "higher_is_better", "server", "value",
                    f"ratio_{TALVORN}_over_server", "bar_met", "bar", "p50_us", "p99_us",
                    "client_cpu_pct", "client_cpus", "client_thread_max_pct", "client_busy"])
        for sc in scenarios:
            figures = results.get(sc.name, {})
            t = figures.get(TALVORN)
            verdict = bars.get(sc.name)
            for n in names:
                v = figures.get(n)
                fields = extras.get(sc.name, {}).get(n, {})
                over = f"{t / v:.4f}" if t and v and n != TALVORN else ""
                load = client_load(fields) if v is not None else None
                w.writerow([sc.name, sc.title, sc.unit, int(sc.higher_is_better), n,
                            "" if v is None else f"{v:.1f}", over,
                            "" if verdict is None else int(verdict[0]),
                            "" if verdict is None else verdict[1],
                            fields.get("p50_us", "") if sc.latency and v is not None else "",
                            fields.get("p99_us", "") if sc.latency and v is not None else "",
                            "" if load is None else f"{load[0]:.1f}",
                            "" if load is None else load[1],
                            "" if load is None else f"{load[2]:.1f}",
                            "" if load is None else int(bool(client_busy(fields)))])
    doc = {"meta": meta, "servers": names, "scenarios": []}
    for sc in scenarios:
        verdict = bars.get(sc.name)
        fields = extras.get(sc.name, {})
        loads = {n: client_load(f) for n, f in fields.items()}
        entry = {
            "name": sc.name, "title": sc.title, "unit": sc.unit,
            "higher_is_better": sc.higher_is_better,
            "values": {n: results.get(sc.name, {}).get(n) for n in names},
        }
        if sc.latency:
            entry["latency_us"] = {n: {"p50": number(f, "p50_us"), "p99": number(f, "p99_us")}
                                   for n, f in fields.items()}
        entry["client_cpu"] = {
            n: None if l is None else {"pct_of_cpus": l[0], "cpus": l[1], "thread_max_pct": l[2],
                                       "busy": client_busy(fields[n]) or None}
            for n, l in loads.items()}
        doc["scenarios"].append({
            **entry,
            "client_fields": fields,
            "bar": None if verdict is None else
            {"met": verdict[0], "asks": verdict[1], "stands": verdict[2]},
        })
    json_path.write_text(json.dumps(doc, indent=2) + "\n")
    log(f"run.py: wrote {shown(csv_path)} and {shown(json_path)}")


def write_plots(path, scenarios, servers, results, extras, bars):
    """One PNG per scenario beside the table: every server's figure as a bar, the library's
    bar coloured by whether it meets its bar. Needs matplotlib; without it, says so and skips."""
    # Imported by the interpreter that runs this script, from its own environment: a matplotlib
    # installed for another Python (Debian's python3-matplotlib serves /usr/bin/python3 only) is
    # not seen, so the message names the interpreter that lacks it.
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        log(f"run.py: no plots drawn: {sys.executable} (Python {platform.python_version()}) "
            f"cannot import matplotlib ({e}). Install it for that interpreter "
            f"({sys.executable} -m pip install matplotlib) or run run.py with one that has it"
            f"{other_python_with_matplotlib()}")
        return []
    names = [s.name for s in servers]
    written = []
    for sc in scenarios:
        figures = results.get(sc.name, {})
        shown_names = [n for n in names if figures.get(n) is not None]
        if not shown_names:
            continue
        verdict = bars.get(sc.name)
        colours = []
        for n in shown_names:
            if n != TALVORN:
                colours.append("#8c8c8c")
            elif verdict is None:
                colours.append("#4c72b0")
            else:
                colours.append("#2e8b57" if verdict[0] else "#c44e52")
        fig, ax = plt.subplots(figsize=(6.4, 3.6), dpi=100)
        values = [figures[n] for n in shown_names]
        bars_drawn = ax.bar(shown_names, values, color=colours)
        labels = [fmt_value(v, sc.unit) for v in values]
        if sc.latency:
            for i, n in enumerate(shown_names):
                f = extras.get(sc.name, {}).get(n, {})
                p50, p99 = number(f, "p50_us"), number(f, "p99_us")
                if p50 is not None and p99 is not None:
                    labels[i] += f"\np50 {fmt_latency(p50)}, p99 {fmt_latency(p99)} us"
        ax.bar_label(bars_drawn, labels=labels, fontsize=8)
        ax.set_ylabel(sc.unit)
        title = sc.title
        if verdict is not None:
            title += f"\nbar {verdict[1]}: {'met' if verdict[0] else 'missed'}"
        ax.set_title(title, fontsize=9)
        ax.margins(y=0.15)
        fig.tight_layout()
        out = path.with_name(f"{path.stem}-{sc.name}.png")
        fig.savefig(out)
        plt.close(fig)
        written.append(out)
    if written:
        log(f"run.py: drew {len(written)} plots beside {shown(path)}")
    return written


def other_python_with_matplotlib():
    """", e.g. /usr/bin/python3" when the system's Python has matplotlib and is not the one
    running; "" otherwise."""
    system = Path("/usr/bin/python3")
    try:
        if not system.exists() or system.resolve() == Path(sys.executable).resolve():
            return ""
        found = subprocess.run([str(system), "-c", "import matplotlib"], timeout=30,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return f", e.g. {system} (it has matplotlib)" if found.returncode == 0 else \
            " (Debian: python3-matplotlib, for /usr/bin/python3)"
    except (OSError, subprocess.SubprocessError):
        return ""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="smoke run: one short round of every scenario")
    ap.add_argument("--cores", default="",
                    help="the servers' CPUs: a number N (the first N CPUs this process may use) "
                         "or a list such as 0-1 or 3,5; the load client runs on the others")
    ap.add_argument("--wine", action="store_true",
                    help="compare the win32 echo host with asio built by the same mingw, "
                         "both under Wine (ping-pong with 1 and 64 connections, 64 also over "
                         "::1, UDP)")
    ap.add_argument("--rounds", type=int, help="rounds per scenario (default 3, quick 1)")
    ap.add_argument("--warmup", type=float, help="seconds before measuring (default 1)")
    ap.add_argument("--duration", type=float, help="seconds measured (default 3)")
    ap.add_argument("--scenarios", help="comma-separated subset of: " +
                    ",".join(s.name for s in SCENARIOS))
    ap.add_argument("--servers", help="comma-separated subset of: " +
                    ",".join([TALVORN] + PEERS))
    ap.add_argument("--talvorn-cmd",
                    help="command for the TALVORN slot instead of the library's echo host "
                         "(e.g. a peer, for a dry run)")
    ap.add_argument("--talvorn-wine-cmd",
                    help="Windows program for the TALVORN slot of --wine")
    ap.add_argument("--client-threads", type=int, default=0,
                    help="threads of the load client for ping-pong, connrate and UDP (default: "
                         "one per CPU it may use)")
    ap.add_argument("--wine-asio-threads", type=int, default=4,
                    help="threads of the asio peer under Wine (default 4)")
    ap.add_argument("--build-dir", type=Path, default=REPO_DIR / "build",
                    help="where the bench binaries and the Wine prefix go (default: build/)")
    ap.add_argument("--results", type=Path, help="file for the table (default: bench/results/)")
    args = ap.parse_args()

    rounds = args.rounds or (1 if args.quick else 3)
    warmup = args.warmup if args.warmup is not None else (0.2 if args.quick else 1.0)
    duration = args.duration if args.duration is not None else (0.5 if args.quick else 3.0)
    idle_conns = 1000 if args.quick else IDLE_CONNS
    # How long churn waits for the server's descriptors to come back: the library may leave a
    # closed connection's release to its idle check, which runs every 6 s.
    settle = 3.0 if args.quick else 15.0
    started = time.monotonic()

    build_dir = args.build_dir.resolve()
    bench_build = build_dir / "bench"
    build_bench(bench_build)
    work_dir = build_dir / "bench-run"
    work_dir.mkdir(parents=True, exist_ok=True)

    limit = raise_fd_limit(2 * IDLE_CONNS + 1000)
    if limit < idle_conns + 600:
        idle_conns = max(100, limit - 600)
        log(f"run.py: RLIMIT_NOFILE is {limit}: the idle scenario opens {idle_conns} connections")

    server_prefix, client_prefix, placement, ncores = core_split(args.cores)
    ctx = Context(bench_build / "loadclient", work_dir, warmup, duration, idle_conns, settle,
                  server_prefix, client_prefix, max(0, args.client_threads))

    if args.wine:
        servers, scenarios, wineprefix = wine_servers(args, build_dir)
        title = "Echo benchmark under Wine (win32 builds, same mingw toolchain)"
    else:
        scenarios = SCENARIOS
        wineprefix = None
        talvorn = (shlex.split(args.talvorn_cmd) if args.talvorn_cmd
                   else [echo_host("posix", "echo"), "--quiet"])
        servers = [Server(TALVORN, talvorn),
                   Server("epoll", [bench_build / "epoll_echo"]),
                   Server("libuv", [bench_build / "uv_echo"]),
                   Server("asio", [bench_build / "asio_echo"])]
        title = "Echo benchmark"

    if args.scenarios:
        wanted = args.scenarios.split(",")
        scenarios = [s for s in scenarios if s.name in wanted]
    if args.servers:
        wanted = args.servers.split(",")
        servers = [s for s in servers if s.name in wanted]
    skipped = []
    no_ipv6 = ipv6_loopback() if any(s.host == HOST6 for s in scenarios) else ""
    if no_ipv6:
        skipped = [f"{s.name}: {no_ipv6}" for s in scenarios if s.host == HOST6]
        scenarios = [s for s in scenarios if s.host != HOST6]
        log("run.py: left out " + "; ".join(skipped))
    if not scenarios or not servers:
        sys.exit("run.py: nothing to run")
    scenarios = [replace(s, title=s.title.format(conns=idle_conns)) for s in scenarios]

    try:
        results, extras, failures = run_suite(ctx, scenarios, servers, rounds)
    finally:
        if wineprefix:
            subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=str(wineprefix)))

    talvorn_server = next((s for s in servers if s.name == TALVORN), None)
    date = datetime.datetime.now().strftime('%Y-%m-%d %H:%M')
    machine = machine_description()
    slot = describe_command(talvorn_server.argv) if talvorn_server else "-"
    header = "\n".join([
        f"# {title}",
        "",
        f"- date: {date}",
        f"- machine: {machine}",
        f"- placement: {placement}",
        "- load client: " + (f"{args.client_threads} threads (--client-threads)"
                              if args.client_threads > 0 else
                              "one thread per CPU it may use (fewer where there are fewer "
                              "connections or flows)") +
        f"; its CPU use in the window is the last column, flagged past {CLIENT_BUSY_PCT:.0f}%",
        f"- {TALVORN} slot: `{slot}`",
        f"- best of {rounds} round(s) in alternating order; warm-up {warmup:g} s, "
        f"measured {duration:g} s; ratios are {TALVORN}'s figure over the peer's",
    ])
    bars = verdicts(scenarios, results, extras, servers)
    body = table(scenarios, results, extras, servers, bars)
    if failures:
        body += "\n\nFailed runs:\n" + "\n".join(f"- {f}" for f in failures)
    if skipped:
        body += "\n\nLeft out:\n" + "\n".join(f"- {f}" for f in skipped)
    print(header + "\n\n" + body)

    if args.results:
        out = args.results
    else:
        name = ("quick" if args.quick else "latest") + \
               (f"-{ncores}cores" if ncores else "") + ("-wine" if args.wine else "")
        out = BENCH_DIR / "results" / f"{name}.md"
    write_results(out, header, body)
    meta = {"title": title, "date": date, "machine": machine, "placement": placement,
            "client_threads": args.client_threads if args.client_threads > 0 else "per CPU",
            "talvorn_slot": slot, "rounds": rounds, "warmup_s": warmup, "duration_s": duration,
            "failures": failures, "left_out": skipped}
    write_data(out, meta, scenarios, servers, results, extras, bars)
    write_plots(out, scenarios, servers, results, extras, bars)
    log(f"run.py: finished in {time.monotonic() - started:.0f} s")
    return 1 if failures else 0


def wine_servers(args, build_dir):
    """The win32 echo host and the cross-built asio peer, each run by wine in its own prefix."""
    if not shutil.which("wine"):
        sys.exit("run.py: --wine needs wine")
    win_build = build_dir / "bench-win32"
    build_bench(win_build, toolchain=REPO_DIR / "cmake" / "mingw-i686.cmake",
                targets=["asio_echo"])
    if args.talvorn_wine_cmd:
        talvorn = shlex.split(args.talvorn_wine_cmd)
    else:
        talvorn = [echo_host("win32", "echo.exe"), "--quiet"]
    prefix = build_dir / "wineprefix"
    prefix.mkdir(parents=True, exist_ok=True)
    env = {"WINEPREFIX": str(prefix), "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
    # The DLL may sit in the build's root rather than beside the example.
    dll = next(iter(sorted((REPO_DIR / "build" / "win32").rglob("TALVORN.dll"))), None) \
        if (REPO_DIR / "build" / "win32").is_dir() else None
    if dll:
        env["WINEPATH"] = "Z:" + str(dll.parent).replace("/", "\\")
    # Creating the prefix takes a while; a persistent wineserver saves every start afterwards.
    log("run.py: preparing the Wine prefix")
    wine_env = dict(os.environ, **env)
    subprocess.run(["wineboot", "--init"], env=wine_env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run(["wineserver", "-p"], env=wine_env)
    scenarios = [s for s in SCENARIOS
                 if s.name in ("pingpong-1", "pingpong-64", "pingpong-64-ipv6", "udp")]
    # Under Wine every socket call goes through the one wineserver process, and the asio peer
    # does best with a few threads (here 4 threads gave twice the round trips of 15), not one
    # per core; the echo host keeps its own setting.
    servers = [Server(TALVORN, ["wine"] + talvorn, env, ready_timeout=60),
               Server("asio", ["wine", win_build / "asio_echo.exe",
                               "--threads", str(args.wine_asio_threads)], env, ready_timeout=60)]
    return servers, scenarios, prefix


if __name__ == "__main__":
    try:
        sys.exit(main())
    except subprocess.CalledProcessError as e:
        sys.exit(f"run.py: {e}")
