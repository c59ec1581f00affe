// SPDX-License-Identifier: MIT
// Connection teardown, deferred release and the idle check. Whatever ends a
// connection, the host hears of it once (bDisconnNotified), the socket is
// closed once (hSocket), and the context goes back to the pool once
// (bUsing), only when no operation and no host reference is outstanding.
#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "pool/AutoLock.h"
#include "service/NetService.h"

#include <new>

bool NetService::CloseSocketOf(SockCtxt* pSockCtxt) {
    if (pSockCtxt->hSocket == INVALID_SOCKET) return false;
    // Cancelled first: closing alone fails every operation outstanding on
    // Windows, but Wine leaves a send it has begun writing (and everything
    // queued behind it) outstanding until the peer goes, holding the buffers
    // and the context, and a stop waiting for them.
    CancelIoEx(reinterpret_cast<HANDLE>(pSockCtxt->hSocket), nullptr);
    closesocket(pSockCtxt->hSocket);
    StoreRelaxed(pSockCtxt->hSocket, INVALID_SOCKET);
    return true;
}

void NetService::MarkReleased(SockCtxt* pSockCtxt) {
    if (pSockCtxt->pHeldRecv != nullptr) {
        m_pNetIoBufPool->Free(pSockCtxt->pHeldRecv);  // pool locks are innermost
        pSockCtxt->pHeldRecv = nullptr;
    }
    pSockCtxt->bUsing = 0;
    StoreRelaxed(pSockCtxt->dwSockParam, 0);
    pSockCtxt->byStatus = SOCKSTATUS_CLOSED;
    InterlockedIncrement(&pSockCtxt->lUseSerial);
}

void NetService::FinishRelease(SockCtxt* pSockCtxt, SockCtxtList* pList) {
    pList->Remove(pSockCtxt);
    m_pSockCtxtPool->Free(pSockCtxt);
}

bool NetService::Unheld(const SockCtxt* pSockCtxt) {
    return LoadAcquire(pSockCtxt->lIoCount) == 0 && pSockCtxt->lHostRefs == 0 &&
           pSockCtxt->bInConnCallback == 0;
}

bool NetService::TryReleaseClosed(SockCtxt* pSockCtxt, LONG lSerial) {
    SockCtxtList* pList = nullptr;
    {
        AutoLock lock(&pSockCtxt->csLock);
        if (pSockCtxt->lUseSerial != lSerial || pSockCtxt->hSocket != INVALID_SOCKET ||
            !Unheld(pSockCtxt)) {
            return false;
        }
        if (pSockCtxt->bySockType == SOCKTYPE_UDP) {
            // A closed endpoint: its close cleared bUsing but released nothing.
            if (pSockCtxt->byStatus != SOCKSTATUS_LISTEN || pSockCtxt->bUsing != 0) return false;
            pList = m_pListenList;
        } else if (pSockCtxt->bUsing != 1) {
            return false;
        } else if (pSockCtxt->byStatus == SOCKSTATUS_LISTEN) {
            pList = m_pListenList;
        } else if (pSockCtxt->byStatus == SOCKSTATUS_CONNECTED) {
            pList = m_pConnList;
        } else {
            return false;
        }
        MarkReleased(pSockCtxt);
    }
    FinishRelease(pSockCtxt, pList);
    return true;
}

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

void NetService::NotifyDisconnect(SockCtxt* pSockCtxt, LONG lSerial) {
    DWORD dwSockParam = 0;
    {
        AutoLock lock(&pSockCtxt->csLock);
        if (pSockCtxt->lUseSerial != lSerial || pSockCtxt->bDisconnNotified != 0) return;
        pSockCtxt->bDisconnNotified = 1;
        dwSockParam = pSockCtxt->dwSockParam;
        // Counted while the host runs, so that no release (the last failing
        // operation on a worker, a dropped reference) can hand the context
        // out again under the callback: the handle the host is given stands
        // for the connection that ended until the callback returns. Every
        // caller runs CloseSockCtxt next (or, for a peer's end with sends
        // still going out, the last of them does), which makes the release
        // this count may have held off; a callback left pending is raised,
        // and the count dropped, by the callback that returns last.
        InterlockedIncrement(&pSockCtxt->lIoCount);
        if (!ClaimDisconnect(pSockCtxt)) return;
    }
    // The host is called with no lock of the context held.
    RaiseTcpDisCnt(pSockCtxt, dwSockParam);
    InterlockedDecrement(&pSockCtxt->lIoCount);
}

bool NetService::EnterConnCallback(SockCtxt* pSockCtxt) {
    const LONG lOld = InterlockedIncrement(&pSockCtxt->lCallbacks) - 1;
    if ((lOld & CALLBACKS_TOLD) == 0) return true;
    LeaveConnCallback(pSockCtxt);  // which may be the one to raise a pending end
    return false;
}

