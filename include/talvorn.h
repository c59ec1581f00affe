// SPDX-License-Identifier: MIT
/*
 * TALVORN - asynchronous IPv4 and IPv6 networking on one I/O completion port.
 *
 * The public C interface for host programs. Every export is standard-call and
 * returns an int status (0 is success). Handles are opaque pointers to the
 * library's socket contexts; the host's own 32-bit value attached to a socket
 * comes back in every callback about it.
 *
 * On 32-bit Windows the DLL exports these functions under their decorated
 * standard-call names (for example "_IOCP_AddConnReg@4") and, since 1.1.0,
 * under their plain names as well, aliases of the same functions. On Linux
 * the shared library exports them under their plain names.
 */
/**
 * @file talvorn.h
 * @brief The C interface of TALVORN: 48 standard-call exports, seven callbacks,
 *        the send-buffer descriptor, the counters record and the status codes.
 *
 * A host calls, in this order: IOCP_Initialize(), IOCP_StartNetService(), the
 * callback setters (after every successful start: a new service has no
 * callbacks), then opens listeners (IOCP_OpenTcpListen()), connections
 * (IOCP_OpenTcpConn(), IOCP_OpenTcpConnAsync(), IOCP_BindTcpConn()) and UDP endpoints
 * (IOCP_OpenUdpListen()) and sends on them. At the end it calls
 * IOCP_StopNetService() and IOCP_UnInitialize().
 *
 * @par Threads
 * The library runs 2 x processors + 2 worker threads (at most 32; on Linux the
 * processors the process may run on) and one idle-check thread. Callbacks run
 * on those threads, so they may run at the same time as each other and as the
 * host's own calls. Every export may be called from any host thread and from
 * inside a callback, with three exceptions: from inside a callback
 * IOCP_StartNetService() returns 8 and IOCP_StopNetService() returns 3 at
 * once (each would wait for the thread it runs on), and IOCP_OpenTcpConn()
 * blocks in @c connect, so it belongs on a host thread. A stop on one thread
 * while other threads call exports is safe: each racing call runs to its end
 * on the service it found or answers as without a service (9; 2 for the
 * opens).
 *
 * @par Handles
 * A ::SockCtxt pointer stands for one TCP listener, TCP connection or UDP
 * endpoint. It is valid from the open that gave it (or, for an accepted
 * connection, from its ::TcpConnCallback) until the library releases it:
 * after the close call for a listener or endpoint, and after the close call or
 * ::TcpDisCntCallback for a connection, the library may release it at any time
 * and later hand the same address out for another socket. A host that still
 * needs the handle after that takes a reference with IOCP_AddConnReg()
 * beforehand and drops it with IOCP_DelConnReg(). Every handle becomes invalid
 * at IOCP_StopNetService().
 *
 * @par Connections silent for 60 s
 * A TCP connection that has received nothing for more than 60000 ms is closed
 * by the library (sends do not count); the idle check runs every 6000 ms, so
 * the close comes 60 to 66 s after the last data, with ::TcpDisCntCallback on
 * the idle-check thread. IOCP_SetIdleTimeout() changes the time, or turns the
 * rule off, for accepted, outgoing or adopted connections.
 *
 * @par Buffers
 * Data handed to a send call is copied before the call returns, except the
 * buffer lent by IOCP_GetNetSendBuf(). Data handed to ::RecvDataCallBack is
 * the library's and valid only during the call.
 *
 * @par Log
 * Failures inside the library are written to text files in a @c Log directory
 * beside the host executable, configured by @c LOGFILE.INI there; a host
 * names another folder with IOCP_SetLogDir() or the environment variable
 * @c TALVORN_LOG_DIR.
 *
 * @par Versions
 * Each export, type and constant added after 1.0.0 is marked with the version
 * that brought it ("Since 1.1.0"); see TALVORN_VERSION_AT_LEAST() for how a
 * host tests for one. On 32-bit Windows each export has, since 1.1.0, its
 * plain name too, beside the decorated one.
 */
#ifndef TALVORN_H
#define TALVORN_H

/** @addtogroup service
 * @{ */
/** @name Version
 * The one place the version is written; the packages, the DLL's version
 * resource and IOCP_GetVersion() take it from here. Every addition after
 * 1.0.0 says in its documentation the version that brought it ("Since
 * 1.1.0"); TALVORN_VERSION_AT_LEAST() tells how a host tests for one.
 * @{ */
/** Major version: a change breaks hosts built against an older one. */
#define TALVORN_VERSION_MAJOR 1
/** Minor version: additions that older hosts do not notice. */
#define TALVORN_VERSION_MINOR 2
/** Patch version: fixes only. */
#define TALVORN_VERSION_PATCH 0
/** The version as a string, "major.minor.patch". */
#define TALVORN_VERSION_STRING "1.2.0"
/** A version as one number, (major << 16) | (minor << 8) | patch: the form
 * of ::TALVORN_VERSION_NUMBER and of IOCP_GetVersion(), so that versions
 * compare as numbers.
 * @param major Major version, 0 to 255.
 * @param minor Minor version, 0 to 255.
 * @param patch Patch version, 0 to 255.
 * @since 1.1.0 */
#define TALVORN_MAKE_VERSION(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))
/** The version as one number, (major << 16) | (minor << 8) | patch, as
 * IOCP_GetVersion() gives it.
 * @since 1.1.0 */
#define TALVORN_VERSION_NUMBER \
    TALVORN_MAKE_VERSION(TALVORN_VERSION_MAJOR, TALVORN_VERSION_MINOR, TALVORN_VERSION_PATCH)
/**
 * True (1) when this header is of the version given or a later one, else 0;
 * usable in @c \#if. A host that uses an addition (an export, a type, a
 * constant marked "Since" a version) and must still build against an older
 * header tests for it with this macro, inside a test that the macro is there
 * at all: the header of 1.0.0 lacks it, and a function-like macro that is
 * not defined is an error in @c \#if.
 * @code
 * #if defined(TALVORN_VERSION_AT_LEAST)
 * #if TALVORN_VERSION_AT_LEAST(1, 1, 0)
 *     IOCP_PauseTcpRecv(pSockCtxt); // since 1.1.0
 * #endif
 * #endif
 * @endcode
 * That tells what the header declares. A host linked against the library
 * needs one at least as new as its header: an export it calls that the
 * library lacks fails its start on Windows, its start or first call on
 * Linux. A host that loads the library by name finds out at run time: the
 * look-up of an export the library lacks gives null, and IOCP_GetVersion()
 * (itself since 1.1.0: a library without it is 1.0.0) gives a number to
 * compare with TALVORN_MAKE_VERSION().
 * @param major Major version.
 * @param minor Minor version.
 * @param patch Patch version.
 * @since 1.1.0
 */
#define TALVORN_VERSION_AT_LEAST(major, minor, patch) \
    (TALVORN_VERSION_NUMBER >= TALVORN_MAKE_VERSION(major, minor, patch))
/** @} */
/** @} */

/* The resource compiler reads the version above and nothing below. */
#if !defined(RC_INVOKED)

#include <stdint.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#define TALVORN_CALL __stdcall
typedef DWORD TALVORN_DWORD;
typedef SOCKET TALVORN_SOCKET;
#else
#include <netinet/in.h>
/**
 * The calling convention of every export and callback: @c __stdcall on
 * Windows (the callee pops the arguments), the platform's own elsewhere.
 * Callbacks handed to the library must be declared with it.
 * @ingroup service
 */
#define TALVORN_CALL
/** An unsigned 32-bit value: the Windows @c DWORD, @c uint32_t on Linux.
 * @ingroup service */
typedef uint32_t TALVORN_DWORD;
/** A socket: the Windows @c SOCKET; on Linux the file descriptor in a
 * @c uintptr_t.
 * @ingroup service */
typedef uintptr_t TALVORN_SOCKET;
#ifndef TALVORN_WSABUF_DEFINED
/** Defined once ::WSABUF is, so that another header of the host that
 * defines it first can say so.
 * @ingroup tcp */
#define TALVORN_WSABUF_DEFINED
/** One part of a TCP message for IOCP_SendTcpData(): the Windows Sockets
 * record (on Windows it comes from @c winsock2.h), with the same field order,
 * length first.
 * @ingroup tcp */
typedef struct _WSABUF {
    uint32_t len; /**< Number of bytes at @c buf. */
    char* buf;    /**< The bytes; read by the call only, not kept. */
} WSABUF;
#endif
#endif

#if defined(TALVORN_BUILDING) && !defined(_WIN32)
#define TALVORN_EXPORT __attribute__((visibility("default")))
#else
/** Marks the exports: visible from the Linux shared library; empty for hosts
 * and on Windows, where @c TALVORN.def names the exports.
 * @ingroup service */
#define TALVORN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque records of the library. */
struct SockCtxt;
struct NetIoBuf;
/**
 * A handle: the library's record of one TCP listener, TCP connection or UDP
 * endpoint, opaque to the host. See "Handles" on the page of this file for
 * how long one is valid.
 * @ingroup service
 */
typedef struct SockCtxt SockCtxt;
/** The library's record of one I/O buffer, opaque to the host; a
 * ::NetSendBuf names the one lent to it.
 * @ingroup udp */
typedef struct NetIoBuf NetIoBuf;

/** @addtogroup callbacks
 * @{ */
/** @name Socket types
 * As handed to ::RecvDataCallBack in the low byte of its first argument.
 * @{ */
/** A TCP connection. */
#define SOCKTYPE_TCP 1
/** A UDP endpoint. */
#define SOCKTYPE_UDP 2
/** @} */
/** @} */

/** @addtogroup statuses
 * @{ */
