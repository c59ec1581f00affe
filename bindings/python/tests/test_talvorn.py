# SPDX-License-Identifier: MIT
"""The Python binding against the built library: status codes as exceptions,
TCP both ways, UDP with and without a copy, callbacks kept alive, the echo
example. Everything runs on 127.0.0.1 and waits at most a few seconds."""
import ctypes
import gc
import os
import re
import socket
import subprocess
import sys
import threading
import time
import types

import pytest

import talvorn

from conftest import REPO

WAIT = 10.0


class Events:
    """What the callbacks saw, with a condition to wait for it."""

    def __init__(self):
        self.cond = threading.Condition()
        self.accepted = []
        self.lost = []
        self.sends = 0
        self.data = {}
        self.sources = []

    def wait(self, predicate):
        return self.wait_for(predicate, WAIT)

    def wait_for(self, predicate, seconds):
        with self.cond:
            return self.cond.wait_for(predicate, timeout=seconds)

    def received(self, handle):
        with self.cond:
            return b"".join(self.data.get(handle, []))

    # The recording callbacks, for the setters of either family: an accepted
    # connection gets param_base + its number as its own value.
    def on_accept(self, param_base):
        def record(local, remote, handle, listen_param, user):
            with self.cond:
                self.accepted.append((local, remote, handle, listen_param, user))
                self.cond.notify_all()
            return param_base + len(self.accepted)

        return record

    def on_lost(self, handle, sock_param, user):
        with self.cond:
            self.lost.append((handle, sock_param, user))
            self.cond.notify_all()

    def on_send(self, handle, sock_param, user):
        with self.cond:
            self.sends += 1
            self.cond.notify_all()

    def on_data(self, sock_type, data, peer, handle, sock_param, user):
        with self.cond:
            self.data.setdefault(handle, []).append(data)
            self.sources.append((sock_type, peer, sock_param, user))
            self.cond.notify_all()


@pytest.fixture
def service():
    talvorn.initialize()
    talvorn.start_net_service(16, 64)
    yield
    talvorn.stop_net_service()
    talvorn.uninitialize()


@pytest.fixture
def events(service):
    ev = Events()
    talvorn.set_tcp_conn_callback(ev.on_accept(0x5150), user=11)
    talvorn.set_tcp_discnt_callback(ev.on_lost, user=12)
    talvorn.set_send_complete_callback(ev.on_send, user=13)
    talvorn.set_recv_data_callback(ev.on_data, user=14)
    return ev


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _no_ipv6_loopback():
    """Why this machine cannot run the ::1 cases (no IPv6 at all, or no ::1), or ""."""
    if not socket.has_ipv6:
        return "this Python has no IPv6"
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
    except OSError as error:
        return "no IPv6 loopback here: %s" % error
    return ""


needs_ipv6 = pytest.mark.skipif(bool(_no_ipv6_loopback()), reason=_no_ipv6_loopback() or "-")


def recv_exactly(sock, n):
    chunks = []
    while n > 0:
        chunk = sock.recv(n)
        if not chunk:
            break
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def test_version_is_the_one_of_the_header():
    with open(os.path.join(REPO, "include", "talvorn.h")) as header:
        text = header.read()
    expected = re.search(r'#define TALVORN_VERSION_STRING "(\d+)\.(\d+)\.(\d+)"', text).groups()
    assert talvorn.version() == tuple(int(part) for part in expected)


def test_decorated_names_are_those_of_the_module_definition():
    # What the binding looks up in TALVORN.dll: "_" name "@" 4 bytes per argument.
    with open(os.path.join(REPO, "exports", "TALVORN.def")) as definition:
        exported = set(re.findall(r"==\s*(_IOCP_\w+@\d+)", definition.read()))
    looked_up = {"_%s@%d" % (name, arg_bytes) for name, arg_bytes, _ in talvorn._EXPORTS}
    assert looked_up == exported
    assert all(arg_bytes == 4 * len(argtypes) for _, arg_bytes, argtypes in talvorn._EXPORTS)


class FakeWinDLL:
    """Stands for ctypes.WinDLL in the Windows cases: records what was opened
    and every name looked up; ``missing`` paths fail as Windows would."""
    opened = []
    missing = set()

    def __init__(self, path):
        if path in FakeWinDLL.missing:
            raise FileNotFoundError("Could not find module '%s'" % path)
        FakeWinDLL.opened.append(path)
        self.symbols = []

    def __getitem__(self, symbol):
        self.symbols.append(symbol)
        return types.SimpleNamespace()


