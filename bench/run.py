#!/usr/bin/env python3
"""Runs the echo benchmarks: the library's echo host against three peer servers.

Builds the load client and the peers, then for every scenario starts each server in turn on a
free loopback port, drives it with the load client and stops it again, alternating the order of
the servers from round to round. Prints one table with each server's best figure and the
library's ratio to every peer, and writes it to bench/results/ with a description of the
machine.

    python3 bench/run.py                 # full run, a few minutes
    python3 bench/run.py --cores 2       # servers restricted to two cores
    python3 bench/run.py --wine          # win32 echo host against asio, both under Wine
    python3 bench/run.py --quick         # smoke run: builds, runs every scenario briefly

Standard library only.
"""

import argparse
import datetime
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


@dataclass
class Scenario:
    name: str
    title: str
    client_args: list
    unit: str
    higher_is_better: bool = True

    def bar(self, figures):
        """Returns (met, text) for the library's figure against the peers', or None."""
        t = figures.get(TALVORN)
        if t is None:
            return None
        best = lambda names: max((figures[n] for n in names if n in figures), default=None)
        if self.name == "idle":
            return t <= IDLE_BAR_BYTES, f"<= {IDLE_BAR_BYTES} B"
        if self.name.startswith("pingpong"):
            lib = best(["libuv", "asio"])
            if lib is None:
                return None
            met, text = t >= lib, ">= 1.0x best of libuv, asio"
            if self.name != "pingpong-1" and "epoll" in figures:
                met = met and t >= 0.8 * figures["epoll"]
                text += "; >= 0.8x epoll"
            return met, text
        factor = 0.7 if self.name == "stream" else 1.0
        top = best(PEERS)
        if top is None:
            return None
        return t >= factor * top, f">= {factor:.1f}x best peer"