/** @name Status codes
 * What the exports return. Each export's documentation lists the codes it
 * returns and what they mean for it; a UDP send may also return the Windows
 * Sockets error with which the system refused the datagram at once.
 * @{ */
/** 0: success. */
#define TALVORN_OK 0
/** 1: IOCP_AddConnReg(), IOCP_DelConnReg(): a null handle, a pointer that is
 * not a handle of the running service, a released handle, a UDP endpoint, a
 * connect still in progress, or an IOCP_DelConnReg() with no reference of the
 * host left to drop; IOCP_BindTcpConn(): the adopted socket could not be set
 * up (not a connected TCP socket: the call has closed it), or the library
 * holds that socket already (adopted before: it is left open). */
#define TALVORN_NULL_HANDLE 1
/** 2: an open failed, or there is no started service (the four opens:
 * IOCP_OpenTcpListen(), IOCP_OpenTcpConn(), IOCP_OpenTcpConnAsync(),
 * IOCP_OpenUdpListen()); also a port outside 0 to 65535 (0 too for the two
 * connects) or an accept count outside 1 to 1024, refused before any socket
 * is made. */
#define TALVORN_OPEN_FAILED 2
/** 3: the handle or an out pointer is null, the handle is not one of the
 * running service, of the wrong kind, or not in the state the call needs
 * (released; a connect still in progress); also IOCP_StopNetService() from
 * inside a callback (nothing is stopped). */
#define TALVORN_BAD_HANDLE 3
/** 4: IOCP_StartNetService(): the completion port could not be created, a
 * block size is above 65536, or the first block of a pool could not be
 * allocated. */
#define TALVORN_NO_PORT 4
/** 6: a pool could not give a record (the system is out of memory). */
#define TALVORN_NO_RECORD 6
/** 7: a worker or the idle-check thread could not be created
 * (IOCP_StartNetService()). */
#define TALVORN_NO_THREAD 7
/** 8: IOCP_StartNetService() while a service exists, started or not (also
 * from inside a callback, whose service exists). */
#define TALVORN_SERVICE_EXISTS 8
/** 9: no started service; for the send functions also a null handle. */
#define TALVORN_NO_SERVICE 9
/** 10: IOCP_SendTcpData(): a piece could not be posted (also because the
 * connection was closed already, by the host or the library, and is not
 * released yet), the peer has ended its sending, or the connection already
 * held ::TALVORN_MAX_UNSENT_BYTES not yet sent; the connection is closed. */
#define TALVORN_SEND_FAILED 10
/** 11: a text does not fit the host's buffer (IOCP_GetStatusText(),
 * IOCP_GetNetErrorText()); the size it needs is told, nothing is cut.
 * @since 1.1.0 */
#define TALVORN_BUFFER_TOO_SMALL 11
/** @} */
/** @} */

/** @addtogroup limits
 * @{ */
/** @name Idle time
 * The kinds of TCP connection for IOCP_SetIdleTimeout(), one bit each, and
 * its bounds.
 * @{ */
/** Connections accepted by a listener.
 * @since 1.1.0 */
#define TALVORN_CONN_ACCEPTED 0x1
/** Connections opened with IOCP_OpenTcpConn() or IOCP_OpenTcpConnAsync().
 * @since 1.1.0 */
#define TALVORN_CONN_OUTGOING 0x2
/** Connections adopted with IOCP_BindTcpConn().
 * @since 1.1.0 */
#define TALVORN_CONN_ADOPTED 0x4
/** Every kind.
 * @since 1.1.0 */
#define TALVORN_CONN_ALL (TALVORN_CONN_ACCEPTED | TALVORN_CONN_OUTGOING | TALVORN_CONN_ADOPTED)
/** The idle time of every kind at each start of the service (60000 ms).
 * @since 1.1.0 */
#define TALVORN_IDLE_TIMEOUT_DEFAULT 60000
/** An idle time of 0: connections of that kind are never closed for their
 * silence.
 * @since 1.1.0 */
#define TALVORN_IDLE_NEVER 0
/** The shortest idle time there is (1000 ms): less is taken for a time given
 * in seconds, which would close every connection at the next sweep.
 * @since 1.1.0 */
#define TALVORN_IDLE_TIMEOUT_MIN 1000
/** The longest idle time there is (2^31 - 1 ms, about 24.8 days).
 * @since 1.1.0 */
#define TALVORN_IDLE_TIMEOUT_MAX 0x7FFFFFFF
/** @} */
/** @} */

/** The longest folder IOCP_SetLogDir() and @c TALVORN_LOG_DIR take, in bytes
 * without the terminating null (192): the paths of the log's files inside
 * it must fit the 260 bytes of a Windows path.
 * @since 1.1.0
 * @ingroup limits */
#define TALVORN_LOG_DIR_MAX 192

/** Largest number of bytes one receive delivers, one TCP send piece or one
 * datagram carries (1472). A UDP send longer than this is refused with
 * @c WSAEMSGSIZE (10040).
 * @ingroup limits */
#define TALVORN_IO_SIZE 1472

/** Bytes a TCP connection may have posted and not yet sent (8 MiB) when the
 * host sends more: IOCP_SendTcpData() on a connection that already holds this
 * many, as IOCP_GetConnSendBytes() tells, is refused with 10 and the
 * connection closed, so a peer that reads nothing cannot make the library
 * hold more than this plus one message for it, even where the system takes
 * every send. Below it a message is taken whole, whatever its length (the
 * socket may still refuse a piece it cannot buffer).
 * @since 1.1.0
 * @ingroup limits */
#define TALVORN_MAX_UNSENT_BYTES (8 * 1024 * 1024)

/** Flow control, high mark (1 MiB): when a TCP connection's receive
 * callback returns with at least this many bytes posted and not yet sent (as
 * IOCP_GetConnSendBytes() tells), the library posts no further receive on it
 * until its sends have drained below ::TALVORN_UNSENT_LOW_MARK. Its peer's
 * data then waits in the system, whose receive window slows the peer down:
 * a host that answers what it receives (an echo, a proxy) never queues much
 * more than this plus one answer for a peer that reads slowly. Nothing is
 * lost or reordered; only the pace of the receive callbacks changes.
 * @since 1.1.0
 * @ingroup limits */
#define TALVORN_UNSENT_HIGH_MARK (1024 * 1024)

/** Flow control, low mark (256 KiB): the send completion that brings a
 * connection held back by ::TALVORN_UNSENT_HIGH_MARK below this many unsent
 * bytes posts its next receive.
 * @since 1.1.0
 * @ingroup limits */
#define TALVORN_UNSENT_LOW_MARK (256 * 1024)

/**
 * Send buffer lent to the host by IOCP_GetNetSendBuf(). The host writes the
 * datagram at pBuf (at most wBufSize bytes) and sends it with
 * IOCP_SendUdpDataEx(), or gives it back with IOCP_FreeNetSendBuf().
 *
 * The descriptor itself is the host's (on its stack, for instance); the
 * buffer it names is the host's from IOCP_GetNetSendBuf() until the send or
 * the return, and must not be touched after that.
 * @ingroup udp
 */
typedef struct NetSendBuf {
    unsigned char* pBuf; /**< The buffer to write the datagram into. */
    uint16_t wBufSize;   /**< Its size: ::TALVORN_IO_SIZE. */
    NetIoBuf* pNetIoBuf; /**< The library's record of the buffer; not to be changed. */
} NetSendBuf;

/**
 * The service's counters, filled by IOCP_GetNetCounters(). Versioned by its
 * size as Windows records are: the host sets @c cbSize to
 * <tt>sizeof(TalvornCounters)</tt> before the call. A later version only adds
 * fields at the end, so a host built against this header keeps working with a
 * newer library. The layout is the same on 32-bit Windows and on Linux
 * (::TALVORN_COUNTERS_SIZE_V1 bytes, the 64-bit fields at multiples of 8).
 *
 * The counts (@c qw fields) start at 0 with each IOCP_StartNetService() and
 * only grow; the other fields are the state at the call. While the service
 * runs the fields are read one after another, not as one snapshot: each is
 * exact when the service is quiet, and close to it under load.
 * ::TalvornCounters::dwTcpConnsOpen equals the connections accepted, connected
 * out and adopted less those closed.
 * @since 1.1.0
 * @ingroup counters
 */