void NetService::LeaveConnCallback(SockCtxt* pSockCtxt) {
    const LONG lNow = InterlockedDecrement(&pSockCtxt->lCallbacks);
    if (lNow != (CALLBACKS_TOLD | CALLBACKS_PENDING)) return;
    // The last one out raises the disconnect that waited for it, once: the
    // one whose exchange clears the pending mark.
    if (InterlockedCompareExchange(&pSockCtxt->lCallbacks, CALLBACKS_TOLD, lNow) != lNow) return;
    // The count NotifyDisconnect took keeps this use until here.
    const LONG lSerial = LoadRelaxed(pSockCtxt->lUseSerial);
    RaiseTcpDisCnt(pSockCtxt, LoadRelaxed(pSockCtxt->dwSockParam));
    InterlockedDecrement(&pSockCtxt->lIoCount);
    TryReleaseClosed(pSockCtxt, lSerial);
}

void NetService::EndOfStream(SockCtxt* pSockCtxt, LONG lSerial) {
    bool bDrain;
    {
        AutoLock lock(&pSockCtxt->csLock);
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
        AutoLock lock(&pSockCtxt->csLock);
        if (pSockCtxt->lUseSerial != lSerial) return;
        __atomic_store_n(&pSockCtxt->lPeerEnded, 1, __ATOMIC_SEQ_CST);
    }
    // The last send may have completed before the mark was there to see.
    if (__atomic_load_n(&pSockCtxt->lSendCount, __ATOMIC_SEQ_CST) == 0) {
        CloseSockCtxt(pSockCtxt, lSerial);
    }
}

void NetService::CloseSockCtxt(SockCtxt* pSockCtxt, LONG lSerial) {
    {
        AutoLock lock(&pSockCtxt->csLock);
        if (pSockCtxt->lUseSerial != lSerial) return;  // released already, maybe reused
        // Still open here: neither the host nor the idle check closed it, so
        // the peer or a failure ended it.
        if (CloseSocketOf(pSockCtxt)) CountClosedByPeer();
        if (!Unheld(pSockCtxt) || pSockCtxt->bUsing != 1) {
            return;  // deferred: the last failing operation or the idle check releases it
        }
        MarkReleased(pSockCtxt);
    }
    FinishRelease(pSockCtxt, m_pConnList);
}

void NetService::CloseConnection(SockCtxt* pSockCtxt, LONG lSerial) {
    if (pSockCtxt->bySockType != SOCKTYPE_TCP) return;
    // The host gets its callback while the socket is still open.
    NotifyDisconnect(pSockCtxt, lSerial);
    CloseSockCtxt(pSockCtxt, lSerial);
}

DWORD WINAPI NetService::CheckEntry(LPVOID pParam) {
    return CheckThreadProcess(static_cast<NetService*>(pParam));
}

DWORD NetService::CheckThreadProcess(NetService* pService) {
    DWORD dwLastSweep = GetTickCount();
    for (;;) {
        const DWORD dwSince = GetTickCount() - dwLastSweep;
        DWORD dwWait = dwSince >= CHECK_INTERVAL ? 0 : CHECK_INTERVAL - dwSince;
        // Connects with a time-out are looked at more often than the sweep
        // runs, while there are any.
        if (LoadAcquire(pService->m_lTimedConnects) > 0 && dwWait > CONNECT_CHECK_INTERVAL) {
            dwWait = CONNECT_CHECK_INTERVAL;
        }
        if (WaitForSingleObject(pService->m_hCheckStopEvent, dwWait) == WAIT_OBJECT_0) {
            // Set by the stop, which marks the service stopping first, or by
            // the first connect with a time-out, to end a long wait.
            if (InterlockedCompareExchange(&pService->m_lStopping, 0, 0) != 0) return 0;
            continue;
        }
        if (GetTickCount() - dwLastSweep < CHECK_INTERVAL) {
            pService->SweepConnects();
            continue;
        }
        dwLastSweep = GetTickCount();
        pService->SweepIdleConns();
        pService->m_pListenList->ForEach(TopUpAccepts, pService);
        // Records a burst took beyond what is in use now go back to the
        // system; the sweep's period is the pools' grace time.
        if (__atomic_load_n(&pService->m_lPeriodicGiveBack, __ATOMIC_RELAXED) != 0) {
            pService->GiveBackMemory(kGiveBackWaitMs);
        }
    }
}

void NetService::PictureThreads(MemoryPicture* pPicture) const {
    PictureGuards(&pPicture->guards);  // its fence orders the retirement first
    for (int i = 0; i < MAX_WORKER_THREADS; ++i) {
        pPicture->alWorkers[i] = __atomic_load_n(&m_workerMarks[i].lMark, __ATOMIC_SEQ_CST);
    }
}

