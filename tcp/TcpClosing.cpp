// SPDX-License-Identifier: MIT
#include "tcp/TcpClosing.h"

#include "include/talvorn.h"

#include <exception>

#include "pool/AtomicField.h"
#include "pool/AutoLock.h"
#include "pool/CtxtLock.h"
#include "pool/NetIoBufPool.h"
#include "pool/SockCtxtList.h"
#include "service/ContextLife.h"
#include "service/HostCallbacks.h"
#include "service/NetCounters.h"
#include "service/NetError.h"
#include "service/ThreadEnd.h"

namespace {

// Marks the disconnect callback due (CALLBACKS_TOLD); true when no data or
// send-complete callback of the connection runs, so that it may be raised
// now, else it is left to the last of them (CALLBACKS_PENDING).
bool ClaimDisconnect(SockCtxt* pSockCtxt) {
    LONG lOld = __atomic_load_n(&pSockCtxt->lCallbacks, __ATOMIC_RELAXED);
    for (;;) {
        const bool bNow = (lOld & CALLBACKS_COUNT) == 0;
        const LONG lNew = lOld | CALLBACKS_TOLD | (bNow ? 0 : CALLBACKS_PENDING);
        const LONG lSeen = InterlockedCompareExchange(&pSockCtxt->lCallbacks, lNew, lOld);
        if (lSeen == lOld) return bNow;
        lOld = lSeen;
    }
}

}  // namespace

TcpClosing::TcpClosing(const ServiceParts& parts) : m_parts(parts) {
    InitializeCriticalSection(&m_csIdleBatch);
    for (DWORD& dwMs : m_dwIdleMs) dwMs = IDLE_TIMEOUT;
}

TcpClosing::~TcpClosing() { DeleteCriticalSection(&m_csIdleBatch); }

void TcpClosing::NotifyDisconnect(SockCtxt* pSockCtxt, LONG lSerial) {
    DWORD dwSockParam = 0;
    {
        CtxtLock lock(pSockCtxt);
        if (pSockCtxt->lUseSerial != lSerial || pSockCtxt->bDisconnNotified != 0) return;
        pSockCtxt->bDisconnNotified = 1;
        dwSockParam = pSockCtxt->dwSockParam;
        // Held while the host runs, so that no release (the last failing
        // operation on a worker, a dropped reference) can hand the context
        // out again under the callback: the handle the host is given stands
        // for the connection that ended until the callback returns. Every
        // caller runs CloseSockCtxt next (or, for a peer's end with sends
        // still going out, the last of them does), which makes the release
        // this hold may have held off; a callback left pending is raised,
        // and the hold dropped, by the callback that returns last.
        ContextLife::Hold(pSockCtxt);
        if (!ClaimDisconnect(pSockCtxt)) return;
    }
    // The host is called with no lock of the context held. Should it end
    // the thread in there, its caller's next step is taken on the way out
    // (each caller closes the socket next), and this hold goes.
    ScopeExit ended([&] {
        ContextLife::Drop(pSockCtxt);
        CloseSockCtxt(pSockCtxt, lSerial);
    });
    m_parts.pCallbacks->RaiseTcpDisCnt(pSockCtxt, dwSockParam);
    ended.Dismiss();
    ContextLife::Drop(pSockCtxt);
}

bool TcpClosing::EnterCallback(SockCtxt* pSockCtxt) {
    const LONG lOld = InterlockedIncrement(&pSockCtxt->lCallbacks) - 1;
    if ((lOld & CALLBACKS_TOLD) == 0) return true;
    LeaveCallback(pSockCtxt);  // which may be the one to raise a pending end
    return false;
}