typedef struct TalvornCounters {
    /** Set by the host to the size of its record, at least
     * ::TALVORN_COUNTERS_SIZE_V1; not changed by the call. */
    TALVORN_DWORD cbSize;
    /** TCP connections open now: accepted, connected out or adopted, and not
     * closed yet. */
    TALVORN_DWORD dwTcpConnsOpen;
    /** TCP connections accepted by the listeners (each raised
     * ::TcpConnCallback). */
    uint64_t qwTcpAccepted;
    /** Outgoing TCP connections that became connected (IOCP_OpenTcpConn(), and
     * IOCP_OpenTcpConnAsync() once its connect succeeded; a connect that
     * failed is neither opened nor closed here). */
    uint64_t qwTcpConnectedOut;
    /** Sockets connected by the host and taken over with IOCP_BindTcpConn(). */
    uint64_t qwTcpAdopted;
    /** TCP connections ended by the peer (a graceful close or a reset) or by a
     * failure on the connection (an operation that failed, a send the system
     * refused). */
    uint64_t qwTcpClosedByPeer;
    /** TCP connections closed by the host with IOCP_CloseTcpConn() while they
     * were open. */
    uint64_t qwTcpClosedByHost;
    /** TCP connections closed by the library after more than their idle time
     * (60000 ms unless set with IOCP_SetIdleTimeout()) without data. */
    uint64_t qwTcpClosedIdle;
    /** Bytes received on TCP connections (as handed to ::RecvDataCallBack). */
    uint64_t qwTcpBytesRecv;
    /** Bytes of TCP sends the system has taken (as reported by each
     * ::SendCompleteCallBack). */
    uint64_t qwTcpBytesSent;
    /** Datagrams with data received on the UDP endpoints (each handed to
     * ::RecvDataCallBack). */
    uint64_t qwUdpDatagramsRecv;
    /** Datagrams with data whose send completed (each raised
     * ::SendCompleteCallBack). */
    uint64_t qwUdpDatagramsSent;
    /** Bytes of TCP sends posted and not yet sent, over all connections: the
     * sum of what IOCP_GetConnSendBytes() tells for each. */
    uint64_t qwTcpSendPending;
    /** Socket-context records handed out now (listeners, endpoints,
     * connections, also closed ones the library has not released yet). */
    TALVORN_DWORD dwSockCtxtInUse;
    /** Socket-context records free in their pool. */
    TALVORN_DWORD dwSockCtxtFree;
    /** Blocks the socket-context pool holds (each of the block size given to
     * IOCP_StartNetService()). */
    TALVORN_DWORD dwSockCtxtBlocks;
    /** I/O buffers in use now: by operations outstanding and lent to the
     * host. */
    TALVORN_DWORD dwNetIoBufInUse;
    /** I/O buffers free in their pool. */
    TALVORN_DWORD dwNetIoBufFree;
    /** Blocks the I/O buffer pool holds; blocks that are wholly free go back
     * to the system over time. */
    TALVORN_DWORD dwNetIoBufBlocks;
} TalvornCounters;

/** The size of the first version of ::TalvornCounters (120 bytes): the least
 * @c cbSize IOCP_GetNetCounters() accepts.
 * @since 1.1.0
 * @ingroup counters */
#define TALVORN_COUNTERS_SIZE_V1 120

/** @addtogroup addresses
 * @{ */
/** @name Address records
 * IPv4 and IPv6 beside each other. The opens whose names end in 6 take an
 * address of either family as text and make a socket of that family: an
 * IPv6 listener or endpoint on @c "::" (or a null address) takes IPv4
 * peers too, where the system allows it, as IPv4-mapped IPv6 addresses.
 * Their connections and endpoints are handles like any other: every other
 * export serves them as it serves the IPv4 ones.
 *
 * A host that speaks IPv6 learns addresses through ::TalvornAddr: the
 * callbacks registered with IOCP_SetTcpConnCallback6() and
 * IOCP_SetRecvDataCallBack6() carry it, and IOCP_GetLocalAddr6() and
 * IOCP_GetPeerAddr6() read it for a handle. An IPv4 peer of an IPv6 socket
 * (an IPv4-mapped address) is told as the IPv4 address it is, family
 * ::TALVORN_FAMILY_IPV4, so that it reads the same however it came in; a
 * record of either family may be handed to IOCP_SendUdpData6() on an
 * endpoint of either family where the system can reach it.
 *
 * Names are not looked up: a host resolves them itself (a look-up may block
 * for seconds and reach the network; the library's calls do not).
 * @{ */
/** No address: a record the library has not filled. @since 1.2.0 */
#define TALVORN_FAMILY_NONE 0
/** An IPv4 address: the first 4 bytes of @c abyAddr. @since 1.2.0 */
#define TALVORN_FAMILY_IPV4 4
/** An IPv6 address: all 16 bytes of @c abyAddr. @since 1.2.0 */
#define TALVORN_FAMILY_IPV6 6
/** Room for the longest text IOCP_FormatAddr() writes, the terminating zero
 * included: an IPv6 address with an IPv4 tail and a scope, in brackets,
 * with its port. @since 1.2.0 */
#define TALVORN_ADDR_TEXT_SIZE 72
/**
 * An address of either family with its port: 24 bytes, the same on every
 * build and for every language.
 * @since 1.2.0
 */
typedef struct TalvornAddr {
    /** ::TALVORN_FAMILY_IPV4 or ::TALVORN_FAMILY_IPV6 (the system's own
     * @c AF_ values differ between Windows and Linux). */
    uint16_t wFamily;
    /** The port, in host byte order. */
    uint16_t wPort;
    /** IPv6: the scope (the interface index of a link-local address), 0 for
     * none; IPv4: 0. */
    uint32_t dwScopeId;
    /** The address in network byte order; an IPv4 address in the first 4
     * bytes, the other 12 zero. */
    unsigned char abyAddr[16];
} TalvornAddr;
/** @} */
/** @} */

/** @addtogroup callbacks
 * @{ */
/** @name Callbacks
 * Standard-call (::TALVORN_CALL), registered each with a 32-bit user value
 * that comes back as the last argument. They run on the library's threads
 * with no lock of the library held that a call back into it could need: a
 * callback may call every export, but IOCP_StartNetService() answers 8 and
 * IOCP_StopNetService() 3 there at once, and IOCP_OpenTcpConn() must not be
 * called there (it blocks the library's thread). A callback should return
 * soon: while it runs, its worker serves nothing else. No callback runs
 * during IOCP_StopNetService().
 * @{ */

/**
 * A TCP connection was accepted by a listener. Raised once per accepted
 * connection, before it receives anything; never for connections opened with
 * IOCP_OpenTcpConn() or adopted with IOCP_BindTcpConn().
 *
 * Runs on a worker thread.
 *
 * @param pLocalAddr    The connection's local address; valid during the call.
 * @param pRemoteAddr   The peer's address; valid during the call. For an
 *                      IPv6 peer of a listener of IOCP_OpenTcpListen6() the
 *                      record is the system's @c sockaddr_in6 (family
 *                      @c AF_INET6; both addresses are then of that kind),
 *                      as a Windows Sockets address is: a host that serves
 *                      IPv6 registers ::TcpConnCallback6 instead.
 * @param pSockCtxt     The new connection's handle, valid from now on.
 * @param dwListenParam The listener's value given to IOCP_OpenTcpListen().
 * @param pdwSockParam  The connection's value, 0 on entry: the host may store
 *                      its own, which then comes back in every callback about
 *                      the connection.
 * @param dwUser        The value registered with IOCP_SetTcpConnCallback().
 */
typedef void(TALVORN_CALL* TcpConnCallback)(const struct sockaddr_in* pLocalAddr,
                                            const struct sockaddr_in* pRemoteAddr,
                                            SockCtxt* pSockCtxt, TALVORN_DWORD dwListenParam,
                                            TALVORN_DWORD* pdwSockParam, TALVORN_DWORD dwUser);
/**
 * A TCP connection was lost: the peer closed or reset it, an operation on it
 * failed, it received nothing for more than its idle time (60000 ms unless
 * set with IOCP_SetIdleTimeout()), or its receive failed
 * after IOCP_CloseTcpConn() closed it. Raised at most once per connection;
 * never for listeners or UDP endpoints, never during IOCP_StopNetService().
 * After it the handle may be released at any time (see "Handles").
 *
 * Runs on a worker thread; on the idle-check thread for an idle connection;
 * on the host's own thread inside IOCP_SendTcpData(), IOCP_OpenTcpConn() or
 * IOCP_BindTcpConn() when the system refused a post at once.
 *
 * @param pSockCtxt   The connection's handle.
 * @param dwSockParam The connection's value.
 * @param dwUser      The value registered with IOCP_SetTcpDisCntCallback().
 */
typedef void(TALVORN_CALL* TcpDisCntCallback)(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                              TALVORN_DWORD dwUser);
/**
 * A send completed: one piece of a TCP send (a message of IOCP_SendTcpData()
 * is cut into pieces of ::TALVORN_IO_SIZE bytes, each completing on its own)
 * or one datagram. Raised only for sends that moved data.
 *
 * Runs on a worker thread.
 *
 * @param pSockCtxt   The connection's or endpoint's handle.
 * @param dwSockParam Its value.
 * @param dwUser      The value registered with IOCP_SetSendCompleteCallBack().
 */
typedef void(TALVORN_CALL* SendCompleteCallBack)(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                                 TALVORN_DWORD dwUser);
/**
 * Data arrived: for every receive that brought data on a TCP connection, and
 * for every datagram on a UDP endpoint. The calls of one TCP connection never
 * overlap and come in the order of the stream; those of one UDP endpoint may
 * run at the same time on several workers.
 *
 * Runs on a worker thread.
 *
 * @param dwSockType  Low byte: ::SOCKTYPE_TCP or ::SOCKTYPE_UDP.
 * @param pData       The bytes, the library's: valid only during the call
 *                    (copy what is kept).
 * @param dwDataLen   Their number, 1 to ::TALVORN_IO_SIZE.
 * @param pPeerAddr   TCP: the peer's address; UDP: the datagram's source.
 *                    Valid during the call. For an IPv6 peer (a handle of
 *                    an open whose name ends in 6) the record is the
 *                    system's @c sockaddr_in6, family @c AF_INET6: a host
 *                    that serves IPv6 registers ::RecvDataCallBack6 instead.
 * @param pSockCtxt   The connection's or endpoint's handle.
 * @param dwSockParam Its value.
 * @param dwUser      The value registered with IOCP_SetRecvDataCallBack().
 */
typedef void(TALVORN_CALL* RecvDataCallBack)(TALVORN_DWORD dwSockType, const unsigned char* pData,
                                             TALVORN_DWORD dwDataLen,
                                             const struct sockaddr_in* pPeerAddr,
                                             SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                             TALVORN_DWORD dwUser);
