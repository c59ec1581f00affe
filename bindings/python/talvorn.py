# SPDX-License-Identifier: MIT
"""Python binding of TALVORN through ctypes.

Loads ``libtalvorn.so`` (Linux) or ``TALVORN.dll`` (Windows, where every
export and callback is standard-call and the exports carry their decorated
names) and offers every export under a Python name. A status other than 0 is
raised as a :class:`TalvornError` of the class that names it, which also
carries why the call failed: the thread's Windows Sockets error
(``net_error``) and the library's texts for both (``status_text``,
``net_error_text``).

The library is found through the environment variable ``TALVORN_LIBRARY`` (a
path), else by its name: ``libtalvorn.so.1`` on the system's search path; on
Windows ``TALVORN.dll`` beside this module, else beside the host's script,
else on the DLL search path (which, from Python 3.8 on, no longer holds the
current folder or ``PATH``). ``TALVORN.dll`` is a 32-bit DLL: on Windows the
module needs a 32-bit (x86) Python and refuses a 64-bit one with a
:class:`LoadError` that says so.

Callbacks run on the library's worker threads (the disconnect callback also on
its idle-check thread and inside a few calls of the host's own). The module
keeps every registered callback object alive until another one is registered
in its place or the service stops, so that the garbage collector never frees
one that the library may still call. An exception raised in a callback is
printed and otherwise dropped: it cannot cross into the library.

A service started through this module and not stopped by the host is stopped
when the interpreter exits (an :mod:`atexit` handler), before the interpreter
shuts down: a script may simply end while data still arrives. The callbacks
running then finish first; none is raised after the stop.

    import talvorn
    talvorn.initialize()
    talvorn.start_net_service()
    talvorn.set_recv_data_callback(
        lambda kind, data, peer, handle, param, user: talvorn.send_tcp_data(handle, data))
    listener = talvorn.open_tcp_listen("127.0.0.1", 7000)
    ...
    talvorn.stop_net_service()
    talvorn.uninitialize()

IPv6 (since 1.2.0): the functions whose names end in 6 take and give addresses of either family,
``open_tcp_listen6("::1", 7000)``, with peers as ``(host, port)`` pairs (an IPv4 peer of a
dual-stack listener on ``"::"`` as the IPv4 address it is); ``set_tcp_conn_callback6`` and
``set_recv_data_callback6`` register the callbacks that carry them. :func:`parse_addr` and
:func:`format_addr` read and write addresses as text; names are not looked up.
"""

import atexit
import ctypes
import ctypes.util
import os
import socket
import struct
import sys
import threading
import traceback

__all__ = [
    "SOCKTYPE_TCP", "SOCKTYPE_UDP", "IO_SIZE", "MAX_UNSENT_BYTES", "UNSENT_HIGH_MARK",
    "UNSENT_LOW_MARK", "TalvornError", "LoadError",
    "NullHandleError", "OpenFailedError", "BadHandleError", "NoPortError", "NoRecordError",
    "NoThreadError", "ServiceExistsError", "NoServiceError", "SendFailedError", "SocketError",
    "load", "version", "initialize", "uninitialize", "start_net_service", "stop_net_service",
    "set_tcp_conn_callback", "set_tcp_discnt_callback", "set_send_complete_callback",
    "set_recv_data_callback", "set_tcp_connect_result_callback", "open_tcp_listen",
    "close_tcp_listen", "open_tcp_conn", "open_tcp_conn_async", "bind_tcp_conn", "close_tcp_conn",
    "get_conn_io_count", "get_conn_send_bytes", "add_conn_reg",
    "del_conn_reg", "send_tcp_data", "pause_tcp_recv", "resume_tcp_recv", "open_udp_listen",
    "close_udp_listen", "send_udp_data",
    "send_udp_data_ex", "get_net_send_buf", "free_net_send_buf", "NetSendBuf", "get_net_counters",
    "TalvornCounters", "get_last_net_error", "get_status_text", "get_net_error_text",
    "BufferTooSmallError", "get_local_addr", "set_idle_timeout", "CONN_ACCEPTED", "CONN_OUTGOING",
    "CONN_ADOPTED", "CONN_ALL", "IDLE_TIMEOUT_DEFAULT", "IDLE_NEVER", "set_log_dir",
    "LOG_DIR_MAX", "FAMILY_NONE", "FAMILY_IPV4", "FAMILY_IPV6", "ADDR_TEXT_SIZE", "TalvornAddr",
    "BadAddressError", "parse_addr", "format_addr", "set_tcp_conn_callback6",
    "set_recv_data_callback6", "open_tcp_listen6", "open_tcp_conn6", "open_tcp_conn_async6",
    "open_udp_listen6", "send_udp_data6", "send_udp_data_ex6", "get_local_addr6",
    "get_peer_addr6",
]

SOCKTYPE_TCP = 1
SOCKTYPE_UDP = 2
#: Largest receive, TCP send piece or datagram, in bytes.
IO_SIZE = 1472
#: Bytes a connection may hold posted and not yet sent when more is sent to it.
MAX_UNSENT_BYTES = 8 * 1024 * 1024
# Flow control: no receive is posted on a connection while this many bytes
# wait to be sent, until its sends have drained below UNSENT_LOW_MARK.
UNSENT_HIGH_MARK = 1024 * 1024
UNSENT_LOW_MARK = 256 * 1024
#: The kinds of TCP connection for :func:`set_idle_timeout`, one bit each.
CONN_ACCEPTED = 0x1
CONN_OUTGOING = 0x2
CONN_ADOPTED = 0x4
CONN_ALL = CONN_ACCEPTED | CONN_OUTGOING | CONN_ADOPTED
#: The idle time of every kind at each start, in ms; 0 turns the close off.
IDLE_TIMEOUT_DEFAULT = 60000
IDLE_NEVER = 0
#: The longest log folder :func:`set_log_dir` takes, in bytes.
LOG_DIR_MAX = 192
#: The families of a :class:`TalvornAddr` (the library's own numbers, not the
#: system's ``AF_`` values, which differ between Windows and Linux).
FAMILY_NONE = 0
FAMILY_IPV4 = 4
FAMILY_IPV6 = 6
#: Room for the longest text :func:`format_addr` can give, its terminating zero included.
ADDR_TEXT_SIZE = 72