void TcpClosing::LeaveCallback(SockCtxt* pSockCtxt) {
    const LONG lNow = InterlockedDecrement(&pSockCtxt->lCallbacks);
    if (lNow != (CALLBACKS_TOLD | CALLBACKS_PENDING)) return;
    // The last one out raises the disconnect that waited for it, once: the
    // one whose exchange clears the pending mark.
    if (InterlockedCompareExchange(&pSockCtxt->lCallbacks, CALLBACKS_TOLD, lNow) != lNow) return;
    // The hold NotifyDisconnect took keeps this use until here, also when
    // the callback ends the thread.
    const LONG lSerial = LoadRelaxed(pSockCtxt->lUseSerial);
    ScopeExit release([&] { m_parts.pLife->DropAndRelease(pSockCtxt, lSerial); });
    m_parts.pCallbacks->RaiseTcpDisCnt(pSockCtxt, LoadRelaxed(pSockCtxt->dwSockParam));
}

void TcpClosing::LeaveEndedCallback(SockCtxt* pSockCtxt) {
    CtxtLock lock(pSockCtxt);  // no NotifyDisconnect in between
    const LONG lNow = InterlockedDecrement(&pSockCtxt->lCallbacks);
    if (lNow != (CALLBACKS_TOLD | CALLBACKS_PENDING)) return;
    if (InterlockedCompareExchange(&pSockCtxt->lCallbacks, 0, lNow) != lNow) return;
    // The disconnect that waited for this callback was never raised: the
    // connection is untold again, as before NotifyDisconnect, whose hold
    // goes (the caller's own still keeps the context). HandOffEnd then gives
    // the telling to a worker.
    pSockCtxt->bDisconnNotified = 0;
    ContextLife::Drop(pSockCtxt);
}

void TcpClosing::HandOffEnd(SockCtxt* pSockCtxt, LONG lSerial) {
    CtxtLock lock(pSockCtxt);
    if (pSockCtxt->lUseSerial != lSerial || pSockCtxt->bUsing != 1 ||
        pSockCtxt->bySockType != SOCKTYPE_TCP || pSockCtxt->byStatus != SOCKSTATUS_CONNECTED) {
        return;
    }
    // What the host was doing with the connection broke off with its thread.
    if (ContextLife::CloseSocketOf(pSockCtxt)) {
        m_parts.pCounters->Add(NetCounters::kClosedByHost, 1);
    }
    if (pSockCtxt->bDisconnNotified != 0) return;  // told, or the last callback to leave tells
    if (PostEndLocked(pSockCtxt)) return;
    // No worker can take it: no buffer, or the port closes for a stop, which
    // raises nothing anyway. The end goes untold.
    pSockCtxt->bDisconnNotified = 1;
}

void TcpClosing::CloseSockCtxt(SockCtxt* pSockCtxt, LONG lSerial) {
    {
        CtxtLock lock(pSockCtxt);
        if (pSockCtxt->lUseSerial != lSerial) return;  // released already, maybe reused
        // Still open here: neither the host nor the idle check closed it, so
        // the peer or a failure ended it.
        if (ContextLife::CloseSocketOf(pSockCtxt)) {
            m_parts.pCounters->Add(NetCounters::kClosedByPeer, 1);
        }
    }
    // Deferred while anything holds it: the last of those releases it.
    m_parts.pLife->TryRelease(pSockCtxt, lSerial);
}

void TcpClosing::CloseConnection(SockCtxt* pSockCtxt, LONG lSerial) {
    if (pSockCtxt->bySockType != SOCKTYPE_TCP) return;
    // The host gets its callback while the socket is still open.
    NotifyDisconnect(pSockCtxt, lSerial);
    CloseSockCtxt(pSockCtxt, lSerial);
}

void TcpClosing::OperationFailed(SockCtxt* pSockCtxt, LONG lSerial) {
    // The host is told while this operation still holds the context: until
    // then no other thread (IOCP_CloseTcpConn, a dropped reference) can
    // release it, so the use this operation belongs to cannot end
    // unreported. Then the socket is closed and the hold goes (also when the
    // callback ends the thread), so that the last failing operation of a
    // closed connection releases it.
    ScopeExit release([&] { m_parts.pLife->DropAndRelease(pSockCtxt, lSerial); });
    NotifyDisconnect(pSockCtxt, lSerial);
    CloseSockCtxt(pSockCtxt, lSerial);
}