/**
 * The outcome of a connect started with IOCP_OpenTcpConnAsync(): raised
 * exactly once for every connect that function started (result 0), on a
 * worker thread, possibly before IOCP_OpenTcpConnAsync() has returned.
 *
 * @p dwError 0: connected. The handle is a TCP connection like any other from
 * now on: its first receive is posted after this callback returns, it is
 * watched by the idle check from this moment, and its end is reported through
 * ::TcpDisCntCallback. Closing it inside this callback gives that
 * ::TcpDisCntCallback right after it.
 *
 * @p dwError not 0: the connect failed with this Windows Sockets error, among
 * them @c WSAECONNREFUSED (10061, nothing listens at the port),
 * @c WSAETIMEDOUT (10060, the time-out given to IOCP_OpenTcpConnAsync()
 * passed, or the system's own), @c WSAENETUNREACH and @c WSAEHOSTUNREACH, and
 * @c WSA_OPERATION_ABORTED (995, IOCP_CloseTcpConn() was called during the
 * connect). No ::TcpDisCntCallback follows for a connection that never
 * connected: the handle is released when this callback returns.
 *
 * @param pSockCtxt   The handle IOCP_OpenTcpConnAsync() gave.
 * @param dwSockParam The connection's value given to IOCP_OpenTcpConnAsync().
 * @param dwError     0, or the Windows Sockets error of the failed connect.
 * @param dwUser      The value registered with
 *                    IOCP_SetTcpConnectResultCallback().
 * @since 1.1.0
 */
typedef void(TALVORN_CALL* TcpConnectResultCallback)(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                                     TALVORN_DWORD dwError, TALVORN_DWORD dwUser);
/**
 * A TCP listener accepted a connection: ::TcpConnCallback with the
 * addresses as ::TalvornAddr records, for listeners of either family.
 * Registered with IOCP_SetTcpConnCallback6(); while one is registered it is
 * raised in place of ::TcpConnCallback, for every listener.
 *
 * @param pLocalAddr    The connection's local address; valid during the call.
 * @param pRemoteAddr   The peer's address; valid during the call.
 * @param pSockCtxt     The new connection's handle, valid from now on.
 * @param dwListenParam The listener's value given to its open.
 * @param pdwSockParam  The connection's value, 0 on entry, as for
 *                      ::TcpConnCallback.
 * @param dwUser        The value registered with IOCP_SetTcpConnCallback6().
 * @since 1.2.0
 */
typedef void(TALVORN_CALL* TcpConnCallback6)(const TalvornAddr* pLocalAddr,
                                             const TalvornAddr* pRemoteAddr, SockCtxt* pSockCtxt,
                                             TALVORN_DWORD dwListenParam,
                                             TALVORN_DWORD* pdwSockParam, TALVORN_DWORD dwUser);
/**
 * Data arrived: ::RecvDataCallBack with the peer's address, or the
 * datagram's source, as a ::TalvornAddr. Registered with
 * IOCP_SetRecvDataCallBack6(); while one is registered it is raised in place
 * of ::RecvDataCallBack, for every connection and endpoint.
 *
 * @param dwSockType  Low byte: ::SOCKTYPE_TCP or ::SOCKTYPE_UDP.
 * @param pData       The bytes, valid only during the call.
 * @param dwDataLen   Their number, 1 to ::TALVORN_IO_SIZE.
 * @param pPeerAddr   TCP: the peer's address (family ::TALVORN_FAMILY_NONE
 *                    for a connection of IOCP_OpenTcpConn(),
 *                    IOCP_OpenTcpConn6() or IOCP_BindTcpConn(), whose peer
 *                    IOCP_GetPeerAddr6() reads); UDP: the datagram's source.
 *                    Valid during the call.
 * @param pSockCtxt   The connection's or endpoint's handle.
 * @param dwSockParam Its value.
 * @param dwUser      The value registered with IOCP_SetRecvDataCallBack6().
 * @since 1.2.0
 */
typedef void(TALVORN_CALL* RecvDataCallBack6)(TALVORN_DWORD dwSockType, const unsigned char* pData,
                                              TALVORN_DWORD dwDataLen, const TalvornAddr* pPeerAddr,
                                              SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                              TALVORN_DWORD dwUser);
/** @} */
/** @} */

/** @addtogroup service
 * @{ */
/** @name Service
 * @{ */

/**
 * Starts Windows Sockets for the process (on Linux: nothing to start). Call it
 * before IOCP_StartNetService(); it does not touch the service.
 * @return 0.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_Initialize(void);
/**
 * Ends what IOCP_Initialize() started; call it after IOCP_StopNetService().
 * @return 0.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_UnInitialize(void);
/**
 * Names the folder of the library's log: its @c Log directory, with the
 * rotating files, goes inside it, and @c LOGFILE.INI is read from it. By
 * default (and again after a call with null) the folder is the one the
 * environment variable @c TALVORN_LOG_DIR names, if it is set and not
 * empty, else the host executable's (for a Python or mono host the
 * interpreter's: that is what this call is for).
 *
 * The library's load writes nothing: it holds its first line ("IOCP
 * Initialize") and makes the log's file only when its first other line
 * comes, in the folder named by then, with the held line first. The library
 * writes no line before IOCP_StartNetService(), so a host that calls this
 * before (best: first, before IOCP_Initialize()) finds every line of the
 * process in its folder and none in the default place. A later call takes
 * effect from the next line on: the file is closed, the INI file of the new
 * folder read, and the lines so far stay where they were written.
 *
 * The path is the host's, absolute or relative (to the current folder at
 * the time a file is opened): no folder name is refused but the empty one.
 * A trailing separator may be there or not (on Windows @c / is taken as
 * @c \ too). Missing folders are made when the first file is opened; if
 * that cannot be done, the lines are dropped, as when the executable's
 * folder cannot be written. A @c TALVORN_LOG_DIR longer than
 * ::TALVORN_LOG_DIR_MAX leaves the log off (no file anywhere) rather than
 * write where the host did not want it.
 *
 * Needs no service; may be called from any thread at any time, also while
 * the service runs and from a callback.
 * @param pszDir The folder; null for the default. Read during the call
 *               only, at most ::TALVORN_LOG_DIR_MAX + 1 bytes of it.
 * @return 0; 3 @p pszDir is empty or longer than ::TALVORN_LOG_DIR_MAX
 *         bytes (refused, never cut; the log stays where it was).
 * @since 1.1.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_SetLogDir(const char* pszDir);
/**
 * Creates and starts the one net service of the process: its record pools,
 * the completion port, the worker threads and the idle-check thread. The
 * callbacks must be registered again after every successful start.
 *
 * Call it from a host thread: from inside a callback it returns 8 at once
 * (the service that raised the callback exists). It is serialised with
 * IOCP_StopNetService().
 *
 * @param nSockCtxtBlock Handles the pool makes at once when it runs out
 *                       (and at the start); below 1 taken as 1, at most
 *                       65536.
 * @param nNetIoBufBlock I/O buffers the pool makes at once when it runs out
 *                       (and at the start); below 1 taken as 1, at most
 *                       65536.
 * @return 0 started;
 *         4 the completion port could not be created, a block size is above
 *         65536, or the first block of a pool could not be allocated;
 *         7 a worker or the idle-check thread could not be created;
 *         8 a service exists already, started or not, or the call came from
 *         inside a callback (nothing changes).
 *         After 4 or 7 the service object exists but is not started: the
 *         setters work, the opens return 2, the other calls 9, and a new
 *         start returns 8 until IOCP_StopNetService().
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_StartNetService(int nSockCtxtBlock, int nNetIoBufBlock);
/**
 * Stops the service and destroys it: ends the idle-check thread and the
 * workers, closes every socket still open and frees every record. Every
 * handle and every lent buffer is invalid afterwards. No callback is raised
 * during the stop, and none runs after it returns.
 *
 * Call it from a host thread: it waits for the threads the callbacks run
 * on, so from inside a callback it returns 3 and stops nothing. Other threads
 * may go on calling exports meanwhile: each racing call runs to its end on
 * the service it found or returns 9 (2 for the opens); the stop waits only
 * for the calls already inside the service before it frees anything, then
 * closes every socket and waits until the system has completed every
 * operation still outstanding before it frees their buffers. It is
 * serialised with IOCP_StartNetService().
 *
 * @return 0, also without a service; 3 called from inside a callback
 *         (nothing is stopped).
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_StopNetService(void);
/** @} */
/** @} */

/** @addtogroup callbacks
 * @{ */
/** @name Callback setters
 * Each registers one callback of the started service, with the user value
 * it hands back; a new service has none, so a host calls them after every
 * successful IOCP_StartNetService().
 * @{ */

/**
 * Registers the callback for accepted TCP connections.
 * @param dwUser      Handed to every call of the callback.
 * @param pfnCallback The callback; null registers none.
 * @return 0; 9 no service exists.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_SetTcpConnCallback(TALVORN_DWORD dwUser,
                                                        TcpConnCallback pfnCallback);
/**
 * Registers the callback for lost TCP connections.
 * @param dwUser      Handed to every call of the callback.
 * @param pfnCallback The callback; null registers none.
 * @return 0; 9 no service exists.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_SetTcpDisCntCallback(TALVORN_DWORD dwUser,
                                                          TcpDisCntCallback pfnCallback);
/**
 * Registers the callback for completed sends.
 * @param dwUser      Handed to every call of the callback.
 * @param pfnCallback The callback; null registers none.
 * @return 0; 9 no service exists.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_SetSendCompleteCallBack(TALVORN_DWORD dwUser,
                                                             SendCompleteCallBack pfnCallback);
/**
 * Registers the callback for received data.
 * @param dwUser      Handed to every call of the callback.
 * @param pfnCallback The callback; null registers none (data is then dropped).
 * @return 0; 9 no service exists.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_SetRecvDataCallBack(TALVORN_DWORD dwUser,
                                                         RecvDataCallBack pfnCallback);
/**
 * Registers the callback for the outcome of connects started with
 * IOCP_OpenTcpConnAsync(). A host that uses that function registers it
 * before its first call: without one, the outcome is not told (a failed
 * connect's handle is still released).
 * @param dwUser      Handed to every call of the callback.
 * @param pfnCallback The callback; null registers none.
 * @return 0; 9 no service exists.
 * @since 1.1.0
 */