_WINDOWS = sys.platform == "win32"
# Bytes of a pointer in this interpreter: 4 in a 32-bit process.
_POINTER_BYTES = struct.calcsize("P")
_DLL_NAME = "TALVORN.dll"


# ---- status codes ----------------------------------------------------------


class TalvornError(Exception):
    """A call of the library returned a status other than 0.

    ``status`` is what the call returned; ``net_error`` the Windows Sockets
    error that says why (what :func:`get_last_net_error` gave right after
    the call, on its thread), ``status_text`` and ``net_error_text`` the
    library's texts for them (None where they are not known: an error built
    by hand without them)."""

    #: The status code this class stands for (None: a Windows Sockets error).
    code = None

    def __init__(self, function, status, net_error=None, status_text=None, net_error_text=None):
        self.function = function
        self.status = status
        self.net_error = net_error
        self.status_text = status_text
        self.net_error_text = net_error_text
        message = "%s returned %d: %s" % (function, status, status_text or self.describe(status))
        if net_error:
            message += " (Windows Sockets error %d: %s)" % (net_error, net_error_text or "?")
        super().__init__(message)

    @staticmethod
    def describe(status):
        return _MEANINGS.get(status, "the Windows Sockets error with which the system refused it")


class NullHandleError(TalvornError):
    """1: a null handle; or the adopted socket could not be set up (and was closed)."""
    code = 1


class OpenFailedError(TalvornError):
    """2: an open failed, or there is no started service."""
    code = 2


class BadHandleError(TalvornError):
    """3: the handle or an out pointer is null, of the wrong kind or in the wrong state."""
    code = 3


class NoPortError(TalvornError):
    """4: the completion port could not be created."""
    code = 4


class NoRecordError(TalvornError):
    """6: a pool could not give a record."""
    code = 6


class NoThreadError(TalvornError):
    """7: a worker or the idle-check thread could not be created."""
    code = 7


class ServiceExistsError(TalvornError):
    """8: a service exists already."""
    code = 8


class NoServiceError(TalvornError):
    """9: no started service (for the send functions also a null handle)."""
    code = 9


class SendFailedError(TalvornError):
    """10: a piece of a TCP send could not be posted, or the connection already held
    :data:`MAX_UNSENT_BYTES` not yet sent; the connection is closed."""
    code = 10


class BufferTooSmallError(TalvornError):
    """11: a text does not fit the buffer given (the binding sizes its own)."""
    code = 11


class BadAddressError(OpenFailedError, ValueError):
    """2 from :func:`parse_addr`: the text is not an IPv4 or IPv6 address (names are not
    looked up), or the port is out of range. Also a :class:`ValueError`."""


class SocketError(TalvornError):
    """A Windows Sockets error number (10040 WSAEMSGSIZE, 10014 WSAEFAULT, ...)."""


class LoadError(OSError):
    """The library could not be loaded: not found, or not loadable by this
    interpreter (a 64-bit Python on Windows, where TALVORN.dll is 32-bit)."""


_MEANINGS = {
    1: "null handle, or the adopted socket could not be set up",
    2: "the open failed, or there is no started service",
    3: "null, wrong kind or wrong state of the handle",
    4: "the completion port could not be created",
    6: "a pool could not give a record",
    7: "a thread could not be created",
    8: "a service exists already",
    9: "no started service",
    10: "a TCP send piece could not be posted, or too much is unsent; the connection is closed",
    11: "the text does not fit the buffer",
    10014: "WSAEFAULT: no destination, or no data with a length",
    10040: "WSAEMSGSIZE: longer than 1472 bytes",
}
_ERRORS = {cls.code: cls for cls in (NullHandleError, OpenFailedError, BadHandleError,
                                     NoPortError, NoRecordError, NoThreadError,
                                     ServiceExistsError, NoServiceError, SendFailedError,
                                     BufferTooSmallError)}


def _check(function, status):
    if status != 0:
        # Read at once, on the thread of the call: the next failed call of
        # this thread would replace it.
        net_error = _lib().IOCP_GetLastNetError()
        raise _ERRORS.get(status, SocketError)(function, status, net_error,
                                               get_status_text(status),
                                               get_net_error_text(net_error))


# ---- records ---------------------------------------------------------------

DWORD = ctypes.c_uint32
SOCKET = ctypes.c_size_t  # SOCKET on Windows, a file descriptor in a uintptr_t on Linux
HANDLE = ctypes.c_void_p  # SockCtxt*


class SockAddrIn(ctypes.Structure):
    """struct sockaddr_in: 16 bytes, port and address in network byte order."""
    _fields_ = [("sin_family", ctypes.c_uint16), ("sin_port", ctypes.c_uint16),
                ("sin_addr", ctypes.c_uint32), ("sin_zero", ctypes.c_char * 8)]

    @classmethod
    def of(cls, address):
        host, port = address
        packed = socket.inet_aton(host)
        return cls(socket.AF_INET, socket.htons(port), struct.unpack("=I", packed)[0])

    def pair(self):
        return (socket.inet_ntoa(struct.pack("=I", self.sin_addr)), socket.ntohs(self.sin_port))