@pytest.fixture
def windows(monkeypatch, tmp_path):
    """The module as it behaves on Windows in a 32-bit Python, with the binding
    in tmp_path/binding and the host's script in tmp_path/host (both empty:
    the case puts TALVORN.dll where it wants). Yields the two folders and the
    folders added to the DLL search path."""
    binding, host = tmp_path / "binding", tmp_path / "host"
    binding.mkdir()
    host.mkdir()
    added = []
    FakeWinDLL.opened, FakeWinDLL.missing = [], set()
    monkeypatch.setattr(talvorn, "_library", None)  # the real one comes back after the case
    monkeypatch.setattr(talvorn, "_WINDOWS", True)
    monkeypatch.setattr(talvorn, "_POINTER_BYTES", 4)
    monkeypatch.setattr(talvorn, "__file__", str(binding / "talvorn.py"))
    monkeypatch.setattr(talvorn, "_script_file", lambda: str(host / "host.py"))
    monkeypatch.setattr(ctypes, "WinDLL", FakeWinDLL, raising=False)
    monkeypatch.setattr(os, "add_dll_directory", added.append, raising=False)
    monkeypatch.setattr(talvorn, "_dll_folders", [])
    monkeypatch.delenv("TALVORN_LIBRARY", raising=False)
    yield binding, host, added


@pytest.mark.parametrize("beside_binding, beside_script, expected", [
    (True, True, "binding"),   # the DLL shipped with the binding comes first
    (False, True, "host"),     # Python 3.8+ would not look beside the script
    (False, False, None),      # by name, on the DLL search path
])
def test_windows_finds_the_dll_beside_the_binding_then_the_script(
        windows, beside_binding, beside_script, expected):
    binding, host, added = windows
    for folder, present in ((binding, beside_binding), (host, beside_script)):
        if present:
            (folder / "TALVORN.dll").write_bytes(b"MZ")
    library = talvorn.load()
    folder = {"binding": binding, "host": host}.get(expected)
    assert FakeWinDLL.opened == [str(folder / "TALVORN.dll") if folder else "TALVORN.dll"]
    assert added == ([str(folder)] if folder else [])
    # Every export by the decorated name that every TALVORN.dll has.
    assert library.dll.symbols == ["_%s@%d" % (name, arg_bytes)
                                   for name, arg_bytes, _ in talvorn._EXPORTS]


def test_windows_dll_found_nowhere_says_where_it_looked(windows):
    binding, host, _ = windows
    FakeWinDLL.missing = {"TALVORN.dll"}
    with pytest.raises(talvorn.LoadError) as raised:
        talvorn.load()
    message = str(raised.value)
    assert str(binding) in message and str(host) in message and "TALVORN_LIBRARY" in message


@pytest.mark.parametrize("how", ["search", "environment", "argument"])
def test_windows_64_bit_python_is_refused_with_the_cause(windows, monkeypatch, how):
    binding, _, added = windows
    monkeypatch.setattr(talvorn, "_POINTER_BYTES", 8)
    dll = str(binding / "TALVORN.dll")
    (binding / "TALVORN.dll").write_bytes(b"MZ")
    if how == "environment":
        monkeypatch.setenv("TALVORN_LIBRARY", dll)
    with pytest.raises(talvorn.LoadError) as raised:
        talvorn.load(dll if how == "argument" else None)
    assert "32-bit" in str(raised.value) and "64-bit" in str(raised.value)
    assert isinstance(raised.value, OSError)
    assert FakeWinDLL.opened == [] and added == []  # refused before any load


def test_without_a_service_calls_raise_no_service_and_opens_open_failed():
    talvorn.initialize()
    try:
        cases = [
            (lambda: talvorn.set_recv_data_callback(lambda *a: None), talvorn.NoServiceError, 9),
            (lambda: talvorn.open_tcp_listen("127.0.0.1", 0), talvorn.OpenFailedError, 2),
            (lambda: talvorn.open_udp_listen("127.0.0.1", 0), talvorn.OpenFailedError, 2),
            (lambda: talvorn.close_tcp_conn(None), talvorn.NoServiceError, 9),
            (lambda: talvorn.get_net_send_buf(), talvorn.NoServiceError, 9),
        ]
        for call, error, status in cases:
            with pytest.raises(error) as raised:
                call()
            assert raised.value.status == status
            assert isinstance(raised.value, talvorn.TalvornError)
        talvorn.stop_net_service()  # 0 without a service too
    finally:
        talvorn.uninitialize()