TALVORN_EXPORT int TALVORN_CALL
IOCP_SetTcpConnectResultCallback(TALVORN_DWORD dwUser, TcpConnectResultCallback pfnCallback);
/**
 * Registers the callback for accepted TCP connections that carries
 * ::TalvornAddr records. While one is registered, it is raised for every
 * accepted connection, of either family, and ::TcpConnCallback is not;
 * null registers none (::TcpConnCallback is raised again).
 * @param dwUser      Handed to every call of the callback.
 * @param pfnCallback The callback; null registers none.
 * @return 0; 9 no service exists.
 * @since 1.2.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_SetTcpConnCallback6(TALVORN_DWORD dwUser,
                                                         TcpConnCallback6 pfnCallback);
/**
 * Registers the callback for received data that carries ::TalvornAddr
 * records. While one is registered, it is raised for every receive and
 * datagram, of either family, and ::RecvDataCallBack is not; null registers
 * none (::RecvDataCallBack is raised again).
 * @param dwUser      Handed to every call of the callback.
 * @param pfnCallback The callback; null registers none.
 * @return 0; 9 no service exists.
 * @since 1.2.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_SetRecvDataCallBack6(TALVORN_DWORD dwUser,
                                                          RecvDataCallBack6 pfnCallback);
/** @} */
/** @} */

/** @addtogroup tcp
 * @{ */
/** @name TCP listener
 * @{ */

/**
 * Opens a TCP listener: binds, listens (backlog 200) and keeps @p nAcceptCount
 * accepts posted; every accepted connection is reported to ::TcpConnCallback.
 *
 * @param pszAddr      Dotted IPv4 address to bind to; null for every local
 *                     address. Read during the call only.
 * @param nPort        Port to bind to, 0 to 65535 (0: one the system
 *                     chooses).
 * @param nAcceptCount Accepts kept outstanding, 1 to 1024 (connections
 *                     beyond them wait in the backlog).
 * @param dwSockParam  The listener's value, handed to ::TcpConnCallback as
 *                     @c dwListenParam.
 * @param ppSockCtxt   Out: the listener's handle, null when the open failed
 *                     (left as it was without a service). May be null.
 * @return 0; 2 the open failed or no started service: a port outside 0 to
 *         65535 or an accept count outside 1 to 1024 (refused before any
 *         socket is made), a malformed address, no free record, the socket,
 *         @c bind (mostly: the port is in use), @c listen or the association
 *         with the port failed. The open writes no log line.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_OpenTcpListen(const char* pszAddr, int nPort, int nAcceptCount,
                                                   TALVORN_DWORD dwSockParam,
                                                   SockCtxt** ppSockCtxt);
/**
 * Closes a TCP listener: its socket is closed, its outstanding accepts fail,
 * and the handle is released once the last of them has completed.
 * Connections it accepted stay open.
 * @param pSockCtxt The listener's handle.
 * @return 0; 3 the handle is null or not an open listener; 9 no started
 *         service.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_CloseTcpListen(SockCtxt* pSockCtxt);
/** @} */
/** @} */

/** @addtogroup tcp
 * @{ */
/** @name TCP connections
 * @{ */

/**
 * Connects to a TCP peer and makes the connection a handle of the library,
 * with a receive posted. No ::TcpConnCallback is raised: the handle comes
 * through @p ppSockCtxt.
 *
 * Blocks the calling thread in @c connect until the connection is established
 * or has failed (a peer that does not answer can hold it for the system's
 * connect timeout): never call it from a callback.
 *
 * @param pszAddr     Dotted IPv4 address of the peer (not null). Read during
 *                    the call only.
 * @param nPort       The peer's port, 1 to 65535.
 * @param dwSockParam The connection's value.
 * @param ppSockCtxt  Out: the connection's handle, null when the open failed
 *                    (left as it was without a service). May be null.
 * @return 0; 2 the open failed or no started service: a null or malformed
 *         address, no free record, the socket could not be made, the peer
 *         refused or could not be reached, the association with the port
 *         failed, or the first receive could not be posted (then
 *         ::TcpDisCntCallback has been raised for a handle the host never
 *         got). The open writes no log line.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_OpenTcpConn(const char* pszAddr, int nPort,
                                                 TALVORN_DWORD dwSockParam, SockCtxt** ppSockCtxt);
/**
 * Starts a TCP connect that does not block: returns at once with the
 * connection's handle, and the outcome comes later through
 * ::TcpConnectResultCallback (register it with
 * IOCP_SetTcpConnectResultCallback() first), exactly once, on a worker
 * thread. May be called from a callback and at a high rate.
 *
 * While the connect is in progress the handle may only be closed:
 * IOCP_CloseTcpConn() aborts the connect, and the callback then reports
 * @c WSA_OPERATION_ABORTED (995). IOCP_SendTcpData() and IOCP_GetConnIOCount()
 * return 3 and IOCP_AddConnReg() returns 1 until the callback has reported
 * success. A connection that connected has its local and peer addresses
 * captured (the data callback carries the peer's), unlike one of
 * IOCP_OpenTcpConn().
 *
 * @param pszAddr     Dotted IPv4 address of the peer (not null). Read during
 *                    the call only.
 * @param nPort       The peer's port, 1 to 65535.
 * @param dwSockParam The connection's value, handed to every callback about it.
 * @param dwTimeoutMs The longest the connect may take, in milliseconds; 0 for
 *                    the system's own limit (about 21 s on Windows, about two
 *                    minutes on Linux by default). Past it the connect is
 *                    aborted and the callback reports @c WSAETIMEDOUT (10060).
 *                    The idle-check thread looks at connects with a time-out
 *                    every 100 ms while any is in progress, so the callback
 *                    comes up to about 100 ms after the time given (more on a
 *                    loaded machine). At most 49 days.
 * @param ppSockCtxt  Out: the connection's handle, null when the call failed
 *                    (left as it was without a service). May be null.
 * @return 0 the connect was started (the callback will come); 2 nothing was
 *         started and no callback will come: no started service, a null or
 *         malformed address or port 0, no free record in either pool, the
 *         socket could not be made, bound to 0.0.0.0:0 or associated with the
 *         port, @c ConnectEx could not be had, or the system refused the
 *         connect at once (then a log line names the error).
 * @since 1.1.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_OpenTcpConnAsync(const char* pszAddr, int nPort,
                                                      TALVORN_DWORD dwSockParam,
                                                      TALVORN_DWORD dwTimeoutMs,
                                                      SockCtxt** ppSockCtxt);
/**
 * Adopts a TCP socket that the host has connected itself: from a result of 0
 * on, the socket is the library's, which closes it; the host must not use or
 * close it any more. No ::TcpConnCallback is raised.
 *
 * @param hSocket     A connected TCP socket (on Windows made for overlapped
 *                    I/O, as @c socket makes it).
 * @param dwSockParam The connection's value.
 * @param ppSockCtxt  Out: the connection's handle; written only on 0.
 * @return 0; 1 the socket could not be set up (the library has closed it; if
 *         its first receive was refused, ::TcpDisCntCallback has been raised);
 *         6 no free record (the socket is still the host's); 9 no started
 *         service.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_BindTcpConn(TALVORN_SOCKET hSocket, TALVORN_DWORD dwSockParam,
                                                 SockCtxt** ppSockCtxt);
/**
 * Closes a TCP connection. Raises no callback itself: the connection's
 * outstanding receive then fails on a worker, which raises
 * ::TcpDisCntCallback (if the host was not told already) and releases the
 * handle. Closing a connection twice is harmless.
 * @param pSockCtxt The connection's handle.
 * @return 0, also for a connection already closed; 3 the handle is null or
 *         not a TCP connection; 9 no started service.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_CloseTcpConn(SockCtxt* pSockCtxt);
/**
 * Reads a connection's count of outstanding operations and host references
 * (a fresh connection: 1, its receive). Meant for diagnostics: the count may
 * have changed by the time the call returns.
 * @param pSockCtxt The connection's handle.
 * @param pnIoCount Out: the count.
 * @return 0; 3 the handle or @p pnIoCount is null, or the handle is not an
 *         open TCP connection; 9 no started service.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_GetConnIOCount(SockCtxt* pSockCtxt, int32_t* pnIoCount);
/**
 * Reads how many bytes of a connection's sends are posted and not yet sent:
 * the sum of its pieces in flight, each counted from its post until its
 * ::SendCompleteCallBack. A host that sees it grow stops sending to a slow
 * peer (or closes it) before the socket refuses a send, which ends the
 * connection with status 10. The figure may have changed by the time the
 * call returns.
 * @param pSockCtxt The connection's handle.
 * @param pdwBytes  Out: the bytes.
 * @return 0; 3 the handle or @p pdwBytes is null, or the handle is not an
 *         open TCP connection; 9 no started service.
 * @since 1.1.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_GetConnSendBytes(SockCtxt* pSockCtxt, TALVORN_DWORD* pdwBytes);
/**
 * Takes a reference on a handle (a connected TCP connection or a TCP
 * listener; not a UDP endpoint, not a connect still in progress): the
 * library does not release it, and so does not hand its address out for
 * another socket, until the reference is dropped with IOCP_DelConnReg().
 * Take it while the handle is valid, for instance inside a callback about it.
 * @param pSockCtxt The handle.
 * @return 0; 1 the handle is null, not a handle of the running service,
 *         released, a UDP endpoint or a connect in progress; 9 no started
 *         service.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_AddConnReg(SockCtxt* pSockCtxt);
/**
 * Drops a reference taken with IOCP_AddConnReg(); drop only references taken.
 * A closed handle that nothing but this reference held is released by the
 * call: the handle is invalid when it returns.
 * @param pSockCtxt The handle.
 * @return 0; 1 the handle is null, not a handle of the running service,
 *         released, a UDP endpoint or a connect in progress, or holds no
 *         reference of the host to drop; 9 no started service.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_DelConnReg(SockCtxt* pSockCtxt);
/**
 * Sends one message given in two parts (a header and a body, for instance) on
 * a TCP connection. The message is copied into pieces of ::TALVORN_IO_SIZE
 * bytes, each sent as one operation; the host's memory is free again when the
 * call returns. The pieces of one call go out in order and are not mixed with
 * those of other calls; each completed piece raises ::SendCompleteCallBack.
 *
 * @param pSockCtxt The connection's handle.
 * @param pFirst    The first part; null or a length of 0 for none.
 * @param pSecond   The second part; null or a length of 0 for none.
 * @return 0 (also for an empty message, which sends nothing);
 *         3 the handle is not a connected TCP connection of the running
 *         service (released, a listener, an endpoint, a connect still in
 *         progress), or a part has a null @c buf with a @c len other than 0
 *         (nothing is sent);
 *         6 no free buffer (the pieces before it are sent, the rest not);
 *         9 no started service, or a null handle;
 *         10 the connection already held ::TALVORN_MAX_UNSENT_BYTES posted
 *         and not yet sent, a piece could not be posted (among them every
 *         send on a connection the host or the library has closed and not
 *         yet released), or the peer has ended its sending (@c WSAESHUTDOWN):
 *         the connection is closed, and ::TcpDisCntCallback is raised on this
 *         thread unless the host was told already.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_SendTcpData(SockCtxt* pSockCtxt, WSABUF* pFirst,
                                                 WSABUF* pSecond);
/**
 * Pauses a TCP connection's receiving: from the return of this call no
 * ::RecvDataCallBack is raised for it until IOCP_ResumeTcpRecv(), but for at
 * most one that a worker had already begun when the call was made (the
 * receive that completed just before the pause). Data the connection's one
 * outstanding receive takes meanwhile is kept and delivered first at the
 * resume; the rest waits in the system, whose receive window then slows the
 * peer down. Sending, closing and the disconnect callback work as before.
 * For pacing a connection by its own sends the library needs no call: see
 * ::TALVORN_UNSENT_HIGH_MARK. Pause when the pace depends on something else
 * (a proxy pacing one connection by another's backlog, a server that must
 * not read a client while it works on its request). A paused connection
 * with nothing to send is still closed after its idle time without data.
 * Pausing a paused connection changes nothing. May be called from any
 * thread, also from a callback.
 * @param pSockCtxt The connection's handle.
 * @return 0; 3 the handle is not an open connected TCP connection (null,
 *         released, closed by the host, a listener, an endpoint, a connect
 *         in progress); 9 no started service.
 * @since 1.1.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_PauseTcpRecv(SockCtxt* pSockCtxt);
/**
 * Resumes the receiving of a connection paused with IOCP_PauseTcpRecv(): what
 * arrived meanwhile is delivered in order, on a worker thread, as if there
 * had been no pause (flow control may still hold it back while its unsent
 * bytes are above ::TALVORN_UNSENT_HIGH_MARK). Resuming a connection that is
 * not paused changes nothing. May be called from any thread, also from a
 * callback.
 * @param pSockCtxt The connection's handle.
 * @return 0; 3 the handle is not an open connected TCP connection; 9 no
 *         started service.
 * @since 1.1.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_ResumeTcpRecv(SockCtxt* pSockCtxt);
/** @} */
/** @} */

