// Connection teardown, deferred release and the idle check. Whatever ends a
// connection, the host hears of it once (bDisconnNotified), the socket is
// closed once (hSocket), and the context goes back to the pool once
// (bUsing), only when no operation and no host reference is outstanding.
#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "pool/AutoLock.h"
#include "service/NetService.h"

void NetService::CloseSocketOf(SockCtxt* pSockCtxt) {
    if (pSockCtxt->hSocket == INVALID_SOCKET) return;
    closesocket(pSockCtxt->hSocket);
    StoreRelaxed(pSockCtxt->hSocket, INVALID_SOCKET);
}

void NetService::MarkReleased(SockCtxt* pSockCtxt) {
    pSockCtxt->bUsing = 0;
    StoreRelaxed(pSockCtxt->dwSockParam, 0);
    pSockCtxt->byStatus = SOCKSTATUS_CLOSED;
    InterlockedIncrement(&pSockCtxt->lUseSerial);
}

void NetService::FinishRelease(SockCtxt* pSockCtxt, SockCtxtList* pList) {
    pList->Remove(pSockCtxt);
    m_pSockCtxtPool->Free(pSockCtxt);
}

bool NetService::TryReleaseClosed(SockCtxt* pSockCtxt, LONG lSerial) {
    SockCtxtList* pList = nullptr;
    {
        AutoLock lock(&pSockCtxt->csLock);
        if (pSockCtxt->lUseSerial != lSerial || pSockCtxt->hSocket != INVALID_SOCKET ||
            LoadAcquire(pSockCtxt->lIoCount) != 0) {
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
        // caller runs CloseSockCtxt next, which makes the release this count
        // may have held off.
        InterlockedIncrement(&pSockCtxt->lIoCount);
    }
    // The host is called with no lock of the context held.
    RaiseTcpDisCnt(pSockCtxt, dwSockParam);
    InterlockedDecrement(&pSockCtxt->lIoCount);
}

void NetService::CloseSockCtxt(SockCtxt* pSockCtxt, LONG lSerial) {
    {
        AutoLock lock(&pSockCtxt->csLock);
        if (pSockCtxt->lUseSerial != lSerial) return;  // released already, maybe reused
        CloseSocketOf(pSockCtxt);
        if (LoadAcquire(pSockCtxt->lIoCount) != 0 || pSockCtxt->bUsing != 1) {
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
    for (;;) {
        if (WaitForSingleObject(pService->m_hCheckStopEvent, CHECK_INTERVAL) == WAIT_OBJECT_0) {
            return 0;
        }
        pService->SweepIdleConns();
        pService->m_pListenList->ForEach(TopUpAccepts, pService);
        // Buffers a burst took beyond what is in use now go back to the
        // system; the sweep's period is the pool's grace time.
        pService->m_pNetIoBufPool->Trim();
    }
}

void NetService::SweepIdleConns() { m_pConnList->ForEach(CheckIdleConn, this); }

void NetService::CheckIdleConn(NetService* pService, SockCtxt* pSockCtxt) {
    LONG lSerial;
    {
        AutoLock lock(&pSockCtxt->csLock);
        // Unsigned difference: right across the wrap of the 32-bit tick count.
        const DWORD dwSilent = GetTickCount() - LoadRelaxed(pSockCtxt->dwLastRecvTick);
        if (pSockCtxt->bUsing != 1 || dwSilent <= IDLE_TIMEOUT) return;
        lSerial = pSockCtxt->lUseSerial;
        // Closed before the host hears of it: no data can arrive meanwhile.
        CloseSocketOf(pSockCtxt);
    }
    pService->NotifyDisconnect(pSockCtxt, lSerial);
    // Its removal from m_pConnList re-enters the list lock this sweep holds.
    pService->CloseSockCtxt(pSockCtxt, lSerial);
}

int NetService::CloseTcpConn(SockCtxt* pSockCtxt) {
    LONG lSerial;
    {
        AutoLock lock(&pSockCtxt->csLock);
        // A listener shares the type but belongs to m_pListenList: refused,
        // so it can never reach the removal from m_pConnList.
        if (pSockCtxt->byStatus == SOCKSTATUS_LISTEN) return 3;
        if (pSockCtxt->bUsing != 1) return 0;  // released already
        lSerial = pSockCtxt->lUseSerial;
        CloseSocketOf(pSockCtxt);
    }
    CloseSockCtxt(pSockCtxt, lSerial);
    return 0;
}

int NetService::GetConnIOCount(SockCtxt* pSockCtxt, int32_t* pnIoCount) {
    AutoLock lock(&pSockCtxt->csLock);
    if (pSockCtxt->bUsing != 1 || pSockCtxt->bySockType != SOCKTYPE_TCP ||
        pSockCtxt->byStatus != SOCKSTATUS_CONNECTED) {
        return 3;
    }
    *pnIoCount = LoadAcquire(pSockCtxt->lIoCount);
    return 0;
}

int NetService::GetConnSendBytes(SockCtxt* pSockCtxt, DWORD* pdwBytes) {
    AutoLock lock(&pSockCtxt->csLock);
    if (pSockCtxt->bUsing != 1 || pSockCtxt->bySockType != SOCKTYPE_TCP ||
        pSockCtxt->byStatus != SOCKSTATUS_CONNECTED) {
        return 3;
    }
    // Never below 0: a piece's completion may be counted off on a worker
    // just before its post's add is seen here.
    const LONG lBytes = LoadAcquire(pSockCtxt->lSendBytes);
    *pdwBytes = lBytes > 0 ? static_cast<DWORD>(lBytes) : 0;
    return 0;
}

int NetService::AddConnReg(SockCtxt* pSockCtxt) {
    InterlockedIncrement(&pSockCtxt->lIoCount);
    return 0;
}

int NetService::DelConnReg(SockCtxt* pSockCtxt) {
    // A closed context held only by this reference goes back now; without
    // this, a closed listener or UDP endpoint (never swept) would stay out of
    // the pool until the service stops.
    if (InterlockedDecrement(&pSockCtxt->lIoCount) == 0) {
        LONG lSerial;
        {
            AutoLock lock(&pSockCtxt->csLock);
            lSerial = pSockCtxt->lUseSerial;
        }
        TryReleaseClosed(pSockCtxt, lSerial);
    }
    return 0;
}