class SockAddrIn6(ctypes.Structure):
    """struct sockaddr_in6: 28 bytes, what the callbacks of the plain registrations carry for
    an IPv6 peer (the system's AF_INET6 in ``sin6_family``)."""
    _fields_ = [("sin6_family", ctypes.c_uint16), ("sin6_port", ctypes.c_uint16),
                ("sin6_flowinfo", ctypes.c_uint32), ("sin6_addr", ctypes.c_ubyte * 16),
                ("sin6_scope_id", ctypes.c_uint32)]

    def pair(self):
        return (_ipv6_text(bytes(self.sin6_addr), self.sin6_scope_id),
                socket.ntohs(self.sin6_port))


def _ipv6_text(packed, scope):
    text = socket.inet_ntop(socket.AF_INET6, packed)
    return "%s%%%d" % (text, scope) if scope else text


def _pair(pointer):
    """(host, port) of a sockaddr_in, or of the sockaddr_in6 a plain callback is given for an
    IPv6 peer (told apart by the family both records start with)."""
    if not pointer:
        return None
    if pointer.contents.sin_family == socket.AF_INET6:
        return ctypes.cast(pointer, ctypes.POINTER(SockAddrIn6)).contents.pair()
    return pointer.contents.pair()


class TalvornAddr(ctypes.Structure):
    """An address of either family with its port, as the functions whose names end in 6 take
    and give it: 24 bytes, the port in host byte order, the address in network byte order (an
    IPv4 one in the first 4 bytes). Build one with :func:`parse_addr` or :meth:`of`; read it
    with :meth:`pair` or ``str()`` (``"[::1]:7000"``)."""
    _fields_ = [("wFamily", ctypes.c_uint16), ("wPort", ctypes.c_uint16),
                ("dwScopeId", ctypes.c_uint32), ("abyAddr", ctypes.c_ubyte * 16)]

    @classmethod
    def of(cls, address):
        """From a :class:`TalvornAddr` (a copy), a ``(host, port)`` pair, or the
        ``(host, port, flowinfo, scope_id)`` of the :mod:`socket` module's IPv6 addresses (the
        scope, if not 0, as ``%scope`` on the host); the host is an IPv4 or IPv6 address as
        text, not a name. Raises :class:`BadAddressError` for anything else."""
        if isinstance(address, cls):
            return cls.from_buffer_copy(address)
        try:
            host, port = address[0], address[1]
            scope = address[3] if len(address) == 4 else 0
        except (TypeError, IndexError):
            raise BadAddressError("TalvornAddr.of", 2, status_text="not an address: %r"
                                  % (address,)) from None
        if scope and "%" not in host:
            host = "%s%%%d" % (host, scope)
        return parse_addr(host, port)

    def pair(self):
        """``(host, port)``: the host as text, an IPv6 one in its short form with ``%scope``
        where it has one; None for a record of no family."""
        if self.wFamily == FAMILY_IPV4:
            return (socket.inet_ntop(socket.AF_INET, bytes(self.abyAddr[:4])), self.wPort)
        if self.wFamily == FAMILY_IPV6:
            return (_ipv6_text(bytes(self.abyAddr), self.dwScopeId), self.wPort)
        return None

    def __str__(self):
        if self.wFamily not in (FAMILY_IPV4, FAMILY_IPV6):
            return "(no address)"
        return format_addr(self, with_port=True)

    def __repr__(self):
        return "TalvornAddr(%s)" % (self.pair(),)


_PADDR = ctypes.POINTER(TalvornAddr)


def _pair6(pointer):
    return pointer.contents.pair() if pointer else None


class WSABUF(ctypes.Structure):
    _fields_ = [("len", ctypes.c_uint32), ("buf", ctypes.c_char_p)]


class NetSendBuf(ctypes.Structure):
    """A send buffer lent by :func:`get_net_send_buf`: write at most ``wBufSize``
    bytes with :meth:`write`, then :func:`send_udp_data_ex` or :func:`free_net_send_buf`."""
    _fields_ = [("pBuf", ctypes.POINTER(ctypes.c_ubyte)), ("wBufSize", ctypes.c_uint16),
                ("pNetIoBuf", ctypes.c_void_p)]

    def write(self, data):
        """Copies ``data`` to the start of the buffer; returns its length."""
        if not self.pNetIoBuf:
            raise ValueError("no buffer is lent to this descriptor")
        if len(data) > self.wBufSize:
            raise ValueError("%d bytes do not fit into %d" % (len(data), self.wBufSize))
        ctypes.memmove(self.pBuf, bytes(data), len(data))
        return len(data)


class TalvornCounters(ctypes.Structure):
    """The service's counters, as :func:`get_net_counters` returns them: the
    fields of ``TalvornCounters`` in talvorn.h (120 bytes on every system)."""
    _fields_ = ([("cbSize", DWORD), ("dwTcpConnsOpen", DWORD)] +
                [(name, ctypes.c_uint64) for name in (
                    "qwTcpAccepted", "qwTcpConnectedOut", "qwTcpAdopted", "qwTcpClosedByPeer",
                    "qwTcpClosedByHost", "qwTcpClosedIdle", "qwTcpBytesRecv", "qwTcpBytesSent",
                    "qwUdpDatagramsRecv", "qwUdpDatagramsSent", "qwTcpSendPending")] +
                [(name, DWORD) for name in (
                    "dwSockCtxtInUse", "dwSockCtxtFree", "dwSockCtxtBlocks", "dwNetIoBufInUse",
                    "dwNetIoBufFree", "dwNetIoBufBlocks")])


# ---- callbacks -------------------------------------------------------------

_FUNCTYPE = ctypes.WINFUNCTYPE if _WINDOWS else ctypes.CFUNCTYPE
_PSOCKADDR = ctypes.POINTER(SockAddrIn)
TcpConnCallback = _FUNCTYPE(None, _PSOCKADDR, _PSOCKADDR, HANDLE, DWORD, ctypes.POINTER(DWORD),
                            DWORD)