/** @addtogroup udp
 * @{ */
/** @name UDP
 * @{ */

/**
 * Opens a bound UDP endpoint with receives posted; every datagram is
 * reported to ::RecvDataCallBack with its source.
 *
 * @param pszAddr     Dotted IPv4 address to bind to; null for every local
 *                    address. Read during the call only.
 * @param nPort       Port to bind to, 0 to 65535; 0 for one the system
 *                    chooses.
 * @param dwSockParam The endpoint's value.
 * @param ppSockCtxt  Out: the endpoint's handle, null when the open failed
 *                    (left as it was without a service). May be null.
 * @return 0; 2 the open failed or no started service: a malformed address,
 *         no free record, the socket, @c bind (mostly: the port is in use)
 *         or the association with the port failed, or the receives could not
 *         be posted (logged as a "PostUdpRecv" line).
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_OpenUdpListen(const char* pszAddr, int nPort,
                                                   TALVORN_DWORD dwSockParam,
                                                   SockCtxt** ppSockCtxt);
/**
 * Closes a UDP endpoint: its socket is closed, its outstanding receives fail,
 * and the handle is released once the last operation on it has completed.
 * @param pSockCtxt The endpoint's handle.
 * @return 0; 3 the handle is null or not an open UDP endpoint; 9 no started
 *         service.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_CloseUdpListen(SockCtxt* pSockCtxt);
/**
 * Sends one datagram from a UDP endpoint; the data is copied, so the host's
 * memory is free again when the call returns.
 *
 * @param pSockCtxt The endpoint's handle.
 * @param pToAddr   The destination; read during the call only.
 * @param pData     The datagram's bytes.
 * @param nDataLen  Their number, at most ::TALVORN_IO_SIZE.
 * @return 0 (the datagram is on its way; ::SendCompleteCallBack follows);
 *         3 the handle is not an open UDP endpoint; 6 no free buffer;
 *         9 no started service, or a null handle;
 *         10040 (@c WSAEMSGSIZE) longer than ::TALVORN_IO_SIZE;
 *         10014 (@c WSAEFAULT) no destination, or no data but a length;
 *         another Windows Sockets error: the system refused the datagram.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_SendUdpData(SockCtxt* pSockCtxt,
                                                 const struct sockaddr_in* pToAddr,
                                                 const char* pData, TALVORN_DWORD nDataLen);
/**
 * Sends one datagram from a buffer lent by IOCP_GetNetSendBuf(), without a
 * copy.
 *
 * @param pSockCtxt   The endpoint's handle.
 * @param pToAddr     The destination; read during the call only.
 * @param pNetSendBuf The descriptor filled by IOCP_GetNetSendBuf().
 * @param nDataLen    Bytes written at its @c pBuf, at most ::TALVORN_IO_SIZE.
 * @return 0; 3 the handle is not an open UDP endpoint, or the descriptor is
 *         null or holds no lent buffer; 9 no started service, or a null
 *         handle; 10040, 10014 or another Windows Sockets error as for
 *         IOCP_SendUdpData(). After 3 or 9 the buffer is still the host's
 *         (to send again or give back); after any other result it is the
 *         library's again and must not be touched.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_SendUdpDataEx(SockCtxt* pSockCtxt,
                                                   const struct sockaddr_in* pToAddr,
                                                   NetSendBuf* pNetSendBuf, TALVORN_DWORD nDataLen);
/**
 * Lends the host a send buffer of ::TALVORN_IO_SIZE bytes, to be written and
 * sent with IOCP_SendUdpDataEx() or given back with IOCP_FreeNetSendBuf().
 * @param pNetSendBuf Out: the descriptor to fill.
 * @return 0; 3 @p pNetSendBuf is null; 6 no free buffer; 9 no started
 *         service.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_GetNetSendBuf(NetSendBuf* pNetSendBuf);
/**
 * Gives a lent buffer back unsent. A null descriptor, one without a buffer
 * or a call without a service does nothing.
 * @param pNetSendBuf The descriptor filled by IOCP_GetNetSendBuf().
 * @return 0.
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_FreeNetSendBuf(NetSendBuf* pNetSendBuf);
/** @} */
/** @} */

/** @addtogroup limits
 * @{ */
/** @name Idle connections
 * @{ */

/**
 * Sets how long TCP connections of the kinds given may receive nothing
 * before the idle check closes them, or turns that off for them. The check
 * sweeps the connections every 6000 ms, so a connection is closed up to
 * 6000 ms after its time has passed (more on a loaded machine), with
 * ::TcpDisCntCallback on the idle-check thread, and counted in
 * ::TalvornCounters::qwTcpClosedIdle. While the library holds a connection's
 * receive back, a send the peer takes counts as activity too.
 *
 * May be called while the service runs, from any thread and from a
 * callback: the sweep reads the times at each visit of a connection, so a
 * new time applies at the next sweep to every connection of those kinds,
 * the open ones included. A connect of IOCP_OpenTcpConnAsync() in progress
 * is not idle; it has only its own time-out. The times belong to the
 * service: each IOCP_StartNetService() begins with
 * ::TALVORN_IDLE_TIMEOUT_DEFAULT for every kind, as it begins with no
 * callbacks, so a host sets them again after each start.
 *
 * A host that turns the check off takes on what it was for: a peer that
 * vanished without a reset (its machine lost, a cable pulled) leaves a
 * connection that never ends. It keeps its own heartbeat (a message of its
 * protocol at a pace it chooses, and a close of connections it has not
 * heard from in time), or sets TCP keep-alives on the sockets it adopts.
 *
 * @param dwConnKinds One or more of ::TALVORN_CONN_ACCEPTED,
 *                    ::TALVORN_CONN_OUTGOING and ::TALVORN_CONN_ADOPTED
 *                    (::TALVORN_CONN_ALL for all).
 * @param dwTimeoutMs The idle time in milliseconds,
 *                    ::TALVORN_IDLE_TIMEOUT_MIN to
 *                    ::TALVORN_IDLE_TIMEOUT_MAX, or ::TALVORN_IDLE_NEVER (0)
 *                    to never close those connections for their silence.
 * @return 0; 3 @p dwConnKinds is 0 or holds a bit of no kind, or
 *         @p dwTimeoutMs is out of range (nothing is changed); 9 no started
 *         service.
 * @since 1.1.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_SetIdleTimeout(TALVORN_DWORD dwConnKinds,
                                                    TALVORN_DWORD dwTimeoutMs);
/** @} */
/** @} */

