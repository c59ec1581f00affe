// SPDX-License-Identifier: MIT
// SockCtxt: the socket context. Its address is the handle the host holds for
// a TCP listener, a TCP connection or a UDP endpoint. Records live in the
// SockCtxtPool's blocks from the service start to its stop, so a handle's
// memory stays valid after the context has gone back to the pool.
#pragma once

#include "platform/platform.h"
#include "pool/SockAddrAny.h"

#define SOCKTYPE_TCP 1
#define SOCKTYPE_UDP 2

#define SOCKSTATUS_IDLE 0
#define SOCKSTATUS_LISTEN 1
#define SOCKSTATUS_CONNECTED 2
#define SOCKSTATUS_CLOSED 3
// An outgoing connection whose connect is still outstanding
// (IOCP_OpenTcpConnAsync): in m_pConnList, but neither sending nor receiving.
#define SOCKSTATUS_CONNECTING 4

// How a TCP connection came to be (byConnKind): its idle time is the one
// set for that kind (IOCP_SetIdleTimeout).
#define CONN_KIND_NONE 0  // a listener, an endpoint, a record not in use
#define CONN_KIND_ACCEPTED 1
#define CONN_KIND_OUTGOING 2  // IOCP_OpenTcpConn, IOCP_OpenTcpConnAsync
#define CONN_KIND_ADOPTED 3   // IOCP_BindTcpConn

// Why a connect in progress was ended by the library (byConnectEnd).
#define CONNECT_END_NONE 0
#define CONNECT_END_CLOSED 1   // IOCP_CloseTcpConn during the connect
#define CONNECT_END_TIMEOUT 2  // the connect's time-out passed

#define UDP_GATE_OPEN 0x40000000L

struct NetIoBuf;

#define CALLBACKS_COUNT 0x00FFFFFFL
#define CALLBACKS_PENDING 0x20000000L
#define CALLBACKS_TOLD 0x40000000L

struct SockCtxt {
    SOCKET hSocket;
    BYTE bySockType;
    BYTE bUsing;            // 1 from a successful open until release (under csLock)
    BYTE bDisconnNotified;  // 1 once the disconnect callback ran for this use
    BYTE byStatus;
    // Either family; an IPv4-mapped address of a dual-stack socket is kept as
    // the IPv4 address it is (UnmapSockName), so the IPv4 callbacks are
    // handed a sockaddr_in for every IPv4 peer.
    SockAddrAny localAddr;
    SockAddrAny remoteAddr;
    volatile LONG lIoCount;  // outstanding operations plus host references; interlocked only
    DWORD dwLastRecvTick;
    CRITICAL_SECTION csLock;
    DWORD dwSockParam;
    SockCtxt* pNext;  // list link toward the older neighbour
    SockCtxt* pPrev;  // list link toward the newer neighbour; free-list link while pooled

    // Counts the uses of this record: raised at every release, so that work
    // that belongs to one use (a completion's teardown) can tell whether the
    // record has since been released and handed out again.
    volatile LONG lUseSerial;
    // TCP sends outstanding on this use (interlocked): lets a send that
    // completed short re-post its remainder only when no later piece is in
    // flight, so the byte order of the connection is kept.
    volatile LONG lSendCount;
    // Bytes of this use's TCP pieces posted and not yet completed (each
    // piece's length from its post to its completion, interlocked): what
    // IOCP_GetConnSendBytes reports, so a host can hold back from a slow peer.
    volatile LONG lSendBytes;
    // Accepts a listener could not keep posted (no buffer, no accept socket
    // when descriptors ran out, a refused post); under csLock. Every later
    // post of accepts, and the idle-check thread's sweep, posts them again,
    // so a listener recovers once resources free up.
    LONG lAcceptDeficit;
    // References the host took with IOCP_AddConnReg and has not dropped;
    // under csLock. Counted apart from lIoCount so that a DelConnReg without
    // its AddConnReg is refused instead of taking an operation's count.
    LONG lHostRefs;
    // 1 while the connect callback of an accepted connection runs (and its
    // first receive is posted); under csLock once published. Holds the
    // release off like an operation, without being one.
    BYTE bInConnCallback;
    // The posting gate of a UDP endpoint (interlocked): UDP_GATE_OPEN from a
    // successful open until the close, plus the posts inside it now. Datagram
    // sends and receive posts enter it instead of taking csLock, so the
    // workers of a busy endpoint do not queue on one lock across their system
    // calls; the close shuts it and waits for the posts inside before it
    // closes the socket, so none of them meets a closed (or reused) socket.
    volatile LONG lUdpGate;
    // A connect in progress (SOCKSTATUS_CONNECTING), under csLock: when it
    // was posted, its time-out in ms (0: the system's own), and why the
    // library closed its socket, if it did (CONNECT_END_...), which decides
    // the error the host is given when the aborted connect completes.
    DWORD dwConnectStart;
    DWORD dwConnectTimeout;
    BYTE byConnectEnd;
    // The receive's flow (TCP connections). A connection has at most one
    // receive outstanding; after each receive callback the library posts the
    // next one unless the host paused the connection or its unsent bytes
    // (lSendBytes) reached TALVORN_UNSENT_HIGH_MARK.
    // bRecvPaused: 1 from IOCP_PauseTcpRecv to IOCP_ResumeTcpRecv; under
    // csLock.
    BYTE bRecvPaused;
    // 1 while no receive is outstanding or being handled because the library
    // holds it back (flow control or a pause); whoever clears it posts the
    // receive. Written under csLock and with a full barrier, read by send
    // completions without the lock after they took their bytes off
    // lSendBytes: the holder sets it before it looks at lSendBytes again, so
    // either the holder sees the drained count or the completion sees the
    // hold, and no connection stays held with nothing left to send.
    volatile LONG lRecvHeld;
    // A receive that completed with data while the connection was paused:
    // kept undelivered (its buffer out of the pool, its length in dwBytes)
    // until the resume gives it to a worker again; under csLock. Freed by the
    // release if the connection ends first.
    NetIoBuf* pHeldRecv;
    // The callbacks of a TCP connection's use (interlocked): the data and
    // send-complete callbacks running now (CALLBACKS_COUNT), CALLBACKS_TOLD
    // once the disconnect callback is due, and CALLBACKS_PENDING while it
    // waits for those running to return. No data or send-complete callback
    // starts once it is due, and the disconnect callback starts only when
    // none runs: the one that leaves last raises it. A host frees its state
    // in the disconnect callback.
    volatile LONG lCallbacks;
    // 1 once the peer ended its sending (a zero-byte receive) while sends of
    // this use were still outstanding: they go out first and the last of
    // them closes the socket; later sends are refused. Written under csLock,
    // read by send completions without it.
    volatile LONG lPeerEnded;
    // 1 while the record waits in its pool: ContextLife's check that a record
    // is handed out once and given back once. Kept by Reset.
    BYTE bPooled;
    // CONN_KIND_...: set by the open of a TCP connection before it is
    // published, read by the idle check.
    BYTE byConnKind;
    // AF_INET or AF_INET6: the family of hSocket, set by every open. The
    // accepts of a listener and the datagrams of an endpoint take it.
    BYTE bySockFamily;

    SockCtxt();
    ~SockCtxt();
    SockCtxt(const SockCtxt&) = delete;
    SockCtxt& operator=(const SockCtxt&) = delete;

    // Back to the initial values before reuse; keeps lIoCount, dwSockParam,
    // csLock and lUseSerial.
    void Reset();
};