TcpDisCntCallback = _FUNCTYPE(None, HANDLE, DWORD, DWORD)
SendCompleteCallBack = _FUNCTYPE(None, HANDLE, DWORD, DWORD)
RecvDataCallBack = _FUNCTYPE(None, DWORD, ctypes.POINTER(ctypes.c_ubyte), DWORD, _PSOCKADDR,
                             HANDLE, DWORD, DWORD)
TcpConnectResultCallback = _FUNCTYPE(None, HANDLE, DWORD, DWORD, DWORD)
TcpConnCallback6 = _FUNCTYPE(None, _PADDR, _PADDR, HANDLE, DWORD, ctypes.POINTER(DWORD), DWORD)
RecvDataCallBack6 = _FUNCTYPE(None, DWORD, ctypes.POINTER(ctypes.c_ubyte), DWORD, _PADDR,
                              HANDLE, DWORD, DWORD)

# Every callback object the library may call, by setter, and the ones they
# replaced (a worker may still be running one): all kept until the service
# stops, after which none runs.
_callbacks = {}
_retired = []
_callbacks_lock = threading.Lock()


def _guarded(function):
    def call(*args):
        try:
            return function(*args)
        except BaseException:  # nothing may unwind into the library
            traceback.print_exc()
            return None
    return call


# ---- the library -----------------------------------------------------------

# (name, bytes of arguments, argument types); every export returns an int.
_EXPORTS = [
    ("IOCP_Initialize", 0, []),
    ("IOCP_UnInitialize", 0, []),
    ("IOCP_StartNetService", 8, [ctypes.c_int, ctypes.c_int]),
    ("IOCP_StopNetService", 0, []),
    ("IOCP_SetTcpConnCallback", 8, [DWORD, TcpConnCallback]),
    ("IOCP_SetTcpDisCntCallback", 8, [DWORD, TcpDisCntCallback]),
    ("IOCP_SetSendCompleteCallBack", 8, [DWORD, SendCompleteCallBack]),
    ("IOCP_SetRecvDataCallBack", 8, [DWORD, RecvDataCallBack]),
    ("IOCP_OpenTcpListen", 20, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, DWORD,
                                ctypes.POINTER(HANDLE)]),
    ("IOCP_CloseTcpListen", 4, [HANDLE]),
    ("IOCP_OpenTcpConn", 16, [ctypes.c_char_p, ctypes.c_int, DWORD, ctypes.POINTER(HANDLE)]),
    ("IOCP_BindTcpConn", 12, [SOCKET, DWORD, ctypes.POINTER(HANDLE)]),
    ("IOCP_CloseTcpConn", 4, [HANDLE]),
    ("IOCP_GetConnIOCount", 8, [HANDLE, ctypes.POINTER(ctypes.c_int32)]),
    ("IOCP_AddConnReg", 4, [HANDLE]),
    ("IOCP_DelConnReg", 4, [HANDLE]),
    ("IOCP_SendTcpData", 12, [HANDLE, ctypes.POINTER(WSABUF), ctypes.POINTER(WSABUF)]),
    ("IOCP_OpenUdpListen", 16, [ctypes.c_char_p, ctypes.c_int, DWORD, ctypes.POINTER(HANDLE)]),
    ("IOCP_CloseUdpListen", 4, [HANDLE]),
    ("IOCP_SendUdpData", 16, [HANDLE, _PSOCKADDR, ctypes.c_char_p, DWORD]),
    ("IOCP_SendUdpDataEx", 16, [HANDLE, _PSOCKADDR, ctypes.POINTER(NetSendBuf), DWORD]),
    ("IOCP_GetNetSendBuf", 4, [ctypes.POINTER(NetSendBuf)]),
    ("IOCP_FreeNetSendBuf", 4, [ctypes.POINTER(NetSendBuf)]),
    ("IOCP_GetVersion", 4, [ctypes.POINTER(DWORD)]),
    ("IOCP_GetConnSendBytes", 8, [HANDLE, ctypes.POINTER(DWORD)]),
    ("IOCP_OpenTcpConnAsync", 20, [ctypes.c_char_p, ctypes.c_int, DWORD, DWORD,
                                   ctypes.POINTER(HANDLE)]),
    ("IOCP_SetTcpConnectResultCallback", 8, [DWORD, TcpConnectResultCallback]),
    ("IOCP_GetNetCounters", 4, [ctypes.POINTER(TalvornCounters)]),
    ("IOCP_PauseTcpRecv", 4, [HANDLE]),
    ("IOCP_ResumeTcpRecv", 4, [HANDLE]),
    ("IOCP_GetLastNetError", 0, []),
    ("IOCP_GetStatusText", 16, [ctypes.c_int, ctypes.c_char_p, DWORD, ctypes.POINTER(DWORD)]),
    ("IOCP_GetNetErrorText", 16, [ctypes.c_int, ctypes.c_char_p, DWORD, ctypes.POINTER(DWORD)]),
    ("IOCP_GetLocalAddr", 8, [HANDLE, _PSOCKADDR]),
    ("IOCP_SetIdleTimeout", 8, [DWORD, DWORD]),
    ("IOCP_SetLogDir", 4, [ctypes.c_char_p]),
    ("IOCP_SetTcpConnCallback6", 8, [DWORD, TcpConnCallback6]),
    ("IOCP_SetRecvDataCallBack6", 8, [DWORD, RecvDataCallBack6]),
    ("IOCP_OpenTcpListen6", 20, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, DWORD,
                                 ctypes.POINTER(HANDLE)]),
    ("IOCP_OpenTcpConn6", 16, [ctypes.c_char_p, ctypes.c_int, DWORD, ctypes.POINTER(HANDLE)]),
    ("IOCP_OpenTcpConnAsync6", 20, [ctypes.c_char_p, ctypes.c_int, DWORD, DWORD,
                                    ctypes.POINTER(HANDLE)]),
    ("IOCP_OpenUdpListen6", 16, [ctypes.c_char_p, ctypes.c_int, DWORD, ctypes.POINTER(HANDLE)]),
    ("IOCP_SendUdpData6", 16, [HANDLE, _PADDR, ctypes.c_char_p, DWORD]),
    ("IOCP_SendUdpDataEx6", 16, [HANDLE, _PADDR, ctypes.POINTER(NetSendBuf), DWORD]),
    ("IOCP_GetLocalAddr6", 8, [HANDLE, _PADDR]),
    ("IOCP_GetPeerAddr6", 8, [HANDLE, _PADDR]),
    ("IOCP_ParseAddr", 12, [ctypes.c_char_p, ctypes.c_int, _PADDR]),
    ("IOCP_FormatAddr", 20, [_PADDR, ctypes.c_int, ctypes.c_char_p, DWORD,
                             ctypes.POINTER(DWORD)]),
]