/** @addtogroup service
 * @{ */
/** @name Every kind of handle
 * @{ */

/**
 * Reads the local address and port of a handle: a TCP listener, a TCP
 * connection (accepted, opened with IOCP_OpenTcpConn() or
 * IOCP_OpenTcpConnAsync() once connected, adopted with IOCP_BindTcpConn()) or
 * a UDP endpoint. A listener or endpoint opened on port 0 shows the port the
 * system chose, one opened on every address (a null address) 0.0.0.0; an
 * outgoing connection shows the address and port the system gave it. The
 * address is the one the open found, kept by the library: a connection
 * closed but not yet released still tells it. Never calls the host; may be
 * called from any thread, also from a callback.
 * @param pSockCtxt  The handle.
 * @param pLocalAddr Out: family @c AF_INET, the address and the port in
 *                   network byte order, as the system gives them.
 * @return 0; 3 the handle is null, not a handle of the running service,
 *         released (an endpoint from its close on), a connect still in
 *         progress, its address is IPv6 (IOCP_GetLocalAddr6() reads it), or
 *         @p pLocalAddr is null; 9 no started service.
 * @since 1.1.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_GetLocalAddr(SockCtxt* pSockCtxt,
                                                  struct sockaddr_in* pLocalAddr);
/** @} */
/** @} */

/** @addtogroup addresses
 * @{ */
/** @name Opens and sends of either family
 * @{ */

/**
 * Opens a TCP listener on an address of either family: IOCP_OpenTcpListen()
 * with the address as IOCP_ParseAddr() reads it. On an IPv6 address the
 * socket is IPv6; on @c "::" or a null address it takes IPv4 connections as
 * well (the system's @c IPV6_V6ONLY turned off), and where the system has no
 * IPv6 at all a null address listens on every IPv4 address instead.
 * Accepted connections are raised through ::TcpConnCallback6 if one is
 * registered, else through ::TcpConnCallback (see there for an IPv6 peer).
 * @param pszAddr      An IPv4 or IPv6 address as text; null for every local
 *                     address of both families. Read during the call only.
 * @param nPort        As for IOCP_OpenTcpListen().
 * @param nAcceptCount As for IOCP_OpenTcpListen().
 * @param dwSockParam  As for IOCP_OpenTcpListen().
 * @param ppSockCtxt   As for IOCP_OpenTcpListen().
 * @return 0; 2 the open failed or no started service, as for
 *         IOCP_OpenTcpListen(): also a malformed address, refused before any
 *         socket is made (IOCP_GetLastNetError() tells @c WSAEINVAL, 10022).
 * @since 1.2.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_OpenTcpListen6(const char* pszAddr, int nPort,
                                                    int nAcceptCount, TALVORN_DWORD dwSockParam,
                                                    SockCtxt** ppSockCtxt);
/**
 * IOCP_OpenTcpConn() to a peer of either family: blocks until connected or
 * failed; never call it from a callback.
 * @param pszAddr     The peer's IPv4 or IPv6 address as text (not null).
 * @param nPort       The peer's port, 1 to 65535.
 * @param dwSockParam The connection's value.
 * @param ppSockCtxt  Out: the connection's handle, null when the open failed.
 *                    May be null.
 * @return 0; 2 the open failed or no started service, as for
 *         IOCP_OpenTcpConn(): also a malformed address, refused before any
 *         socket is made.
 * @since 1.2.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_OpenTcpConn6(const char* pszAddr, int nPort,
                                                  TALVORN_DWORD dwSockParam, SockCtxt** ppSockCtxt);
/**
 * IOCP_OpenTcpConnAsync() to a peer of either family: returns at once, and
 * ::TcpConnectResultCallback tells the outcome exactly once.
 * @param pszAddr     The peer's IPv4 or IPv6 address as text (not null).
 * @param nPort       The peer's port, 1 to 65535.
 * @param dwSockParam The connection's value.
 * @param dwTimeoutMs As for IOCP_OpenTcpConnAsync().
 * @param ppSockCtxt  Out: the connection's handle, null when nothing was
 *                    started. May be null.
 * @return 0 the connect was started (the callback will come); 2 nothing was
 *         started and no callback will come, as for IOCP_OpenTcpConnAsync():
 *         also a malformed address, refused before any socket is made.
 * @since 1.2.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_OpenTcpConnAsync6(const char* pszAddr, int nPort,
                                                       TALVORN_DWORD dwSockParam,
                                                       TALVORN_DWORD dwTimeoutMs,
                                                       SockCtxt** ppSockCtxt);
/**
 * Opens a UDP endpoint on an address of either family, with its receives
 * posted: IOCP_OpenUdpListen() with the address as IOCP_ParseAddr() reads
 * it. On @c "::" or a null address the endpoint takes IPv4 datagrams as
 * well, where the system allows it. Datagrams are raised through
 * ::RecvDataCallBack6 if one is registered, else through ::RecvDataCallBack.
 * @param pszAddr     An IPv4 or IPv6 address as text; null for every local
 *                    address of both families.
 * @param nPort       As for IOCP_OpenUdpListen().
 * @param dwSockParam As for IOCP_OpenUdpListen().
 * @param ppSockCtxt  As for IOCP_OpenUdpListen().
 * @return 0; 2 the open failed or no started service, as for
 *         IOCP_OpenUdpListen(): also a malformed address, refused before any
 *         socket is made.
 * @since 1.2.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_OpenUdpListen6(const char* pszAddr, int nPort,
                                                    TALVORN_DWORD dwSockParam,
                                                    SockCtxt** ppSockCtxt);
/**
 * IOCP_SendUdpData() to a ::TalvornAddr destination. An IPv4 destination
 * may be sent from an IPv4 endpoint or a dual-stack IPv6 one; an IPv6
 * destination needs an IPv6 endpoint.
 * @param pSockCtxt The endpoint's handle.
 * @param pToAddr   The destination; read during the call only.
 * @param pData     The datagram's bytes.
 * @param nDataLen  Their number, at most ::TALVORN_IO_SIZE.
 * @return 0 (the datagram is on its way); 3 the handle is not an open UDP
 *         endpoint; 6 no free buffer; 9 no started service, or a null
 *         handle; 10040 (@c WSAEMSGSIZE) longer than ::TALVORN_IO_SIZE;
 *         10014 (@c WSAEFAULT) no destination, or no data but a length;
 *         10047 (@c WSAEAFNOSUPPORT) an IPv6 destination from an IPv4
 *         endpoint, or a record of no family; another Windows Sockets
 *         error: the system refused the datagram.
 * @since 1.2.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_SendUdpData6(SockCtxt* pSockCtxt, const TalvornAddr* pToAddr,
                                                  const char* pData, TALVORN_DWORD nDataLen);
/**
 * IOCP_SendUdpDataEx() to a ::TalvornAddr destination: a datagram from a
 * lent buffer, without a copy.
 * @param pSockCtxt   The endpoint's handle.
 * @param pToAddr     The destination; read during the call only.
 * @param pNetSendBuf The descriptor filled by IOCP_GetNetSendBuf().
 * @param nDataLen    Bytes written at its @c pBuf, at most ::TALVORN_IO_SIZE.
 * @return 0; 3 the handle is not an open UDP endpoint, or the descriptor is
 *         null or holds no lent buffer; 9 no started service, or a null
 *         handle; 10040, 10014, 10047 or another Windows Sockets error as
 *         for IOCP_SendUdpData6(). After 3 or 9 the buffer is still the
 *         host's; after any other result it is the library's again.
 * @since 1.2.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_SendUdpDataEx6(SockCtxt* pSockCtxt, const TalvornAddr* pToAddr,
                                                    NetSendBuf* pNetSendBuf,
                                                    TALVORN_DWORD nDataLen);
/** @} */

/** @name Addresses of handles, and as text
 * @{ */