void TcpClosing::EndOfStream(SockCtxt* pSockCtxt, LONG lSerial) {
    bool bDrain;
    {
        CtxtLock lock(pSockCtxt);
        if (pSockCtxt->lUseSerial != lSerial || pSockCtxt->bUsing != 1) return;
        // Sends the host posted before the peer's end go out first: closing
        // now would drop what the system has not sent yet.
        bDrain = pSockCtxt->hSocket != INVALID_SOCKET &&
                 __atomic_load_n(&pSockCtxt->lSendCount, __ATOMIC_SEQ_CST) > 0;
    }
    if (!bDrain) {
        CloseConnection(pSockCtxt, lSerial);
        return;
    }
    // The host hears of the end now, as ever, with the socket still open (a
    // last word sent from the disconnect callback goes out behind the rest);
    // the sends after it are refused.
    NotifyDisconnect(pSockCtxt, lSerial);
    {
        CtxtLock lock(pSockCtxt);
        if (pSockCtxt->lUseSerial != lSerial) return;
        __atomic_store_n(&pSockCtxt->lPeerEnded, 1, __ATOMIC_SEQ_CST);
    }
    // The last send may have completed before the mark was there to see.
    if (__atomic_load_n(&pSockCtxt->lSendCount, __ATOMIC_SEQ_CST) == 0) {
        CloseSockCtxt(pSockCtxt, lSerial);
    }
}

bool TcpClosing::RedeliverLocked(SockCtxt* pSockCtxt, NetIoBuf* pNetIoBuf, DWORD dwIoSize) {
    // Held as the receive it stands for, from here to its completion.
    ContextLife::Hold(pSockCtxt);
    if (PostQueuedCompletionStatus(m_parts.hPort, dwIoSize, reinterpret_cast<ULONG_PTR>(pSockCtxt),
                                   &pNetIoBuf->overlapped)) {
        return true;
    }
    ContextLife::Drop(pSockCtxt);
    return false;
}

bool TcpClosing::EndHeldRecvLocked(SockCtxt* pSockCtxt) {
    if (pSockCtxt->lRecvHeld == 0) return true;  // its receive fails and tells the host
    return PostEndLocked(pSockCtxt);
}

bool TcpClosing::PostEndLocked(SockCtxt* pSockCtxt) {
    NetIoBuf* pNetIoBuf = pSockCtxt->pHeldRecv;
    pSockCtxt->pHeldRecv = nullptr;
    if (pNetIoBuf == nullptr) {
        pNetIoBuf = m_parts.pBufPool->Alloc();
        if (pNetIoBuf == nullptr) return false;
        pNetIoBuf->Reset();
        pNetIoBuf->bySockType = SOCKTYPE_TCP;
        pNetIoBuf->nOperator = RECV_POSTED;
        pNetIoBuf->lCtxtSerial = pSockCtxt->lUseSerial;
    }
    __atomic_store_n(&pSockCtxt->lRecvHeld, 0, __ATOMIC_SEQ_CST);
    // An empty receive: the worker that takes it ends the connection as
    // after the peer's close (data kept for a pause is dropped with it).
    if (RedeliverLocked(pSockCtxt, pNetIoBuf, 0)) return true;
    m_parts.pBufPool->Free(pNetIoBuf);
    return false;
}

