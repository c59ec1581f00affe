// SPDX-License-Identifier: MIT
// The pace of a TCP connection's receives. A connection keeps one receive
// outstanding, posted again after each receive callback, unless
//   - its unsent bytes reached TALVORN_UNSENT_HIGH_MARK (flow control): a
//     host that answers what it reads would otherwise queue without end for
//     a peer that reads more slowly than it writes, until a bound of unsent
//     bytes closed a healthy connection. The send completion that brings
//     them below TALVORN_UNSENT_LOW_MARK posts the receive again; meanwhile
//     the system's receive window holds the peer back;
//   - the host paused it (IOCP_PauseTcpRecv), until IOCP_ResumeTcpRecv.
// While it is held no receive is outstanding (lRecvHeld 1). A receive that
// was outstanding when the host paused and then completes with data is kept
// undelivered (pHeldRecv) and handed to a worker again by the resume, so that
// no data callback starts after the pause returned but one a worker had
// begun already, and no byte is lost or reordered.
#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "pool/AutoLock.h"
#include "service/NetService.h"

namespace {

bool IsOpenConn(const SockCtxt* pSockCtxt) {
    return pSockCtxt->bUsing == 1 && pSockCtxt->bySockType == SOCKTYPE_TCP &&
           pSockCtxt->byStatus == SOCKSTATUS_CONNECTED;
}

// Sequentially consistent: the hold's store and this load pair with a send
// completion's decrement and its load of lRecvHeld (see SockCtxt::lRecvHeld).
LONG Unsent(const SockCtxt* pSockCtxt) {
    return __atomic_load_n(&pSockCtxt->lSendBytes, __ATOMIC_SEQ_CST);
}

void SetHeld(SockCtxt* pSockCtxt, LONG lHeld) {
    __atomic_store_n(&pSockCtxt->lRecvHeld, lHeld, __ATOMIC_SEQ_CST);
}

}  // namespace

bool NetService::MayReceive(SockCtxt* pSockCtxt) {
    if (pSockCtxt->bRecvPaused == 0 && Unsent(pSockCtxt) < TALVORN_UNSENT_HIGH_MARK) {
        SetHeld(pSockCtxt, 0);
        return true;
    }
    SetHeld(pSockCtxt, 1);
    // A send completion that took the count below the low mark before the
    // hold was visible to it has posted nothing: look again now that it is.
    if (pSockCtxt->bRecvPaused == 0 && Unsent(pSockCtxt) < TALVORN_UNSENT_LOW_MARK) {
        SetHeld(pSockCtxt, 0);
        return true;
    }
    return false;
}

void NetService::ReceiveNext(SockCtxt* pSockCtxt, LONG lSerial) {
    {
        AutoLock lock(&pSockCtxt->csLock);
        if (pSockCtxt->lUseSerial != lSerial || pSockCtxt->bUsing != 1) return;
        // A socket closed meanwhile (the host closed it in its callback) is
        // not held: the refused post below tells the host of the end, as the
        // receive that would have been outstanding would have.
        if (pSockCtxt->hSocket != INVALID_SOCKET && !MayReceive(pSockCtxt)) return;
        if (PostTcpRecvLocked(pSockCtxt)) return;
    }
    CloseConnection(pSockCtxt, lSerial);
}

void NetService::ResumeHeldRecv(SockCtxt* pSockCtxt, LONG lSerial) {
    {
        AutoLock lock(&pSockCtxt->csLock);
        // Whoever clears the hold posts; a closed socket's end was told by
        // what closed it.
        if (pSockCtxt->lUseSerial != lSerial || pSockCtxt->bUsing != 1 ||
            pSockCtxt->lRecvHeld == 0 || pSockCtxt->bRecvPaused != 0 ||
            pSockCtxt->hSocket == INVALID_SOCKET || Unsent(pSockCtxt) >= TALVORN_UNSENT_LOW_MARK) {
            return;
        }
        SetHeld(pSockCtxt, 0);
        if (PostTcpRecvLocked(pSockCtxt)) return;
    }
    CloseConnection(pSockCtxt, lSerial);
}