def _symbol(name, arg_bytes):
    # The decorated name works with every TALVORN.dll; the plain alias only
    # with those since 1.1.0.
    return "_%s@%d" % (name, arg_bytes) if _WINDOWS else name


class _Library:
    def __init__(self, path):
        if _WINDOWS:
            self.dll = ctypes.WinDLL(path)
        else:
            self.dll = ctypes.CDLL(path)
        self.path = path
        for name, arg_bytes, argtypes in _EXPORTS:
            symbol = _symbol(name, arg_bytes)
            function = self.dll[symbol]
            function.restype = ctypes.c_int
            function.argtypes = argtypes
            setattr(self, name, function)


_library = None
_library_lock = threading.Lock()


def _script_file():
    """The host's script (None in an interactive interpreter)."""
    return getattr(sys.modules.get("__main__"), "__file__", None)


def _windows_folders():
    """Where TALVORN.dll is looked for first on Windows, in that order: beside
    this module, then beside the host's script."""
    folders = [os.path.dirname(os.path.abspath(__file__))]
    script = _script_file()
    if script:
        folder = os.path.dirname(os.path.abspath(script))
        if folder not in folders:
            folders.append(folder)
    return folders


def _check_bitness():
    if _WINDOWS and _POINTER_BYTES != 4:
        raise LoadError(
            "%s is a 32-bit DLL and this Python (%s) is a %d-bit process, which cannot load it: "
            "run the host with a 32-bit (x86) Python" % (_DLL_NAME, sys.executable,
                                                        8 * _POINTER_BYTES))


def _open_windows_dll():
    folders = _windows_folders()
    for folder in folders:
        candidate = os.path.join(folder, _DLL_NAME)
        if os.path.isfile(candidate):
            # Loaded by its full path, which every Python takes. The folder
            # also goes on the DLL search path of Python 3.8 and later (which
            # no longer holds the current folder or PATH), so that whatever
            # else the host loads by name from there is found too.
            if hasattr(os, "add_dll_directory"):
                _dll_folders.append(os.add_dll_directory(folder))
            return _Library(candidate)
    try:
        return _Library(_DLL_NAME)
    except OSError as error:
        raise LoadError(
            "%s was found neither beside the binding nor beside the script (%s) nor on the DLL "
            "search path (%s); put it beside one of them or name it in TALVORN_LIBRARY"
            % (_DLL_NAME, ", ".join(folders), error)) from error


def _open(path):
    _check_bitness()
    if path:
        return _Library(path)
    if _WINDOWS:
        return _open_windows_dll()
    return _Library(ctypes.util.find_library("talvorn") or "libtalvorn.so.1")


# The folders added to the DLL search path, kept: closing one removes it.
_dll_folders = []


def load(path=None):
    """Loads the library (once; later calls return the one loaded). ``path``
    defaults to ``$TALVORN_LIBRARY``, else the search described at the top of
    this module. Raises :class:`LoadError` when a 64-bit Python on Windows
    tries, or when ``TALVORN.dll`` is found nowhere."""
    global _library
    with _library_lock:
        if _library is None:
            _library = _open(path or os.environ.get("TALVORN_LIBRARY"))
        return _library


def _lib():
    return _library if _library is not None else load()


def _handle_out(name, *args):
    out = HANDLE()
    _check(name, getattr(_lib(), name)(*args, ctypes.byref(out)))
    return out.value


def _address(host):
    return None if host is None else host.encode("ascii")


# ---- exports ---------------------------------------------------------------


def get_last_net_error():
    """The Windows Sockets error of this thread's last failed call of the
    library (0 when none failed); a call that succeeds leaves it. The
    exceptions carry it already as ``net_error``."""
    return _lib().IOCP_GetLastNetError()


def _text(name, code):
    needed = DWORD()
    size = 128  # every text of the library fits; asked again if one ever does not
    while True:
        buf = ctypes.create_string_buffer(size)
        status = getattr(_lib(), name)(code, buf, size, ctypes.byref(needed))
        if status == 0:
            return buf.value.decode("ascii", "replace")
        if status != 11 or needed.value <= size:
            return None
        size = needed.value


def get_status_text(status):
    """The library's short English text for a status code."""
    return _text("IOCP_GetStatusText", status)


def get_net_error_text(error):
    """The library's short English text for a Windows Sockets error,
    ``"WSAEADDRINUSE: the address and port are in use"``."""
    return _text("IOCP_GetNetErrorText", error)


def version():
    """The library's version as (major, minor, patch)."""
    value = DWORD()
    _check("IOCP_GetVersion", _lib().IOCP_GetVersion(ctypes.byref(value)))
    return (value.value >> 16, (value.value >> 8) & 0xFF, value.value & 0xFF)