def test_status_codes_raise_their_exceptions(service):
    listener = talvorn.open_tcp_listen("127.0.0.1", 0)
    endpoint = talvorn.open_udp_listen("127.0.0.1", 0)
    closed_port = free_port()
    cases = [
        (lambda: talvorn.start_net_service(), talvorn.ServiceExistsError, 8),
        (lambda: talvorn.close_tcp_conn(None), talvorn.BadHandleError, 3),
        (lambda: talvorn.close_tcp_conn(endpoint), talvorn.BadHandleError, 3),
        (lambda: talvorn.get_conn_io_count(listener), talvorn.BadHandleError, 3),
        (lambda: talvorn.get_conn_send_bytes(listener), talvorn.BadHandleError, 3),
        (lambda: talvorn.add_conn_reg(None), talvorn.NullHandleError, 1),
        (lambda: talvorn.send_tcp_data(None, b"x"), talvorn.NoServiceError, 9),
        (lambda: talvorn.send_tcp_data(endpoint, b"x"), talvorn.BadHandleError, 3),
        (lambda: talvorn.open_tcp_listen("999.1.2.3", 0), talvorn.OpenFailedError, 2),
        (lambda: talvorn.open_tcp_conn("127.0.0.1", closed_port), talvorn.OpenFailedError, 2),
        (lambda: talvorn.send_udp_data(endpoint, ("127.0.0.1", 9), b"x" * (talvorn.IO_SIZE + 1)),
         talvorn.SocketError, 10040),
    ]
    for call, error, status in cases:
        with pytest.raises(error) as raised:
            call()
        assert raised.value.status == status, raised.value
    talvorn.close_udp_listen(endpoint)
    talvorn.close_tcp_listen(listener)
    with pytest.raises(talvorn.BadHandleError):
        talvorn.close_udp_listen(endpoint)


def test_errors_carry_why_the_call_failed(service):
    # WSAEADDRINUSE, WSAECONNREFUSED, WSAEINVAL, WSAEFAULT...: what status 2 lumps together.
    busy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    closed_port = free_port()
    cases = [
        (lambda: talvorn.open_tcp_listen("127.0.0.1", busy.getsockname()[1]), 2, 10048,
         "WSAEADDRINUSE: "),
        (lambda: talvorn.open_tcp_conn("127.0.0.1", closed_port), 2, 10061, "WSAECONNREFUSED: "),
        (lambda: talvorn.open_tcp_listen("127.0.0.1", 0, accept_count=0), 2, 10022, "WSAEINVAL: "),
        (lambda: talvorn.send_tcp_data(None, b"x"), 9, 10038, "WSAENOTSOCK: "),
    ]
    try:
        for call, status, net_error, prefix in cases:
            with pytest.raises(talvorn.TalvornError) as raised:
                call()
            error = raised.value
            assert (error.status, error.net_error) == (status, net_error), error
            assert error.status_text == talvorn.get_status_text(status)
            assert error.net_error_text.startswith(prefix)
            assert error.status_text in str(error) and error.net_error_text in str(error)
            assert str(error).startswith("%s returned %d: " % (error.function, status))
            assert talvorn.get_last_net_error() == net_error
    finally:
        busy.close()
    assert talvorn.version()  # a call that succeeds leaves the error of the last that failed
    assert talvorn.get_last_net_error() == 10038
    assert talvorn.get_status_text(2) == "the open failed, or there is no started service"
    assert talvorn.get_net_error_text(12345) == "Windows error 12345"
    # Built by hand, as before: no error, the binding's own text.
    assert str(talvorn.OpenFailedError("f", 2)) == "f returned 2: " + talvorn.TalvornError.describe(2)


def test_local_address_of_each_kind(events):
    listener = talvorn.open_tcp_listen("127.0.0.1", 0)
    host, port = talvorn.get_local_addr(listener)
    assert host == "127.0.0.1" and port != 0
    with socket.create_connection((host, port), timeout=WAIT) as client:
        assert events.wait(lambda: events.accepted)
        handle = events.accepted[0][2]
        assert talvorn.get_local_addr(handle) == client.getpeername()
    endpoint = talvorn.open_udp_listen(None, 0)
    assert talvorn.get_local_addr(endpoint)[0] == "0.0.0.0"
    talvorn.close_udp_listen(endpoint)
    with pytest.raises(talvorn.BadHandleError):
        talvorn.get_local_addr(endpoint)  # closed
    talvorn.close_tcp_listen(listener)


def test_idle_time_set_and_refused(service):
    talvorn.set_idle_timeout(talvorn.CONN_OUTGOING | talvorn.CONN_ADOPTED, talvorn.IDLE_NEVER)
    talvorn.set_idle_timeout(talvorn.CONN_ALL, talvorn.IDLE_TIMEOUT_DEFAULT)
    for kinds, timeout_ms in [(0, 5000), (0x8, 5000), (talvorn.CONN_ACCEPTED, 999)]:
        with pytest.raises(talvorn.BadHandleError) as raised:
            talvorn.set_idle_timeout(kinds, timeout_ms)
        assert raised.value.net_error == 10022