bool NetService::ThreadsPassedSince(const MemoryPicture& picture) const {
    for (int i = 0; i < MAX_WORKER_THREADS; ++i) {
        const LONG lThen = picture.alWorkers[i];
        if ((lThen & 1) != 0) continue;  // it was waiting for a completion
        if (__atomic_load_n(&m_workerMarks[i].lMark, __ATOMIC_ACQUIRE) == lThen) return false;
    }
    return GuardsPassedSince(picture.guards);
}

int NetService::GiveBackMemory(DWORD dwWaitMs) {
    AutoLock lock(&m_csGiveBack);
    int nDestroyed = 0;
    // A retirement left waiting by an earlier call is finished first; then
    // what is free now retires.
    for (int nRound = 0; nRound < 2; ++nRound) {
        if (!m_bRetiring) {
            m_nRetired = m_pSockCtxtPool->Retire() + m_pNetIoBufPool->Retire();
            if (m_nRetired == 0) break;
            PictureThreads(&m_retiredPicture);
            m_bRetiring = true;
        }
        // Handlers end in microseconds and export calls soon, unless one
        // blocks in a host's callback: wait a little, then leave it to the
        // next call.
        for (DWORD dwWaited = 0; !ThreadsPassedSince(m_retiredPicture); ++dwWaited) {
            if (dwWaited >= dwWaitMs) return nDestroyed;
            Sleep(1);
        }
        m_pSockCtxtPool->DestroyRetired();
        m_pNetIoBufPool->DestroyRetired();
        m_bRetiring = false;
        nDestroyed += m_nRetired;
    }
    return nDestroyed;
}

void NetService::SweepIdleConns() {
    m_pConnList->ForEach(CheckIdleConn, this);
    // The host hears of the idle connections only now, with the list's lock
    // left: a host that blocks in its disconnect callback must not hold up
    // every accept and release meanwhile.
    for (;;) {
        IdleConn idle;
        {
            AutoLock lock(&m_csIdleBatch);
            if (m_idleBatch.empty()) return;
            idle = m_idleBatch.back();
            m_idleBatch.pop_back();
        }
        FinishIdleConn(idle.pSockCtxt, idle.lSerial);
    }
}

void NetService::SweepConnects() { m_pConnList->ForEach(CheckConnect, this); }

void NetService::CheckConnect(NetService* pService, SockCtxt* pSockCtxt) {
    (void)pService;
    AutoLock lock(&pSockCtxt->csLock);
    if (pSockCtxt->bUsing != 1 || pSockCtxt->byStatus != SOCKSTATUS_CONNECTING ||
        pSockCtxt->dwConnectTimeout == 0 || pSockCtxt->byConnectEnd != CONNECT_END_NONE ||
        pSockCtxt->hSocket == INVALID_SOCKET) {
        return;
    }
    // Unsigned difference: right across the wrap of the 32-bit tick count.
    if (GetTickCount() - pSockCtxt->dwConnectStart < pSockCtxt->dwConnectTimeout) return;
    // The connect completes aborted on a worker, which tells the host.
    pSockCtxt->byConnectEnd = CONNECT_END_TIMEOUT;
    CloseSocketOf(pSockCtxt);
}

void NetService::CheckIdleConn(NetService* pService, SockCtxt* pSockCtxt) {
    LONG lSerial;
    {
        AutoLock lock(&pSockCtxt->csLock);
        // A connect in progress is not idle: it has only its time-out. (Its
        // context is held by the connect, whose completion releases it.)
        if (pSockCtxt->byStatus == SOCKSTATUS_CONNECTING) {
            CheckConnect(pService, pSockCtxt);
            return;
        }
        // Unsigned difference: right across the wrap of the 32-bit tick count.
        const DWORD dwSilent = GetTickCount() - LoadRelaxed(pSockCtxt->dwLastRecvTick);
        if (pSockCtxt->bUsing != 1 || dwSilent <= IDLE_TIMEOUT) return;
        lSerial = pSockCtxt->lUseSerial;
        // Closed before the host hears of it: no data can arrive meanwhile.
        // (A connection closed already and only waiting for its release is
        // not counted again.)
        if (CloseSocketOf(pSockCtxt)) pService->CountClosedIdle();
        // Held until FinishIdleConn, so that the record cannot be released
        // and handed out again before the host is told.
        InterlockedIncrement(&pSockCtxt->lIoCount);
    }
    bool bQueued = false;
    {
        AutoLock lock(&pService->m_csIdleBatch);
        try {
            pService->m_idleBatch.push_back(IdleConn{pSockCtxt, lSerial});
            bQueued = true;
        } catch (...) {
            bQueued = false;  // no memory: told at once, under the list's lock
        }
    }
    if (!bQueued) pService->FinishIdleConn(pSockCtxt, lSerial);
}