int TcpClosing::CloseTcpConn(SockCtxt* pSockCtxt) {
    LONG lSerial;
    bool bTellHere;
    {
        CtxtLock lock(pSockCtxt);
        // A listener shares the type but belongs to the listener list:
        // refused, so it can never reach the removal from the connection list.
        if (pSockCtxt->bUsing == 1 && pSockCtxt->bySockType == SOCKTYPE_TCP &&
            pSockCtxt->byStatus == SOCKSTATUS_CONNECTING) {
            // The connect completes aborted on a worker, which gives the
            // host the failure callback and releases the context.
            if (pSockCtxt->byConnectEnd == CONNECT_END_NONE) {
                pSockCtxt->byConnectEnd = CONNECT_END_CLOSED;
            }
            ContextLife::CloseSocketOf(pSockCtxt);
            return TALVORN_OK;
        }
        // A TCP record of this pool that is released already (a second
        // close, one racing the connection's end) is answered 0 and left
        // alone: the host cannot know whether the end came first.
        if (pSockCtxt->bUsing == 0 && pSockCtxt->bySockType == SOCKTYPE_TCP) return TALVORN_OK;
        if (pSockCtxt->bUsing != 1 || pSockCtxt->bySockType != SOCKTYPE_TCP ||
            pSockCtxt->byStatus != SOCKSTATUS_CONNECTED) {
            return TALVORN_BAD_HANDLE;
        }
        lSerial = pSockCtxt->lUseSerial;
        if (ContextLife::CloseSocketOf(pSockCtxt)) {
            // Closed while its last sends went out after the peer's end: the
            // peer ended it.
            m_parts.pCounters->Add(pSockCtxt->lPeerEnded != 0 ? NetCounters::kClosedByPeer
                                                              : NetCounters::kClosedByHost,
                                   1);
        }
        bTellHere = !EndHeldRecvLocked(pSockCtxt);
    }
    if (bTellHere) NotifyDisconnect(pSockCtxt, lSerial);
    CloseSockCtxt(pSockCtxt, lSerial);
    return TALVORN_OK;
}

void TcpClosing::SweepIdleConns() {
    m_parts.pConnList->ForEach(CheckIdleConn, this);
    // The host hears of the idle connections only now, with the list's lock
    // left: a host that blocks in its disconnect callback must not hold up
    // every accept and release meanwhile. One that ends this thread in there
    // leaves the rest of the batch to the workers, which tell the host.
    ScopeExit rest([&] {
        IdleConn idle;
        while (PopIdle(&idle)) {
            HandOffEnd(idle.pSockCtxt, idle.lSerial);
            m_parts.pLife->DropAndRelease(idle.pSockCtxt, idle.lSerial);
        }
    });
    IdleConn idle;
    while (PopIdle(&idle)) FinishIdleConn(idle.pSockCtxt, idle.lSerial);
}

bool TcpClosing::PopIdle(IdleConn* pIdle) {
    AutoLock lock(&m_csIdleBatch);
    if (m_idleBatch.empty()) return false;
    *pIdle = m_idleBatch.back();
    m_idleBatch.pop_back();
    return true;
}

void TcpClosing::SweepConnects() { m_parts.pConnList->ForEach(CheckConnect, this); }

int TcpClosing::SetIdleTimeout(DWORD dwKinds, DWORD dwMs) {
    // Below a second is taken for seconds given as milliseconds: it would
    // close every connection at the next sweep. Above 2^31 - 1 the silence,
    // counted in 32 bits, could wrap before it is seen.
    if (dwKinds == 0 || (dwKinds & ~static_cast<DWORD>(TALVORN_CONN_ALL)) != 0 ||
        (dwMs != TALVORN_IDLE_NEVER && dwMs < TALVORN_IDLE_TIMEOUT_MIN) ||
        dwMs > TALVORN_IDLE_TIMEOUT_MAX) {
        NetError::Record(WSAEINVAL);
        return TALVORN_BAD_HANDLE;
    }
    const DWORD adwBits[3] = {TALVORN_CONN_ACCEPTED, TALVORN_CONN_OUTGOING, TALVORN_CONN_ADOPTED};
    for (int i = 0; i < 3; ++i) {
        if ((dwKinds & adwBits[i]) != 0) __atomic_store_n(&m_dwIdleMs[i], dwMs, __ATOMIC_RELAXED);
    }
    return TALVORN_OK;
}