def test_log_goes_to_the_folder_named(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    talvorn.set_log_dir("named")  # relative: made absolute by the binding
    monkeypatch.chdir(os.path.dirname(__file__))
    try:
        talvorn.initialize()
        talvorn.start_net_service(16, 64)  # its workers log their start
        talvorn.stop_net_service()
        talvorn.uninitialize()
        log = tmp_path / "named" / "Log"
        text = "".join(f.read_text(errors="replace") for f in log.iterdir())
        assert "NetIoThreadProcess" in text
        for folder, net_error in [("", 10022), ("x" * (talvorn.LOG_DIR_MAX + 1), 10063)]:
            with pytest.raises(talvorn.BadHandleError) as raised:
                talvorn.set_log_dir(folder)
            assert raised.value.net_error == net_error
    finally:
        talvorn.set_log_dir(None)


def test_tcp_echo_to_an_accepted_connection(events):
    # An echo host in Python: every byte goes back through the library.
    def echo(sock_type, data, peer, handle, sock_param, user):
        talvorn.send_tcp_data(handle, data[:1], data[1:])  # two parts, one message
    talvorn.set_recv_data_callback(echo)
    port = free_port()
    listener = talvorn.open_tcp_listen("127.0.0.1", port, 4, param=0xABC)
    message = bytes(range(256)) * 16  # 4096 bytes: several pieces each way
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
        assert events.wait(lambda: len(events.accepted) == 1)
        local, remote, handle, listen_param, user = events.accepted[0]
        assert local == ("127.0.0.1", port)
        assert remote == client.getsockname()
        assert (listen_param, user) == (0xABC, 11)
        client.sendall(message)
        assert recv_exactly(client, len(message)) == message
        assert talvorn.get_conn_io_count(handle) >= 1
        assert 0 <= talvorn.get_conn_send_bytes(handle) <= len(message)
    # The peer's close: told once, with the value the accept callback gave.
    assert events.wait(lambda: len(events.lost) == 1)
    assert events.lost[0] == (handle, 0x5151, 12)
    assert events.wait(lambda: events.sends >= 3)  # completions may trail the bytes
    talvorn.close_tcp_listen(listener)


def test_pause_holds_the_data_until_resume(events):
    port = free_port()
    listener = talvorn.open_tcp_listen("127.0.0.1", port)
    message = bytes(range(256)) * 64  # 16 KiB
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
        assert events.wait(lambda: len(events.accepted) == 1)
        handle = events.accepted[0][2]
        talvorn.pause_tcp_recv(handle)
        client.sendall(message)
        # Nothing is delivered while paused: the bytes wait.
        assert not events.wait_for(lambda: events.data.get(handle), 0.3)
        talvorn.resume_tcp_recv(handle)
        assert events.wait(lambda: len(b"".join(events.data.get(handle, []))) == len(message))
        assert events.received(handle) == message
    assert events.wait(lambda: len(events.lost) == 1)
    with pytest.raises(talvorn.BadHandleError):
        talvorn.pause_tcp_recv(listener)
    talvorn.close_tcp_listen(listener)


def test_flow_marks_are_those_of_the_header():
    with open(os.path.join(REPO, "include", "talvorn.h")) as header:
        text = header.read()
    for name in ("UNSENT_HIGH_MARK", "UNSENT_LOW_MARK", "MAX_UNSENT_BYTES"):
        a, b = re.search(r"#define TALVORN_%s \((\d+) \* (\d+)(?: \* (\d+))?\)" % name,
                         text).group(1, 2)
        c = re.search(r"#define TALVORN_%s \((\d+) \* (\d+)(?: \* (\d+))?\)" % name,
                      text).group(3) or 1
        assert getattr(talvorn, name) == int(a) * int(b) * int(c), name


def test_counters_record_is_the_one_of_the_header():
    with open(os.path.join(REPO, "include", "talvorn.h")) as header:
        text = header.read()
    body = re.search(r"typedef struct TalvornCounters \{(.*?)\} TalvornCounters;", text, re.S).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    declared = re.findall(r"(TALVORN_DWORD|uint64_t)\s+(\w+);", body)
    kinds = {"TALVORN_DWORD": talvorn.DWORD, "uint64_t": ctypes.c_uint64}
    assert [(name, kinds[kind]) for kind, name in declared] == talvorn.TalvornCounters._fields_
    size = re.search(r"#define TALVORN_COUNTERS_SIZE_V1 (\d+)", text).group(1)
    assert ctypes.sizeof(talvorn.TalvornCounters) == int(size)


def test_counters_after_an_echo(events):
    def echo(sock_type, data, peer, handle, sock_param, user):
        talvorn.send_tcp_data(handle, data)
    talvorn.set_recv_data_callback(echo)
    port = free_port()
    listener = talvorn.open_tcp_listen("127.0.0.1", port)
    message = bytes(range(256)) * 12  # 3072 bytes: three pieces back
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
        client.sendall(message)
        assert recv_exactly(client, len(message)) == message
        assert talvorn.get_net_counters().dwTcpConnsOpen == 1
    # The close is counted just after the disconnect callback: polled.
    deadline = time.monotonic() + WAIT
    while talvorn.get_net_counters().qwTcpClosedByPeer != 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    counters = talvorn.get_net_counters()
    assert counters.cbSize == ctypes.sizeof(talvorn.TalvornCounters)
    assert (counters.qwTcpAccepted, counters.dwTcpConnsOpen) == (1, 0)
    assert (counters.qwTcpBytesRecv, counters.qwTcpBytesSent) == (len(message), len(message))
    assert counters.dwSockCtxtInUse + counters.dwSockCtxtFree == 16
    talvorn.close_tcp_listen(listener)
    talvorn.stop_net_service()
    with pytest.raises(talvorn.NoServiceError):
        talvorn.get_net_counters()


def test_tcp_outgoing_connection_both_ways(events):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        conn = talvorn.open_tcp_conn("127.0.0.1", server.getsockname()[1], param=77)
        peer, _ = server.accept()
        with peer:
            peer.settimeout(WAIT)
            talvorn.send_tcp_data(conn, b"head:", b"body")
            assert recv_exactly(peer, 9) == b"head:body"
            peer.sendall(b"reply")
            assert events.wait(lambda: events.received(conn) == b"reply")
            assert events.sources[-1][0] == talvorn.SOCKTYPE_TCP
            assert events.sources[-1][2:] == (77, 14)
            talvorn.close_tcp_conn(conn)
            assert events.wait(lambda: len(events.lost) == 1)
            assert events.lost[0] == (conn, 77, 12)
            assert events.accepted == []  # never for outgoing connections


def test_tcp_connect_that_does_not_block(events):
    results = []
    cond = threading.Condition()

    def on_result(handle, sock_param, error, user):
        with cond:
            results.append((handle, sock_param, error, user))
            cond.notify_all()

    talvorn.set_tcp_connect_result_callback(on_result, user=15)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        conn = talvorn.open_tcp_conn_async("127.0.0.1", server.getsockname()[1], param=78,
                                           timeout_ms=5000)
        refused = talvorn.open_tcp_conn_async("127.0.0.1", free_port(), param=79)
        with cond:
            assert cond.wait_for(lambda: len(results) == 2, WAIT)
        assert sorted(results, key=lambda r: r[1]) == [(conn, 78, 0, 15),
                                                        (refused, 79, 10061, 15)]
        peer, _ = server.accept()
        with peer:
            peer.settimeout(WAIT)
            talvorn.send_tcp_data(conn, b"async", b"")
            assert recv_exactly(peer, 5) == b"async"
            talvorn.close_tcp_conn(conn)
            assert events.wait(lambda: len(events.lost) == 1)
            assert events.lost[0] == (conn, 78, 12)  # never one for the refused connect


def test_adopted_socket(events):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        own = socket.create_connection(server.getsockname(), timeout=WAIT)
        conn = talvorn.bind_tcp_conn(own, param=5)
        assert own.fileno() == -1  # the library owns the descriptor now
        peer, _ = server.accept()
        with peer:
            peer.sendall(b"adopted")
            assert events.wait(lambda: events.received(conn) == b"adopted")
            talvorn.close_tcp_conn(conn)
            assert events.wait(lambda: len(events.lost) == 1)


def test_udp_with_and_without_a_copy(events):
    a = talvorn.open_udp_listen("127.0.0.1", 0, param=1)
    port_b = free_port(socket.SOCK_DGRAM)
    b = talvorn.open_udp_listen("127.0.0.1", port_b, param=2)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.settimeout(WAIT)
        probe.bind(("127.0.0.1", 0))
        talvorn.send_udp_data(a, ("127.0.0.1", port_b), b"copied")
        assert events.wait(lambda: events.received(b) == b"copied")
        sock_type, source, sock_param, user = events.sources[-1]
        assert (sock_type, sock_param, user) == (talvorn.SOCKTYPE_UDP, 2, 14)
        assert source[0] == "127.0.0.1"

        buf = talvorn.get_net_send_buf()
        assert buf.wBufSize == talvorn.IO_SIZE
        length = buf.write(b"lent" * 368)  # all 1472 bytes
        talvorn.send_udp_data_ex(a, probe.getsockname(), buf, length)
        data, src = probe.recvfrom(4096)
        assert data == b"lent" * 368
        assert src == source  # sent from endpoint a, as the copy was
        with pytest.raises(ValueError):
            buf.write(b"x")  # the buffer went back with the send

        unsent = talvorn.get_net_send_buf()
        talvorn.free_net_send_buf(unsent)
    assert events.wait(lambda: events.sends >= 2)
    talvorn.close_udp_listen(a)
    talvorn.close_udp_listen(b)


def _register_unreferenced(ev):
    # The only reference to these functions is the one the binding keeps.
    talvorn.set_recv_data_callback(
        lambda kind, data, peer, handle, param, user: talvorn.send_udp_data(handle, peer, data))
    talvorn.set_send_complete_callback(lambda handle, param, user: None)


def test_callbacks_live_while_registered(events):
    _register_unreferenced(events)
    gc.collect()
    endpoint = talvorn.open_udp_listen("127.0.0.1", 0)
    port = free_port(socket.SOCK_DGRAM)
    talvorn.close_udp_listen(endpoint)
    endpoint = talvorn.open_udp_listen("127.0.0.1", port)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.settimeout(WAIT)
        for i in range(20):
            probe.sendto(b"ping %d" % i, ("127.0.0.1", port))
            assert probe.recvfrom(100)[0] == b"ping %d" % i
            gc.collect()
    talvorn.close_udp_listen(endpoint)


@pytest.mark.parametrize("host, family, shown", [
    ("127.0.0.1", socket.AF_INET, "127.0.0.1:%d"),
    pytest.param("::1", socket.AF_INET6, "[::1]:%d", marks=needs_ipv6)])
def test_echo_example_serves_until_its_input_ends(host, family, shown):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        port = s.getsockname()[1]
    example = os.path.join(REPO, "bindings", "python", "examples", "echo.py")
    process = subprocess.Popen([sys.executable, example, "--port", str(port), "--bind", host],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert "serving TCP and UDP on " + shown % port in process.stdout.readline()
        with socket.create_connection((host, port), timeout=WAIT) as client:
            client.sendall(b"hello, echo")
            assert recv_exactly(client, 11) == b"hello, echo"
        with socket.socket(family, socket.SOCK_DGRAM) as probe:
            probe.settimeout(WAIT)
            probe.sendto(b"datagram", (host, port))
            assert probe.recvfrom(100)[0] == b"datagram"
        process.stdin.close()
        assert process.wait(timeout=WAIT) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


# A host that ends its script without stopping the service, while its peers
# still send: its own atexit handler, registered before the binding's, runs
# after it and looks whether the service is still there. With the binding's
# handler taken away, the interpreter ends the workers that call back into it
# while it shuts down (pthread_exit), which the library must let through; a
# pause while the script's globals go makes sure that some do.
_ENDS_WITHOUT_STOP = r"""
import atexit, sys
sys.path.insert(0, sys.argv[1])

def look():
    try:
        talvorn.get_net_counters()
        print("service left running at exit", flush=True)
    except talvorn.NoServiceError:
        print("service stopped at exit", flush=True)

atexit.register(look)
import talvorn
import threading

import time
echoed = threading.Event()

def on_data(kind, data, peer, handle, param, user):
    talvorn.send_tcp_data(handle, data)
    echoed.set()

class Linger:
    # Deleted with the script's globals once the interpreter is shutting
    # down: its pause lets the workers waiting to call back in meet that.
    def __del__(self, sleep=time.sleep):
        sleep(0.3)

linger = Linger()

talvorn.initialize()
talvorn.start_net_service(16, 64)
talvorn.set_recv_data_callback(on_data)
talvorn.set_send_complete_callback(lambda handle, param, user: None)
talvorn.set_tcp_discnt_callback(lambda handle, param, user: None)
listener = talvorn.open_tcp_listen("127.0.0.1", int(sys.argv[3]))
if sys.argv[2] == "no-exit-stop":
    atexit.unregister(talvorn._stop_at_exit)
    # The callback objects are kept for good, as a C host's functions stay:
    # freed with the module while the service runs on, they would be called
    # freed. What is left is the interpreter ending the threads.
    import ctypes
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(talvorn._callbacks))
print("ready", flush=True)
echoed.wait(10)
"""


@pytest.mark.parametrize("mode, stopped", [("exit-stop", True), ("no-exit-stop", False)])
def test_script_that_ends_without_stopping_exits_cleanly(tmp_path, mode, stopped):
    script = tmp_path / "host.py"
    script.write_text(_ENDS_WITHOUT_STOP)
    port = free_port()
    process = subprocess.Popen(
        [sys.executable, str(script), os.path.join(REPO, "bindings", "python"), mode, str(port)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ended = threading.Event()

    def send_until_closed():
        # Echo traffic on a few connections, without a pause, until the host
        # has gone (at most WAIT seconds).
        sockets = []
        try:
            for _ in range(4):
                sockets.append(socket.create_connection(("127.0.0.1", port), timeout=WAIT))
            deadline = time.monotonic() + WAIT
            while not ended.is_set() and time.monotonic() < deadline:
                for sock in sockets:
                    sock.sendall(b"x" * 512)
                    sock.recv(65536)
        except OSError:
            pass  # the host has gone
        finally:
            for sock in sockets:
                sock.close()

    try:
        assert process.stdout.readline().strip() == "ready"
        senders = [threading.Thread(target=send_until_closed) for _ in range(4)]
        for sender in senders:
            sender.start()
        out, err = process.communicate(timeout=3 * WAIT)
        ended.set()
        for sender in senders:
            sender.join()
    finally:
        ended.set()
        if process.poll() is None:
            process.kill()
            process.wait()
    assert "FATAL" not in err
    assert process.returncode == 0, err
    expected = "service stopped at exit" if stopped else "service left running at exit"
    assert expected in out


# ---- IPv6 --------------------------------------------------------------------


def test_address_record_and_constants_are_those_of_the_header():
    with open(os.path.join(REPO, "include", "talvorn.h")) as header:
        text = header.read()
    body = re.search(r"typedef struct TalvornAddr \{(.*?)\} TalvornAddr;", text, re.S).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    declared = re.findall(r"(uint16_t|uint32_t|unsigned char)\s+(\w+)(\[16\])?;", body)
    assert [name for _, name, _ in declared] == [f[0] for f in talvorn.TalvornAddr._fields_]
    assert ctypes.sizeof(talvorn.TalvornAddr) == 24
    assert [getattr(talvorn.TalvornAddr, f).offset for f in ("wFamily", "wPort", "dwScopeId",
                                                            "abyAddr")] == [0, 2, 4, 8]
    for name in ("FAMILY_NONE", "FAMILY_IPV4", "FAMILY_IPV6", "ADDR_TEXT_SIZE"):
        value = re.search(r"#define TALVORN_%s (\d+)" % name, text).group(1)
        assert getattr(talvorn, name) == int(value), name


@pytest.mark.parametrize("host, port, family, pair, text", [
    ("::1", 7000, talvorn.FAMILY_IPV6, ("::1", 7000), "[::1]:7000"),
    ("127.0.0.1", 80, talvorn.FAMILY_IPV4, ("127.0.0.1", 80), "127.0.0.1:80"),
    ("2001:db8:0:0:1:0:0:1", 1, talvorn.FAMILY_IPV6, ("2001:db8::1:0:0:1", 1),
     "[2001:db8::1:0:0:1]:1"),
    ("FE80::1%2", 65535, talvorn.FAMILY_IPV6, ("fe80::1%2", 65535), "[fe80::1%2]:65535"),
])
def test_addresses_parse_and_format_without_a_service(host, port, family, pair, text):
    addr = talvorn.parse_addr(host, port)
    assert (addr.wFamily, addr.wPort) == (family, port)
    assert addr.pair() == pair
    assert str(addr) == text
    assert talvorn.format_addr(addr) == text[1:text.index("]")] if text[0] == "[" else \
        text.rsplit(":", 1)[0]
    # Round trips through the pair and the socket module's 4-tuple.
    assert talvorn.TalvornAddr.of(pair).pair() == pair
    if family == talvorn.FAMILY_IPV6:
        host6, scope = (pair[0].split("%") + ["0"])[:2]
        assert talvorn.TalvornAddr.of((host6, port, 0, int(scope))).pair() == pair


@pytest.mark.parametrize("host, port", [
    ("::1::2", 0), ("1.2.3", 0), ("256.1.1.1", 0), ("::g", 0), ("", 0), ("localhost", 0),
    ("::1%2", 0),  # a scope on an address that has none
    ("fe80::1%eth0", 0), ("[::1]", 0), ("::1", 65536), ("127.0.0.1", -1), ("h\u00e9", 0),
])
def test_malformed_addresses_are_refused(host, port):
    with pytest.raises(talvorn.BadAddressError) as raised:
        talvorn.parse_addr(host, port)
    assert raised.value.status == 2
    assert isinstance(raised.value, ValueError) and isinstance(raised.value, talvorn.OpenFailedError)


def test_malformed_address_refused_by_the_opens(service):
    for open_ in (lambda: talvorn.open_tcp_listen6("::1::", 0),
                  lambda: talvorn.open_udp_listen6("1.2.3.4.5", 0),
                  lambda: talvorn.open_tcp_conn6("localhost", 9)):
        with pytest.raises(talvorn.OpenFailedError) as raised:
            open_()
        assert (raised.value.status, raised.value.net_error) == (2, 10022)
    assert talvorn.get_net_counters().dwSockCtxtInUse == 0  # refused before any socket


def test_format_addr_refuses_a_buffer_too_small():
    addr = talvorn.parse_addr("::1", 7000)
    lib = talvorn._lib()
    needed = talvorn.DWORD()
    # Asked for the size with no buffer at all.
    assert lib.IOCP_FormatAddr(ctypes.byref(addr), 1, None, 0, ctypes.byref(needed)) == 11
    assert needed.value == len("[::1]:7000") + 1
    for size in (1, needed.value - 1):
        buf = ctypes.create_string_buffer(b"x" * size, size)
        needed.value = 0
        assert lib.IOCP_FormatAddr(ctypes.byref(addr), 1, buf, size, ctypes.byref(needed)) == 11
        assert needed.value == 11 and buf.value == b""  # nothing of the text written
    buf = ctypes.create_string_buffer(needed.value)
    assert lib.IOCP_FormatAddr(ctypes.byref(addr), 1, buf, needed.value, None) == 0
    assert buf.value == b"[::1]:7000"
    assert lib.IOCP_FormatAddr(ctypes.byref(talvorn.TalvornAddr()), 0, buf, 32, None) == 3
    with pytest.raises(talvorn.BadHandleError):
        talvorn.format_addr(talvorn.TalvornAddr())  # a record of no family
    assert str(talvorn.TalvornAddr()) == "(no address)"


@pytest.fixture
def events6(service):
    """Events, through the callbacks that carry TalvornAddr records."""
    ev = Events()
    talvorn.set_tcp_conn_callback6(ev.on_accept(0x600), user=61)
    talvorn.set_recv_data_callback6(ev.on_data, user=62)
    talvorn.set_tcp_discnt_callback(ev.on_lost, user=63)
    return ev


@needs_ipv6
def test_tcp_echo_over_ipv6_sees_the_client_as_it_is(events6):
    def echo(sock_type, data, peer, handle, sock_param, user):
        with events6.cond:
            events6.sources.append((sock_type, peer, sock_param, user))
        talvorn.send_tcp_data(handle, data)
    talvorn.set_recv_data_callback6(echo, user=62)
    listener = talvorn.open_tcp_listen6("::1", 0, 4, param=0x66)
    host, port = talvorn.get_local_addr6(listener)
    assert host == "::1" and port != 0
    message = bytes(range(256)) * 8  # 2048 bytes: two pieces back
    with socket.create_connection(("::1", port), timeout=WAIT) as client:
        me = client.getsockname()[:2]
        assert events6.wait(lambda: events6.accepted)
        local, remote, handle, listen_param, user = events6.accepted[0]
        assert (local, remote, listen_param, user) == (("::1", port), me, 0x66, 61)
        assert talvorn.get_peer_addr6(handle) == me
        assert talvorn.get_local_addr6(handle) == ("::1", port)
        client.sendall(message)
        assert recv_exactly(client, len(message)) == message
        assert {s[1] for s in events6.sources} == {me}
        assert {(s[0], s[2], s[3]) for s in events6.sources} == {(talvorn.SOCKTYPE_TCP, 0x601, 62)}
        with pytest.raises(talvorn.BadHandleError):
            talvorn.get_peer_addr6(listener)
    assert events6.wait(lambda: events6.lost == [(handle, 0x601, 63)])
    talvorn.close_tcp_listen(listener)


@needs_ipv6
def test_outgoing_ipv6_connection_reads_its_peer(events6):
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as server:
        server.bind(("::1", 0))
        server.listen(1)
        conn = talvorn.open_tcp_conn6("::1", server.getsockname()[1], param=7)
        peer, _ = server.accept()
        with peer:
            assert talvorn.get_peer_addr6(conn) == server.getsockname()[:2]
            assert talvorn.get_local_addr6(conn) == peer.getpeername()[:2]
            peer.sendall(b"six")
            assert events6.wait(lambda: events6.received(conn) == b"six")
            assert events6.sources[-1] == (talvorn.SOCKTYPE_TCP, None, 7, 62)  # no peer record
            talvorn.close_tcp_conn(conn)


@needs_ipv6
def test_plain_callbacks_read_an_ipv6_peer(events):
    # Without the 6 registrations the callbacks carry a sockaddr_in6, which the binding reads.
    listener = talvorn.open_tcp_listen6("::1", 0)
    port = talvorn.get_local_addr6(listener)[1]
    with socket.create_connection(("::1", port), timeout=WAIT) as client:
        client.sendall(b"plain")
        assert events.wait(lambda: events.accepted and events.sources)
        local, remote = events.accepted[0][:2]
        assert (local, remote) == (("::1", port), client.getsockname()[:2])
        assert events.sources[0][1] == client.getsockname()[:2]
    talvorn.close_tcp_listen(listener)


@needs_ipv6
def test_udp_echo_over_ipv6(events6):
    talvorn.set_recv_data_callback6(
        lambda kind, data, peer, handle, param, user: talvorn.send_udp_data6(handle, peer, data))
    endpoint = talvorn.open_udp_listen6("::1", 0, param=3)
    where = talvorn.get_local_addr6(endpoint)
    assert where[0] == "::1"
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
        probe.settimeout(WAIT)
        probe.bind(("::1", 0))
        for i in range(5):
            probe.sendto(b"v6 %d" % i, where)
            data, source = probe.recvfrom(100)
            assert (data, source[:2]) == (b"v6 %d" % i, where)
        buf = talvorn.get_net_send_buf()
        length = buf.write(b"lent6")
        talvorn.send_udp_data_ex6(endpoint, probe.getsockname(), buf, length)
        assert probe.recvfrom(100)[0] == b"lent6"
    v4_endpoint = talvorn.open_udp_listen("127.0.0.1", 0)
    with pytest.raises(talvorn.SocketError) as raised:
        talvorn.send_udp_data6(v4_endpoint, where, b"x")
    assert raised.value.status == 10047  # an IPv6 destination from an IPv4 endpoint
    talvorn.close_udp_listen(v4_endpoint)
    talvorn.close_udp_listen(endpoint)