void NetService::FinishIdleConn(SockCtxt* pSockCtxt, LONG lSerial) {
    NotifyDisconnect(pSockCtxt, lSerial);
    InterlockedDecrement(&pSockCtxt->lIoCount);
    CloseSockCtxt(pSockCtxt, lSerial);
}

int NetService::CloseTcpConn(SockCtxt* pSockCtxt) {
    LONG lSerial;
    bool bTellHere;
    {
        AutoLock lock(&pSockCtxt->csLock);
        // A listener shares the type but belongs to m_pListenList: refused,
        // so it can never reach the removal from m_pConnList. A released
        // record is no connection any more.
        if (pSockCtxt->bUsing == 1 && pSockCtxt->bySockType == SOCKTYPE_TCP &&
            pSockCtxt->byStatus == SOCKSTATUS_CONNECTING) {
            // The connect completes aborted on a worker, which gives the
            // host the failure callback and releases the context.
            if (pSockCtxt->byConnectEnd == CONNECT_END_NONE) {
                pSockCtxt->byConnectEnd = CONNECT_END_CLOSED;
            }
            CloseSocketOf(pSockCtxt);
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
        if (CloseSocketOf(pSockCtxt)) {
            // Closed while its last sends went out after the peer's end: the
            // peer ended it.
            if (pSockCtxt->lPeerEnded != 0) {
                CountClosedByPeer();
            } else {
                CountClosedByHost();
            }
        }
        bTellHere = !EndHeldRecvLocked(pSockCtxt);
    }
    if (bTellHere) NotifyDisconnect(pSockCtxt, lSerial);
    CloseSockCtxt(pSockCtxt, lSerial);
    return TALVORN_OK;
}

int NetService::GetConnIOCount(SockCtxt* pSockCtxt, int32_t* pnIoCount) {
    AutoLock lock(&pSockCtxt->csLock);
    if (pSockCtxt->bUsing != 1 || pSockCtxt->bySockType != SOCKTYPE_TCP ||
        pSockCtxt->byStatus != SOCKSTATUS_CONNECTED) {
        return TALVORN_BAD_HANDLE;
    }
    *pnIoCount = LoadAcquire(pSockCtxt->lIoCount) + pSockCtxt->lHostRefs;
    return TALVORN_OK;
}

int NetService::GetConnSendBytes(SockCtxt* pSockCtxt, DWORD* pdwBytes) {
    AutoLock lock(&pSockCtxt->csLock);
    if (pSockCtxt->bUsing != 1 || pSockCtxt->bySockType != SOCKTYPE_TCP ||
        pSockCtxt->byStatus != SOCKSTATUS_CONNECTED) {
        return TALVORN_BAD_HANDLE;
    }
    // Never below 0: a piece's completion may be counted off on a worker
    // just before its post's add is seen here.
    const LONG lBytes = LoadAcquire(pSockCtxt->lSendBytes);
    *pdwBytes = lBytes > 0 ? static_cast<DWORD>(lBytes) : 0;
    return TALVORN_OK;
}

namespace {

// A context the host may hold a reference on: a TCP connection or listener
// in use. A UDP endpoint is refused, as is a record that was released.
bool TakesHostRef(const SockCtxt* pSockCtxt) {
    return pSockCtxt->bUsing == 1 && pSockCtxt->bySockType == SOCKTYPE_TCP &&
           (pSockCtxt->byStatus == SOCKSTATUS_CONNECTED ||
            pSockCtxt->byStatus == SOCKSTATUS_LISTEN);
}

}  // namespace

int NetService::AddConnReg(SockCtxt* pSockCtxt) {
    AutoLock lock(&pSockCtxt->csLock);
    if (!TakesHostRef(pSockCtxt) || pSockCtxt->lHostRefs == 0x7FFFFFFF) return TALVORN_NULL_HANDLE;
    ++pSockCtxt->lHostRefs;
    return TALVORN_OK;
}

int NetService::DelConnReg(SockCtxt* pSockCtxt) {
    LONG lSerial;
    {
        AutoLock lock(&pSockCtxt->csLock);
        // Only a reference the host took can be dropped.
        if (!TakesHostRef(pSockCtxt) || pSockCtxt->lHostRefs <= 0) return TALVORN_NULL_HANDLE;
        if (--pSockCtxt->lHostRefs != 0) return TALVORN_OK;
        lSerial = pSockCtxt->lUseSerial;
    }
    // A closed context held only by this reference goes back now; without
    // this, a closed listener (never swept) would stay out of the pool until
    // the service stops.
    TryReleaseClosed(pSockCtxt, lSerial);
    return TALVORN_OK;
}