def set_log_dir(folder):
    """Names the folder of the library's log (its ``Log`` directory and
    ``LOGFILE.INI`` go there) instead of the interpreter's: call it first,
    before :func:`initialize`, and no line goes anywhere else. ``folder`` is
    made absolute here; None goes back to ``$TALVORN_LOG_DIR``, else the
    executable's folder. An empty or too long folder (more than
    :data:`LOG_DIR_MAX` bytes) raises :class:`BadHandleError`."""
    if folder is None:
        encoded = None
    else:
        folder = os.path.abspath(os.fspath(folder)) if os.fspath(folder) else ""
        encoded = folder.encode("mbcs") if _WINDOWS else os.fsencode(folder)
    _check("IOCP_SetLogDir", _lib().IOCP_SetLogDir(encoded))


def initialize():
    """Starts Windows Sockets (on Linux nothing); call before :func:`start_net_service`."""
    _check("IOCP_Initialize", _lib().IOCP_Initialize())


def uninitialize():
    _check("IOCP_UnInitialize", _lib().IOCP_UnInitialize())


# A service this module started and the host has not stopped: stopped at exit.
_started = False


def start_net_service(sock_ctxt_block=1024, net_io_buf_block=4096):
    """Starts the one service of the process; register the callbacks after it. If the
    host does not stop it, it is stopped when the interpreter exits."""
    global _started
    _check("IOCP_StartNetService", _lib().IOCP_StartNetService(sock_ctxt_block, net_io_buf_block))
    _started = True


def stop_net_service():
    """Stops the service (never from a callback). Every handle is invalid after it;
    the registered callbacks are let go, since none runs any more."""
    global _started
    _check("IOCP_StopNetService", _lib().IOCP_StopNetService())
    _started = False
    with _callbacks_lock:
        _callbacks.clear()
        del _retired[:]


def _stop_at_exit():
    """The stop a host that ends without one still gets. It runs before the
    interpreter shuts down: from then on a worker that calls back into Python is
    ended there, and the service would be left running to the process's end. The
    stop waits for the callbacks running (the call lets go of the interpreter's
    lock meanwhile)."""
    if not _started or _library is None:
        return
    try:
        stop_net_service()
    except TalvornError:
        pass  # nothing else the exit could do


atexit.register(_stop_at_exit)


def _register(name, functype, wrapper, function, user):
    native = functype(_guarded(wrapper)) if function is not None else functype()
    with _callbacks_lock:
        _check(name, getattr(_lib(), name)(user, native))
        if name in _callbacks:
            _retired.append(_callbacks[name])
        _callbacks[name] = native


def set_tcp_conn_callback(function, user=0):
    """``function(local, remote, handle, listen_param, user)`` for each accepted
    connection; ``local`` and ``remote`` are (host, port). What it returns, if an
    int, becomes the connection's own value. None unregisters."""
    def wrapper(local, remote, handle, listen_param, p_sock_param, user_value):
        result = function(_pair(local), _pair(remote), handle, listen_param, user_value)
        if isinstance(result, int) and p_sock_param:
            p_sock_param[0] = result & 0xFFFFFFFF
    _register("IOCP_SetTcpConnCallback", TcpConnCallback, wrapper, function, user)


def set_tcp_discnt_callback(function, user=0):
    """``function(handle, sock_param, user)`` when a TCP connection is lost."""
    _register("IOCP_SetTcpDisCntCallback", TcpDisCntCallback, function, function, user)


def set_send_complete_callback(function, user=0):
    """``function(handle, sock_param, user)`` for each completed send piece or datagram."""
    _register("IOCP_SetSendCompleteCallBack", SendCompleteCallBack, function, function, user)


def set_recv_data_callback(function, user=0):
    """``function(sock_type, data, peer, handle, sock_param, user)`` for each receive:
    ``sock_type`` is :data:`SOCKTYPE_TCP` or :data:`SOCKTYPE_UDP`, ``data`` a copy
    (bytes), ``peer`` (host, port)."""
    def wrapper(sock_type, p_data, length, peer, handle, sock_param, user_value):
        data = ctypes.string_at(p_data, length)
        function(sock_type & 0xFF, data, _pair(peer), handle, sock_param, user_value)
    _register("IOCP_SetRecvDataCallBack", RecvDataCallBack, wrapper, function, user)


def set_tcp_connect_result_callback(function, user=0):
    """``function(handle, sock_param, error, user)`` once for each connect of
    :func:`open_tcp_conn_async`: ``error`` 0 when it connected, else the Windows
    Sockets error (10061 refused, 10060 timed out, 995 closed during the connect)."""
    _register("IOCP_SetTcpConnectResultCallback", TcpConnectResultCallback, function, function,
              user)


def open_tcp_listen(host, port, accept_count=64, param=0):
    """A TCP listener on ``host`` (None: every address); returns its handle."""
    return _handle_out("IOCP_OpenTcpListen", _address(host), port, accept_count, param)


def close_tcp_listen(handle):
    _check("IOCP_CloseTcpListen", _lib().IOCP_CloseTcpListen(handle))


def open_tcp_conn(host, port, param=0):
    """Connects (blocking; never from a callback); returns the connection's handle."""
    return _handle_out("IOCP_OpenTcpConn", _address(host), port, param)


def open_tcp_conn_async(host, port, param=0, timeout_ms=0):
    """Starts a connect that does not block (allowed in callbacks); returns the
    handle at once. The outcome comes through the connect-result callback;
    ``timeout_ms`` 0 leaves the limit to the system."""
    return _handle_out("IOCP_OpenTcpConnAsync", _address(host), port, param, timeout_ms)