/**
 * Reads the local address of a handle as a ::TalvornAddr: what
 * IOCP_GetLocalAddr() tells, for handles of either family.
 * @param pSockCtxt  The handle.
 * @param pLocalAddr Out: the address.
 * @return 0; 3 the handle is null, not a handle of the running service,
 *         released (an endpoint from its close on), a connect still in
 *         progress, or @p pLocalAddr is null; 9 no started service.
 * @since 1.2.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_GetLocalAddr6(SockCtxt* pSockCtxt, TalvornAddr* pLocalAddr);
/**
 * Reads the peer's address of a TCP connection (accepted, opened, connected
 * or adopted, of either family) as a ::TalvornAddr. Never calls the host;
 * may be called from any thread, also from a callback.
 * @param pSockCtxt The connection's handle.
 * @param pPeerAddr Out: the address.
 * @return 0; 3 the handle is null, not a handle of the running service,
 *         released, a listener or UDP endpoint, a connect still in progress,
 *         or @p pPeerAddr is null; 9 no started service.
 * @since 1.2.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_GetPeerAddr6(SockCtxt* pSockCtxt, TalvornAddr* pPeerAddr);
/**
 * Reads an address written as text into a ::TalvornAddr: an IPv4 address in
 * four decimal parts (@c "127.0.0.1"), or an IPv6 address in any of its
 * text forms (@c "::1", @c "fe80::1", @c "::ffff:127.0.0.1"), with a
 * numeric scope after @c "%" only on a link-local address
 * (@c "fe80::1%2"). Names are not looked up. Needs no service.
 * @param pszText The text; null or empty is refused.
 * @param nPort   The port to put in the record, 0 to 65535.
 * @param pAddr   Out: the record; all zero when the text was refused.
 * @return 0; 3 @p pAddr is null; 2 the text is not an address (a stray
 *         character, a part out of range, too many or too few parts, a
 *         scope where there is none) or the port is out of range.
 * @since 1.2.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_ParseAddr(const char* pszText, int nPort, TalvornAddr* pAddr);
/**
 * Writes a ::TalvornAddr as text: @c "127.0.0.1" or @c "::1" (the short
 * form of RFC 5952, the scope after @c "%"), or with the port,
 * @c "127.0.0.1:7000" or @c "[::1]:7000". Needs no service.
 * @param pAddr     The record.
 * @param bWithPort 0: the address alone; not 0: with its port.
 * @param pszText   Out: the text with its terminating null; may be null
 *                  when @p cbText is 0 (to ask for the size).
 * @param cbText    Bytes at @p pszText (::TALVORN_ADDR_TEXT_SIZE is room
 *                  for every address).
 * @param pcbNeeded Out: the bytes the text needs with its terminating null,
 *                  also when it does not fit. May be null.
 * @return 0; 11 (::TALVORN_BUFFER_TOO_SMALL) the text does not fit: nothing
 *         of it is written, @p pszText gets an empty string if @p cbText is
 *         at least 1; 3 @p pAddr is null or of no family, or @p pszText is
 *         null and @p cbText is not 0.
 * @since 1.2.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_FormatAddr(const TalvornAddr* pAddr, int bWithPort,
                                                char* pszText, TALVORN_DWORD cbText,
                                                TALVORN_DWORD* pcbNeeded);
/** @} */
/** @} */

/** @addtogroup counters
 * @{ */
/** @name Counters
 * @{ */

/**
 * Fills the host's ::TalvornCounters with the service's counts: connections
 * opened and closed by cause, bytes and datagrams moved, bytes waiting to be
 * sent and the pools' records. Cheap enough to call every second; it never
 * calls the host and may be called from any thread, also from a callback.
 *
 * @param pCounters The host's record, its @c cbSize set to
 *        <tt>sizeof(TalvornCounters)</tt>. The fields of this version are
 *        written; @c cbSize and any bytes past this version's fields (a host
 *        built against a later header) are left as they are, so such a host
 *        zeroes its record first, or asks IOCP_GetVersion(), to tell which
 *        fields it got.
 * @return 0; 3 @p pCounters is null or its @c cbSize is below
 *         ::TALVORN_COUNTERS_SIZE_V1 (nothing written); 9 no started service
 *         (nothing written: the counts of a stopped service are gone, and a
 *         record of zeros would look like a service that serves nothing).
 * @since 1.1.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_GetNetCounters(TalvornCounters* pCounters);
/** @} */
/** @} */

/** @addtogroup service
 * @{ */
/** @name Version at run time
 * @{ */

/**
 * Tells the version of the library the host runs with, to compare with the
 * ::TALVORN_VERSION_NUMBER of the header it was built against (the major
 * version must be the same). Needs no service.
 * @param pdwVersion Out: (major << 16) | (minor << 8) | patch.
 * @return 0; 3 @p pdwVersion is null.
 * @since 1.1.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_GetVersion(TALVORN_DWORD* pdwVersion);
/** @} */
/** @} */

/** @addtogroup statuses
 * @{ */
/** @name Why a call failed
 * A status says what failed; the thread's last error says why. Every
 * export that returns a status other than 0 (every one but
 * IOCP_GetLastNetError(), IOCP_GetStatusText() and IOCP_GetNetErrorText(),
 * which never fail that way and touch nothing) leaves the cause as the
 * calling thread's last error; a call that succeeds leaves it as it was, as
 * Windows Sockets leaves its own. So a host reads it right after the call
 * that failed, on the same thread:
 * @code
 * if (IOCP_OpenTcpListen("127.0.0.1", 7000, 64, 0, &pListener) != 0) {
 *     char szWhy[128];
 *     IOCP_GetNetErrorText(IOCP_GetLastNetError(), szWhy, sizeof(szWhy), NULL);
 *     fprintf(stderr, "no listener: %s\n", szWhy); // "WSAEADDRINUSE: ..."
 * }
 * @endcode
 * @{ */

/**
 * Tells why the calling thread's last failed call of the library failed:
 * the Windows Sockets error of the system call that failed, or, where the
 * library refused the call itself, the number that stands for the reason:
 *  - @c WSAEINVAL (10022): an argument the library refused (a malformed
 *    address, a port out of range or 0 for a connect, an accept count
 *    outside 1 to 1024, a block size above 65536, an idle time out of its
 *    range, an empty log folder, a socket adopted already);
 *  - @c WSAEFAULT (10014): a null out pointer, record or buffer;
 *  - @c WSAENOTSOCK (10038): a handle that is not one of the running
 *    service, of the wrong kind or not in the state the call needs
 *    (statuses 1 and 3);
 *  - @c WSANOTINITIALISED (10093): no started service (status 9, and 2 of
 *    the opens);
 *  - @c WSAENOBUFS (10055): no free record or buffer, the limit of unsent
 *    bytes (statuses 4, 6, 7 and 10 where the system reported nothing);
 *  - @c WSAEALREADY (10037): a service exists already (8);
 *  - @c WSAEINPROGRESS (10036): IOCP_StartNetService() or
 *    IOCP_StopNetService() called from inside a callback;
 *  - @c WSAEPROTOTYPE (10041): IOCP_BindTcpConn() of a socket that is not
 *    TCP; @c WSAESHUTDOWN (10058): a send after the peer ended;
 *    @c WSAENAMETOOLONG (10063): a log folder longer than
 *    ::TALVORN_LOG_DIR_MAX.
 *
 * The system's errors include @c WSAEADDRINUSE (10048, the port is in use),
 * @c WSAEADDRNOTAVAIL (10049, not an address of this machine),
 * @c WSAECONNREFUSED (10061, nothing listens at the peer's port),
 * @c WSAETIMEDOUT, @c WSAENETUNREACH, @c WSAENOTCONN (an unconnected socket
 * given to IOCP_BindTcpConn()), and, for a step that is not a socket call
 * (the association with the completion port, a thread), the Windows error
 * it set. A UDP send that returns a Windows Sockets error as its status
 * leaves that same number.
 *
 * Per thread: a call on another thread, or inside a callback on another
 * thread, does not change it. Calls made inside a callback that runs on
 * this thread during a call (a disconnect raised inside
 * IOCP_SendTcpData()) count as calls of their own; the outer call, when it
 * fails, sets its own cause last.
 * @return The error; 0 when no call of this thread has failed yet.
 * @since 1.1.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_GetLastNetError(void);
/**
 * Writes a short English text for a status code into the host's buffer, as
 * it stands in this header (a status of 10000 and more is a Windows Sockets
 * error, which a UDP send returns as its status: its text is the one of
 * IOCP_GetNetErrorText()). An unknown status gets "unknown status N".
 * The text is ASCII and at most 127 bytes with its terminating null.
 * Needs no service; any thread.
 * @param nStatus   The status.
 * @param pszText   Out: the text with its terminating null; may be null
 *                  when @p cbText is 0 (to ask for the size).
 * @param cbText    Bytes at @p pszText.
 * @param pcbNeeded Out: the bytes the text needs with its terminating null,
 *                  also when it does not fit. May be null.
 * @return 0; 11 (::TALVORN_BUFFER_TOO_SMALL) the text does not fit: nothing
 *         of it is written, @p pszText gets an empty string if @p cbText is
 *         at least 1, and nothing is ever written past @p cbText bytes;
 *         3 @p pszText is null and @p cbText is not 0.
 * @since 1.1.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_GetStatusText(int nStatus, char* pszText, TALVORN_DWORD cbText,
                                                   TALVORN_DWORD* pcbNeeded);
/**
 * Writes a short English text for a Windows Sockets error (as
 * IOCP_GetLastNetError() or ::TcpConnectResultCallback gives it) into the
 * host's buffer: its name and what it means, "WSAEADDRINUSE: the address and
 * port are in use". 0 is "no error"; a number the library does not know gets
 * "Windows error N". Bounded and with the results of IOCP_GetStatusText().
 * @param nError    The error.
 * @param pszText   Out: the text; may be null when @p cbText is 0.
 * @param cbText    Bytes at @p pszText.
 * @param pcbNeeded Out: the bytes the text needs with its terminating null.
 *                  May be null.
 * @return 0; 11 the text does not fit (nothing of it written); 3 @p pszText
 *         is null and @p cbText is not 0.
 * @since 1.1.0
 */
TALVORN_EXPORT int TALVORN_CALL IOCP_GetNetErrorText(int nError, char* pszText,
                                                     TALVORN_DWORD cbText,
                                                     TALVORN_DWORD* pcbNeeded);
/** @} */
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* !RC_INVOKED */

#endif /* TALVORN_H */