bool NetService::KeepWhilePaused(SockCtxt* pSockCtxt, NetIoBuf* pNetIoBuf, DWORD dwIoSize) {
    AutoLock lock(&pSockCtxt->csLock);
    if (pSockCtxt->lUseSerial != pNetIoBuf->lCtxtSerial || pSockCtxt->bUsing != 1 ||
        pSockCtxt->bRecvPaused == 0 || pSockCtxt->hSocket == INVALID_SOCKET) {
        return false;
    }
    pNetIoBuf->dwBytes = dwIoSize;
    pSockCtxt->pHeldRecv = pNetIoBuf;
    SetHeld(pSockCtxt, 1);
    return true;
}

bool NetService::RedeliverLocked(SockCtxt* pSockCtxt, NetIoBuf* pNetIoBuf, DWORD dwIoSize) {
    // Counted as the receive it stands for, from here to its completion.
    InterlockedIncrement(&pSockCtxt->lIoCount);
    if (PostQueuedCompletionStatus(m_hCompletionPort, dwIoSize,
                                   reinterpret_cast<ULONG_PTR>(pSockCtxt),
                                   &pNetIoBuf->overlapped)) {
        return true;
    }
    InterlockedDecrement(&pSockCtxt->lIoCount);
    return false;
}

bool NetService::EndHeldRecvLocked(SockCtxt* pSockCtxt) {
    if (pSockCtxt->lRecvHeld == 0) return true;  // its receive fails and tells the host
    NetIoBuf* pNetIoBuf = pSockCtxt->pHeldRecv;
    pSockCtxt->pHeldRecv = nullptr;
    if (pNetIoBuf == nullptr) {
        pNetIoBuf = m_pNetIoBufPool->Alloc();
        if (pNetIoBuf == nullptr) return false;
        pNetIoBuf->Reset();
        pNetIoBuf->bySockType = SOCKTYPE_TCP;
        pNetIoBuf->nOperator = RECV_POSTED;
        pNetIoBuf->lCtxtSerial = pSockCtxt->lUseSerial;
    }
    SetHeld(pSockCtxt, 0);
    // An empty receive: the worker that takes it ends the connection as
    // after the peer's close (data kept for a pause is dropped with it).
    if (RedeliverLocked(pSockCtxt, pNetIoBuf, 0)) return true;
    m_pNetIoBufPool->Free(pNetIoBuf);
    return false;
}

int NetService::PauseTcpRecv(SockCtxt* pSockCtxt) {
    AutoLock lock(&pSockCtxt->csLock);
    if (!IsOpenConn(pSockCtxt)) return TALVORN_BAD_HANDLE;
    pSockCtxt->bRecvPaused = 1;
    return TALVORN_OK;
}

int NetService::ResumeTcpRecv(SockCtxt* pSockCtxt) {
    LONG lSerial;
    {
        AutoLock lock(&pSockCtxt->csLock);
        if (!IsOpenConn(pSockCtxt)) return TALVORN_BAD_HANDLE;
        if (pSockCtxt->bRecvPaused == 0) return TALVORN_OK;
        pSockCtxt->bRecvPaused = 0;
        // A receive outstanding or in its callback goes on by itself; a
        // closed socket's end is on its way.
        if (pSockCtxt->lRecvHeld == 0 || pSockCtxt->hSocket == INVALID_SOCKET) {
            return TALVORN_OK;
        }
        NetIoBuf* pKept = pSockCtxt->pHeldRecv;
        if (pKept != nullptr) {
            pSockCtxt->pHeldRecv = nullptr;
            SetHeld(pSockCtxt, 0);
            if (!RedeliverLocked(pSockCtxt, pKept, pKept->dwBytes)) {
                // Only a port that is closing refuses: the service stops,
                // and the record goes with the pool.
                pSockCtxt->pHeldRecv = pKept;
                SetHeld(pSockCtxt, 1);
            }
            return TALVORN_OK;
        }
        // Still above the marks: the send completion that drains them posts.
        if (!MayReceive(pSockCtxt)) return TALVORN_OK;
        lSerial = pSockCtxt->lUseSerial;
        if (PostTcpRecvLocked(pSockCtxt)) return TALVORN_OK;
    }
    CloseConnection(pSockCtxt, lSerial);
    return TALVORN_OK;
}
