// SPDX-License-Identifier: MIT
// TcpClosing: how a TCP connection ends. Whatever ends it (the peer's close
// or reset, a failed operation, the host's close, a minute of silence), the
// host hears of it once (bDisconnNotified) through the disconnect callback,
// which waits for the connection's data and send-complete callbacks running
// and after which none starts (the callback gate, SockCtxt::lCallbacks); the
// socket is closed once; and the context goes back to its pool through
// ContextLife once nothing holds it.
//
// Also the idle check's sweep of the connection list: silent connections
// are closed, and connects past their time-out are ended. How long a
// connection may be silent is set per kind of connection (accepted,
// outgoing, adopted; 0 turns the rule off for that kind): the host may
// change it while the service runs, and the sweep reads it at each visit.
#pragma once

#include <vector>

#include "include/talvorn.h"
#include "platform/platform.h"
#include "pool/NetIoBuf.h"
#include "pool/SockCtxt.h"
#include "service/ServiceParts.h"

// The idle time of every kind of connection at each start.
#define IDLE_TIMEOUT TALVORN_IDLE_TIMEOUT_DEFAULT

class TcpClosing {
  public:
    explicit TcpClosing(const ServiceParts& parts);
    virtual ~TcpClosing();
    TcpClosing(const TcpClosing&) = delete;
    TcpClosing& operator=(const TcpClosing&) = delete;

    // Each acts only on the use of the context identified by lSerial (its
    // lUseSerial when the caller knew it alive), so late work of an earlier
    // use never touches a context handed out again. None may be called with
    // the context's csLock held.

    // Raises the disconnect callback, once per use: now, or, while data or
    // send-complete callbacks of the connection run, when the last returns.
    void NotifyDisconnect(SockCtxt* pSockCtxt, LONG lSerial);
    // Closes the socket, if still open (the peer or a failure ended it), and
    // releases the context once nothing holds it.
    void CloseSockCtxt(SockCtxt* pSockCtxt, LONG lSerial);
    // Both in a row: the host is told while the socket is still open.
    void CloseConnection(SockCtxt* pSockCtxt, LONG lSerial);
    // The peer's end (a zero-byte receive): the host is told; the socket
    // closes now, or, with sends of the host still outstanding, once the
    // last of them has completed.
    void EndOfStream(SockCtxt* pSockCtxt, LONG lSerial);
    // A TCP receive or send of use lSerial that failed (its count is still
    // held): the host is told, the count dropped, the socket closed.
    void OperationFailed(SockCtxt* pSockCtxt, LONG lSerial);

    // The callback gate of a connection's data and send-complete callbacks:
    // Enter is false once the disconnect callback is due (the callback is
    // not raised); Leave raises a disconnect callback that waited.
    bool EnterCallback(SockCtxt* pSockCtxt);
    void LeaveCallback(SockCtxt* pSockCtxt);

    // For a frame that a thread ended inside a connection's callback unwinds
    // (see service/ThreadEnd.h); neither calls the host.
    // Leaves the gate for a data or send-complete callback that ended its
    // thread: a disconnect callback that waited for it is not raised here,
    // and the connection counts as untold again.
    void LeaveEndedCallback(SockCtxt* pSockCtxt);
    // Closes the connection of use lSerial (counted as closed by the host)
    // and, unless the host has been told of its end, hands that to a worker
    // as an empty receive, which raises the disconnect callback.
    void HandOffEnd(SockCtxt* pSockCtxt, LONG lSerial);

    // With csLock held: hands a kept receive (or an empty one) to a worker as
    // a completion of dwIoSize bytes, held as the receive it stands for.
    // False when the port refused it (it is closing).
    bool RedeliverLocked(SockCtxt* pSockCtxt, NetIoBuf* pNetIoBuf, DWORD dwIoSize);

    // IOCP_CloseTcpConn.
    int CloseTcpConn(SockCtxt* pSockCtxt);

    // The idle check's sweep of the connection list: connections silent for
    // more than IDLE_TIMEOUT are closed and their hosts told (after the
    // list's lock is left), and connects past their time-out are ended.
    void SweepIdleConns();
    // The connects alone (between the sweeps, while timed connects run).
    void SweepConnects();

    // IOCP_SetIdleTimeout: dwMs (0: never) for each kind whose TALVORN_CONN_
    // bit is in dwKinds; 3 for bits of no kind or a time out of range.
    int SetIdleTimeout(DWORD dwKinds, DWORD dwMs);
    // The idle time of a connection of the kind given (CONN_KIND_...).
    DWORD IdleTimeoutOf(BYTE byConnKind) const;

  private:
    friend class NetServiceTestAccess;

    // With csLock held, after the host closed the socket: a connection held
    // back has no receive that could fail and tell the host, so an empty one
    // is handed to a worker instead. False when that could not be done (the
    // caller tells the host itself).
    bool EndHeldRecvLocked(SockCtxt* pSockCtxt);
    // With csLock held: an empty receive (the kept one, else a new buffer) to
    // a worker, which ends the connection as after the peer's close. False
    // when that could not be done.
    bool PostEndLocked(SockCtxt* pSockCtxt);
    // Sweep visitors of the connection list (pContext: this).
    static void CheckIdleConn(void* pContext, SockCtxt* pSockCtxt);
    static void CheckConnect(void* pContext, SockCtxt* pSockCtxt);
    // With csLock held: a connect past its time-out has its socket closed,
    // which makes it complete (aborted) on a worker.
    static void EndConnectIfLate(SockCtxt* pSockCtxt);
    // The host is told of one connection the sweep closed; then the sweep's
    // hold is dropped and the context released if nothing else holds it.
    void FinishIdleConn(SockCtxt* pSockCtxt, LONG lSerial);

    ServiceParts m_parts;
    // Idle connections a sweep closed, whose host has yet to be told; under
    // m_csIdleBatch, a leaf lock.
    struct IdleConn {
        SockCtxt* pSockCtxt;
        LONG lSerial;
    };
    // Takes one connection off the batch; false when it is empty.
    bool PopIdle(IdleConn* pIdle);
    std::vector<IdleConn> m_idleBatch;
    CRITICAL_SECTION m_csIdleBatch;
    // The idle time of each kind (CONN_KIND_ACCEPTED to _ADOPTED, less 1);
    // written by host threads and read by the sweep without a lock, each
    // one word on its own.
    DWORD m_dwIdleMs[3];
};