SCENARIOS = [
    Scenario("pingpong-1", "TCP ping-pong 64 B, 1 conn", ["pingpong", "--conns", "1"],
             "round trips/s"),
    Scenario("pingpong-64", "TCP ping-pong 64 B, 64 conns", ["pingpong", "--conns", "64"],
             "round trips/s"),
    Scenario("pingpong-512", "TCP ping-pong 64 B, 512 conns", ["pingpong", "--conns", "512"],
             "round trips/s"),
    Scenario("stream", "TCP stream 64 KiB msgs, full duplex", ["stream", "--size", "65536"],
             "MB/s"),
    Scenario("connrate", "connect, 16 B echo, close", ["connrate", "--size", "16"],
             "connections/s"),
    Scenario("udp", "UDP ping-pong 64 B, 16 flows", ["udp", "--flows", "16", "--size", "64"],
             "datagrams/s"),
    Scenario("idle", "server RSS per idle conn, {conns:,} conns", ["idle"],
             "B/conn (lower is better)", higher_is_better=False),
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

def free_port():
    """A port free for TCP and UDP on the loopback address: every server takes both."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind((HOST, 0))
            port = t.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                try:
                    u.bind((HOST, port))
                except OSError:
                    continue
        return port
    sys.exit("run.py: found no free port")


def echoes(port):
    """True once the server answers on both TCP and UDP."""
    probe = b"ready?"
    try:
        with socket.create_connection((HOST, port), timeout=0.5) as s:
            s.sendall(probe)
            got = b""
            while len(got) < len(probe):
                chunk = s.recv(64)
                if not chunk:
                    return False
                got += chunk
            if got != probe:
                return False
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(0.2)
            u.sendto(probe, (HOST, port))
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


def start_server(server, port, work_dir, prefix):
    log_path = work_dir / f"{server.name}.log"
    argv = prefix + [str(a) for a in server.argv] + ["--port", str(port), "--bind", HOST]
    env = dict(os.environ, **server.env)
    with open(log_path, "wb") as err:
        proc = subprocess.Popen(argv, cwd=work_dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    deadline = time.monotonic() + server.ready_timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RunError(f"{server.name} exited with {proc.returncode}: {tail(log_path)}")
        if echoes(port):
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


def measure(ctx, scenario, server):
    port = free_port()
    proc = start_server(server, port, ctx.work_dir, ctx.server_prefix)
    try:
        argv = ctx.client_prefix + [str(ctx.client)] + scenario.client_args + [
            "--host", HOST, "--port", str(port),
            "--warmup", str(ctx.warmup), "--duration", str(ctx.duration)]
        if scenario.name == "idle":
            argv += ["--conns", str(ctx.idle_conns), "--server-pid", str(proc.pid)]
        timeout = ctx.warmup + ctx.duration + 90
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


def table(scenarios, results, servers, with_bar=True):
    names = [s.name for s in servers]
    peers = [n for n in names if n != TALVORN] if TALVORN in names else []
    head = ["scenario", "unit"] + names + [f"{TALVORN}/{p}" for p in peers]
    with_bar = with_bar and TALVORN in names
    if with_bar:
        head.append("bar")
    rows, bars = [], []
    for sc in scenarios:
        figures = {n: v for n, v in results.get(sc.name, {}).items() if v is not None}
        row = [sc.title, sc.unit] + [fmt_value(figures.get(n), sc.unit) for n in names]
        t = figures.get(TALVORN)
        for p in peers:
            row.append(f"{t / figures[p]:.2f}x" if t and figures.get(p) else "-")
        if with_bar:
            verdict = sc.bar(figures)
            row.append("-" if verdict is None else ("met" if verdict[0] else "MISSED"))
            if verdict:
                bars.append(f"- {sc.title}: {TALVORN} {verdict[1]}")
        rows.append(row)
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    rule = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
    text = "\n".join([line(head), rule] + [line(r) for r in rows])
    if bars:
        text += "\n\nBars:\n" + "\n".join(bars)
    return text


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
    server_prefix: list
    client_prefix: list


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for limit in (max(hard, need), hard):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, max(limit, hard)))
            return limit
        except (ValueError, OSError):
            continue
    return soft


def core_split(cores):
    """taskset prefixes: the servers on the first `cores` CPUs, the client on the others."""
    if not cores:
        return [], [], "servers unrestricted"
    ncpu = os.cpu_count() or 1
    servers = ["taskset", "-c", f"0-{cores - 1}"]
    if ncpu > cores:
        return servers, ["taskset", "-c", f"{cores}-{ncpu - 1}"], \
            f"servers on CPUs 0-{cores - 1}, load client on CPUs {cores}-{ncpu - 1} (taskset)"
    log(f"run.py: only {ncpu} CPUs: the load client shares the servers' cores")
    return servers, [], f"servers on CPUs 0-{cores - 1}, load client unrestricted (taskset)"


def run_suite(ctx, scenarios, servers, rounds):
    results = {}
    failures = []
    for sc in scenarios:
        best = {}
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
                extra = "".join(f" {k}={fields[k]}" for k in ("errors", "resends")
                                if fields.get(k, "0") != "0")
                log(f"  {sc.name:13} round {r + 1}/{rounds} {server.name:8} "
                    f"{fmt_value(value, sc.unit):>12} {sc.unit}{extra}")
                old = best.get(server.name)
                better = old is None or (value > old if sc.higher_is_better else value < old)
                if better:
                    best[server.name] = value
        results[sc.name] = best
    return results, failures


def write_results(path, header, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(header + "\n\n" + body + "\n")
    log(f"run.py: wrote {path.relative_to(REPO_DIR) if path.is_relative_to(REPO_DIR) else path}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="smoke run: one short round of every scenario")
    ap.add_argument("--cores", type=int, default=0,
                    help="run the servers on CPUs 0..N-1 only, the client on the others")
    ap.add_argument("--wine", action="store_true",
                    help="compare the win32 echo host with asio built by the same mingw, "
                         "both under Wine (ping-pong, 64 connections)")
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

    server_prefix, client_prefix, placement = core_split(args.cores)
    ctx = Context(bench_build / "loadclient", work_dir, warmup, duration, idle_conns,
                  server_prefix, client_prefix)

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
    if not scenarios or not servers:
        sys.exit("run.py: nothing to run")
    scenarios = [replace(s, title=s.title.format(conns=idle_conns)) for s in scenarios]

    try:
        results, failures = run_suite(ctx, scenarios, servers, rounds)
    finally:
        if wineprefix:
            subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=str(wineprefix)))

    talvorn_server = next((s for s in servers if s.name == TALVORN), None)
    header = "\n".join([
        f"# {title}",
        "",
        f"- date: {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}",
        f"- machine: {machine_description()}",
        f"- placement: {placement}",
        f"- {TALVORN} slot: `{describe_command(talvorn_server.argv) if talvorn_server else '-'}`",
        f"- best of {rounds} round(s) in alternating order; warm-up {warmup:g} s, "
        f"measured {duration:g} s; ratios are {TALVORN}'s figure over the peer's",
    ])
    body = table(scenarios, results, servers, with_bar=not args.wine)
    if failures:
        body += "\n\nFailed runs:\n" + "\n".join(f"- {f}" for f in failures)
    print(header + "\n\n" + body)

    if args.results:
        out = args.results
    else:
        name = ("quick" if args.quick else "latest") + \
               (f"-{args.cores}cores" if args.cores else "") + ("-wine" if args.wine else "")
        out = BENCH_DIR / "results" / f"{name}.md"
    write_results(out, header, body)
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
    scenarios = [s for s in SCENARIOS if s.name == "pingpong-64"]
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