def bind_tcp_conn(sock, param=0):
    """Adopts a connected TCP socket (a ``socket.socket``, whose descriptor the
    library then owns: the object is detached, or an int); returns the handle."""
    if isinstance(sock, socket.socket):
        fileno = sock.fileno()
        out = HANDLE()
        status = _lib().IOCP_BindTcpConn(fileno, param, ctypes.byref(out))
        if status in (0, 1):
            sock.detach()  # the library owns the descriptor now (1: it has closed it)
        _check("IOCP_BindTcpConn", status)
        return out.value
    return _handle_out("IOCP_BindTcpConn", sock, param)


def close_tcp_conn(handle):
    _check("IOCP_CloseTcpConn", _lib().IOCP_CloseTcpConn(handle))


def get_conn_io_count(handle):
    count = ctypes.c_int32()
    _check("IOCP_GetConnIOCount", _lib().IOCP_GetConnIOCount(handle, ctypes.byref(count)))
    return count.value


def get_conn_send_bytes(handle):
    """Bytes of the connection's sends posted and not yet sent."""
    count = DWORD()
    _check("IOCP_GetConnSendBytes", _lib().IOCP_GetConnSendBytes(handle, ctypes.byref(count)))
    return count.value


def pause_tcp_recv(handle):
    """No more data callbacks for the connection until :func:`resume_tcp_recv`
    (but for one a worker had already begun); what arrives meanwhile waits."""
    _check("IOCP_PauseTcpRecv", _lib().IOCP_PauseTcpRecv(handle))


def resume_tcp_recv(handle):
    """Delivers, in order, what arrived while the connection was paused."""
    _check("IOCP_ResumeTcpRecv", _lib().IOCP_ResumeTcpRecv(handle))


def set_idle_timeout(kinds, timeout_ms):
    """How long connections of the ``kinds`` given (:data:`CONN_ACCEPTED`,
    :data:`CONN_OUTGOING`, :data:`CONN_ADOPTED`, or'ed) may receive nothing
    before the library closes them: 1000 ms or more, or :data:`IDLE_NEVER`.
    Allowed while the service runs; every start begins with
    :data:`IDLE_TIMEOUT_DEFAULT` again."""
    _check("IOCP_SetIdleTimeout", _lib().IOCP_SetIdleTimeout(kinds, timeout_ms))


def get_local_addr(handle):
    """The local (host, port) of a listener, connection or endpoint: the real
    port of one opened on port 0."""
    addr = SockAddrIn()
    _check("IOCP_GetLocalAddr", _lib().IOCP_GetLocalAddr(handle, ctypes.byref(addr)))
    return addr.pair()


def get_net_counters():
    """The service's counters: a :class:`TalvornCounters` (connections opened and
    closed by cause, bytes and datagrams, bytes waiting to be sent, the pools)."""
    counters = TalvornCounters()
    counters.cbSize = ctypes.sizeof(TalvornCounters)
    _check("IOCP_GetNetCounters", _lib().IOCP_GetNetCounters(ctypes.byref(counters)))
    return counters


def add_conn_reg(handle):
    _check("IOCP_AddConnReg", _lib().IOCP_AddConnReg(handle))


def del_conn_reg(handle):
    _check("IOCP_DelConnReg", _lib().IOCP_DelConnReg(handle))


def _wsabuf(data):
    data = bytes(data)
    return WSABUF(len(data), data), data


def send_tcp_data(handle, first, second=b""):
    """Sends one message in two parts (copied before the call returns)."""
    buf1, keep1 = _wsabuf(first)
    buf2, keep2 = _wsabuf(second)
    _check("IOCP_SendTcpData",
           _lib().IOCP_SendTcpData(handle, ctypes.byref(buf1), ctypes.byref(buf2)))
    del keep1, keep2


def open_udp_listen(host, port, param=0):
    """A bound UDP endpoint (port 0: the system chooses); returns its handle."""
    return _handle_out("IOCP_OpenUdpListen", _address(host), port, param)


def close_udp_listen(handle):
    _check("IOCP_CloseUdpListen", _lib().IOCP_CloseUdpListen(handle))


def send_udp_data(handle, address, data):
    """Sends ``data`` (at most :data:`IO_SIZE` bytes, copied) to ``address`` (host, port)."""
    data = bytes(data)
    to = SockAddrIn.of(address)
    _check("IOCP_SendUdpData", _lib().IOCP_SendUdpData(handle, ctypes.byref(to), data, len(data)))


def get_net_send_buf():
    """Lends a send buffer: a :class:`NetSendBuf` to write and send or give back."""
    buf = NetSendBuf()
    _check("IOCP_GetNetSendBuf", _lib().IOCP_GetNetSendBuf(ctypes.byref(buf)))
    return buf


def send_udp_data_ex(handle, address, buf, length):
    """Sends ``length`` bytes of a lent buffer without a copy. After a
    :class:`BadHandleError` or :class:`NoServiceError` the buffer is still lent;
    otherwise it is the library's again."""
    to = SockAddrIn.of(address)
    status = _lib().IOCP_SendUdpDataEx(handle, ctypes.byref(to), ctypes.byref(buf), length)
    if status not in (3, 9):
        buf.pBuf = None
        buf.pNetIoBuf = None
    _check("IOCP_SendUdpDataEx", status)


def free_net_send_buf(buf):
    """Gives a lent buffer back unsent."""
    _check("IOCP_FreeNetSendBuf", _lib().IOCP_FreeNetSendBuf(ctypes.byref(buf)))
    buf.pBuf = None
    buf.pNetIoBuf = None


# ---- IPv6: addresses of either family ----------------------------------------