DWORD TcpClosing::IdleTimeoutOf(BYTE byConnKind) const {
    if (byConnKind < CONN_KIND_ACCEPTED || byConnKind > CONN_KIND_ADOPTED) return IDLE_TIMEOUT;
    return __atomic_load_n(&m_dwIdleMs[byConnKind - CONN_KIND_ACCEPTED], __ATOMIC_RELAXED);
}

void TcpClosing::EndConnectIfLate(SockCtxt* pSockCtxt) {
    if (pSockCtxt->bUsing != 1 || pSockCtxt->byStatus != SOCKSTATUS_CONNECTING ||
        pSockCtxt->dwConnectTimeout == 0 || pSockCtxt->byConnectEnd != CONNECT_END_NONE ||
        pSockCtxt->hSocket == INVALID_SOCKET) {
        return;
    }
    // Unsigned difference: right across the wrap of the 32-bit tick count.
    if (GetTickCount() - pSockCtxt->dwConnectStart < pSockCtxt->dwConnectTimeout) return;
    // The connect completes aborted on a worker, which tells the host.
    pSockCtxt->byConnectEnd = CONNECT_END_TIMEOUT;
    ContextLife::CloseSocketOf(pSockCtxt);
}

void TcpClosing::CheckConnect(void* pContext, SockCtxt* pSockCtxt) {
    (void)pContext;
    CtxtLock lock(pSockCtxt);
    EndConnectIfLate(pSockCtxt);
}

void TcpClosing::CheckIdleConn(void* pContext, SockCtxt* pSockCtxt) {
    TcpClosing* pSelf = static_cast<TcpClosing*>(pContext);
    LONG lSerial;
    {
        CtxtLock lock(pSockCtxt);
        // A connect in progress is not idle: it has only its time-out. (Its
        // context is held by the connect, whose completion releases it.)
        if (pSockCtxt->byStatus == SOCKSTATUS_CONNECTING) {
            EndConnectIfLate(pSockCtxt);
            return;
        }
        // Unsigned difference: right across the wrap of the 32-bit tick count.
        const DWORD dwSilent = GetTickCount() - LoadRelaxed(pSockCtxt->dwLastRecvTick);
        const DWORD dwIdleMs = pSelf->IdleTimeoutOf(pSockCtxt->byConnKind);
        if (pSockCtxt->bUsing != 1 || dwIdleMs == TALVORN_IDLE_NEVER || dwSilent <= dwIdleMs) {
            return;
        }
        lSerial = pSockCtxt->lUseSerial;
        // Closed before the host hears of it: no data can arrive meanwhile.
        // (A connection closed already and only waiting for its release is
        // not counted again.)
        if (ContextLife::CloseSocketOf(pSockCtxt)) {
            pSelf->m_parts.pCounters->Add(NetCounters::kClosedIdle, 1);
        }
        // Held until FinishIdleConn, so that the record cannot be released
        // and handed out again before the host is told.
        ContextLife::Hold(pSockCtxt);
    }
    bool bQueued = false;
    {
        AutoLock lock(&pSelf->m_csIdleBatch);
        try {
            pSelf->m_idleBatch.push_back(IdleConn{pSockCtxt, lSerial});
            bQueued = true;
        } catch (const std::exception&) {
            bQueued = false;  // no memory: told at once, under the list's lock
        }
    }
    if (!bQueued) pSelf->FinishIdleConn(pSockCtxt, lSerial);
}

void TcpClosing::FinishIdleConn(SockCtxt* pSockCtxt, LONG lSerial) {
    // The sweep's hold goes last, also when the callback ends the thread.
    ScopeExit release([&] { m_parts.pLife->DropAndRelease(pSockCtxt, lSerial); });
    NotifyDisconnect(pSockCtxt, lSerial);
    CloseSockCtxt(pSockCtxt, lSerial);
}