def parse_addr(host, port=0):
    """A :class:`TalvornAddr` from an address as text, IPv4 (``"127.0.0.1"``) or IPv6 in any of
    its forms (``"::1"``, ``"::ffff:127.0.0.1"``, ``"fe80::1%2"``: a numeric scope on a
    link-local address only), and a port, 0 to 65535. Names are not looked up. Needs no
    service. Raises :class:`BadAddressError` when the library refuses it."""
    addr = TalvornAddr()
    encoded = host.encode("ascii") if isinstance(host, str) and host.isascii() else None
    if encoded is None or not isinstance(port, int) or isinstance(port, bool):
        raise BadAddressError("IOCP_ParseAddr", 2, status_text="not an address and port: %r"
                              % ((host, port),))
    status = _lib().IOCP_ParseAddr(encoded, port, ctypes.byref(addr))
    if status == 2:
        raise BadAddressError("IOCP_ParseAddr", 2, status_text="not an address and port: %r"
                              % ((host, port),))
    _check("IOCP_ParseAddr", status)
    return addr


def format_addr(address, with_port=False):
    """The text of an address (a :class:`TalvornAddr` or what :meth:`TalvornAddr.of` takes):
    ``"::1"``, or with its port ``"[::1]:7000"`` / ``"127.0.0.1:7000"``, as the library writes
    it (the short form of RFC 5952)."""
    addr = TalvornAddr.of(address)
    needed = DWORD()
    size = ADDR_TEXT_SIZE
    while True:
        buf = ctypes.create_string_buffer(size)
        status = _lib().IOCP_FormatAddr(ctypes.byref(addr), 1 if with_port else 0, buf, size,
                                        ctypes.byref(needed))
        if status == 11 and needed.value > size:
            size = needed.value
            continue
        _check("IOCP_FormatAddr", status)
        return buf.value.decode("ascii")


def set_tcp_conn_callback6(function, user=0):
    """:func:`set_tcp_conn_callback` for listeners of either family: ``function(local, remote,
    handle, listen_param, user)`` with ``local`` and ``remote`` as (host, port), an IPv6 host
    in its short form and an IPv4 peer of a dual-stack listener as the IPv4 address it is.
    While it is registered the plain one is not called. None unregisters."""
    def wrapper(local, remote, handle, listen_param, p_sock_param, user_value):
        result = function(_pair6(local), _pair6(remote), handle, listen_param, user_value)
        if isinstance(result, int) and p_sock_param:
            p_sock_param[0] = result & 0xFFFFFFFF
    _register("IOCP_SetTcpConnCallback6", TcpConnCallback6, wrapper, function, user)


def set_recv_data_callback6(function, user=0):
    """:func:`set_recv_data_callback` for handles of either family: ``function(sock_type, data,
    peer, handle, sock_param, user)``, ``peer`` the (host, port) of the peer or the datagram's
    source, None for a connection of :func:`open_tcp_conn` or :func:`open_tcp_conn6` (whose
    peer :func:`get_peer_addr6` reads). While it is registered the plain one is not called."""
    def wrapper(sock_type, p_data, length, peer, handle, sock_param, user_value):
        data = ctypes.string_at(p_data, length)
        function(sock_type & 0xFF, data, _pair6(peer), handle, sock_param, user_value)
    _register("IOCP_SetRecvDataCallBack6", RecvDataCallBack6, wrapper, function, user)


def open_tcp_listen6(host, port, accept_count=64, param=0):
    """A TCP listener on an IPv4 or IPv6 address (``"::1"``); ``"::"`` or None takes both
    families where the system allows it. Returns its handle."""
    return _handle_out("IOCP_OpenTcpListen6", _address(host), port, accept_count, param)


def open_tcp_conn6(host, port, param=0):
    """:func:`open_tcp_conn` to an IPv4 or IPv6 address (blocking; never from a callback)."""
    return _handle_out("IOCP_OpenTcpConn6", _address(host), port, param)


def open_tcp_conn_async6(host, port, param=0, timeout_ms=0):
    """:func:`open_tcp_conn_async` to an IPv4 or IPv6 address."""
    return _handle_out("IOCP_OpenTcpConnAsync6", _address(host), port, param, timeout_ms)


def open_udp_listen6(host, port, param=0):
    """A UDP endpoint on an IPv4 or IPv6 address; ``"::"`` or None takes both families where
    the system allows it. Returns its handle."""
    return _handle_out("IOCP_OpenUdpListen6", _address(host), port, param)


def send_udp_data6(handle, address, data):
    """Sends ``data`` (at most :data:`IO_SIZE` bytes, copied) to ``address``: a (host, port) of
    either family or a :class:`TalvornAddr`. An IPv6 destination needs an IPv6 endpoint
    (else :class:`SocketError` 10047)."""
    data = bytes(data)
    to = TalvornAddr.of(address)
    _check("IOCP_SendUdpData6",
           _lib().IOCP_SendUdpData6(handle, ctypes.byref(to), data, len(data)))


def send_udp_data_ex6(handle, address, buf, length):
    """:func:`send_udp_data_ex` to an address of either family."""
    to = TalvornAddr.of(address)
    status = _lib().IOCP_SendUdpDataEx6(handle, ctypes.byref(to), ctypes.byref(buf), length)
    if status not in (3, 9):
        buf.pBuf = None
        buf.pNetIoBuf = None
    _check("IOCP_SendUdpDataEx6", status)


def get_local_addr6(handle):
    """The local (host, port) of a handle of either family."""
    addr = TalvornAddr()
    _check("IOCP_GetLocalAddr6", _lib().IOCP_GetLocalAddr6(handle, ctypes.byref(addr)))
    return addr.pair()


def get_peer_addr6(handle):
    """The (host, port) of a TCP connection's peer, of either family."""
    addr = TalvornAddr()
    _check("IOCP_GetPeerAddr6", _lib().IOCP_GetPeerAddr6(handle, ctypes.byref(addr)))
    return addr.pair()
