// SPDX-License-Identifier: MIT
#include "service/ContextLife.h"

#include "pool/Assert.h"
#include "pool/AtomicField.h"
#include "pool/CtxtLock.h"
#include "service/NetError.h"

ContextLife::ContextLife(SockCtxtPool* pCtxtPool, NetIoBufPool* pBufPool, SockCtxtList* pListenList,
                         SockCtxtList* pConnList)
    : m_pCtxtPool(pCtxtPool),
      m_pBufPool(pBufPool),
      m_pListenList(pListenList),
      m_pConnList(pConnList) {}

ContextLife::~ContextLife() {}

void ContextLife::Hold(SockCtxt* pSockCtxt) { InterlockedIncrement(&pSockCtxt->lIoCount); }

LONG ContextLife::Drop(SockCtxt* pSockCtxt) {
    const LONG lLeft = InterlockedDecrement(&pSockCtxt->lIoCount);
    TV_ASSERT(lLeft >= 0);
    return lLeft;
}

void ContextLife::DropAndRelease(SockCtxt* pSockCtxt, LONG lSerial) {
    if (Drop(pSockCtxt) == 0) TryRelease(pSockCtxt, lSerial);
}

bool ContextLife::AddHostRef(SockCtxt* pSockCtxt) {
    if (pSockCtxt->lHostRefs == 0x7FFFFFFF) return false;
    ++pSockCtxt->lHostRefs;
    return true;
}

bool ContextLife::DropHostRef(SockCtxt* pSockCtxt, bool* pbLast) {
    if (pSockCtxt->lHostRefs <= 0) return false;
    *pbLast = --pSockCtxt->lHostRefs == 0;
    return true;
}

bool ContextLife::Unheld(const SockCtxt* pSockCtxt) {
    return LoadAcquire(pSockCtxt->lIoCount) == 0 && pSockCtxt->lHostRefs == 0 &&
           pSockCtxt->bInConnCallback == 0;
}

bool ContextLife::CloseSocketOf(SockCtxt* pSockCtxt) {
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

SockCtxtList* ContextLife::ListOf(const SockCtxt* pSockCtxt) const {
    if (pSockCtxt->bySockType == SOCKTYPE_UDP) {
        // A closed endpoint: its close cleared bUsing but released nothing.
        return pSockCtxt->byStatus == SOCKSTATUS_LISTEN && pSockCtxt->bUsing == 0 ? m_pListenList
                                                                                  : nullptr;
    }
    if (pSockCtxt->bUsing != 1) return nullptr;
    switch (pSockCtxt->byStatus) {
        case SOCKSTATUS_LISTEN:
            return m_pListenList;
        case SOCKSTATUS_CONNECTED:
        case SOCKSTATUS_CONNECTING:
            return m_pConnList;
        default:
            return nullptr;
    }
}

void ContextLife::MarkReleased(SockCtxt* pSockCtxt) {
    if (pSockCtxt->pHeldRecv != nullptr) {
        m_pBufPool->Free(pSockCtxt->pHeldRecv);  // pool locks are innermost
        pSockCtxt->pHeldRecv = nullptr;
    }
    pSockCtxt->bUsing = 0;
    StoreRelaxed(pSockCtxt->dwSockParam, 0);
    pSockCtxt->byStatus = SOCKSTATUS_CLOSED;
    InterlockedIncrement(&pSockCtxt->lUseSerial);
}

bool ContextLife::TryRelease(SockCtxt* pSockCtxt, LONG lSerial) {
    SockCtxtList* pList = nullptr;
    {
        CtxtLock lock(pSockCtxt);
        if (pSockCtxt->lUseSerial != lSerial || pSockCtxt->hSocket != INVALID_SOCKET ||
            !Unheld(pSockCtxt)) {
            return false;
        }
        pList = ListOf(pSockCtxt);
        if (pList == nullptr) return false;  // released already, or never published
        // A connection is told of its end before it goes: every ending raises
        // the disconnect callback (or, for a connect that failed, the result
        // callback, which marks it told), and none runs any more.
        TV_ASSERT(pSockCtxt->bySockType != SOCKTYPE_TCP ||
                  pSockCtxt->byStatus == SOCKSTATUS_LISTEN || pSockCtxt->bDisconnNotified == 1);
        TV_ASSERT((__atomic_load_n(&pSockCtxt->lCallbacks, __ATOMIC_ACQUIRE) & CALLBACKS_COUNT) ==
                  0);
        MarkReleased(pSockCtxt);
    }
    Endgame(pSockCtxt, pList);
    return true;
}

void ContextLife::Abandon(SockCtxt* pSockCtxt) {
    // Not published: no other thread knows the address, so no lock is needed.
    TV_ASSERT(LoadAcquire(pSockCtxt->lIoCount) == 0);
    CloseSocketOf(pSockCtxt);
    pSockCtxt->bDisconnNotified = 0;
    pSockCtxt->bUsing = 0;
    pSockCtxt->dwSockParam = 0;
    pSockCtxt->byStatus = SOCKSTATUS_CLOSED;
    Endgame(pSockCtxt, nullptr);
}

SockCtxt* ContextLife::Take() {
    SockCtxt* pSockCtxt = m_pCtxtPool->Alloc();
    if (pSockCtxt == nullptr) {
        NetError::Record(WSAENOBUFS);  // the cause of the open that fails for it
        return nullptr;
    }
    TV_ASSERT(pSockCtxt->bPooled == 1);  // a record is handed out once
    pSockCtxt->bPooled = 0;
    return pSockCtxt;
}

void ContextLife::Endgame(SockCtxt* pSockCtxt, SockCtxtList* pList) {
    TV_ASSERT(pSockCtxt->bPooled == 0);  // and given back once
    TV_ASSERT(pSockCtxt->hSocket == INVALID_SOCKET);
    TV_ASSERT(LoadAcquire(pSockCtxt->lIoCount) == 0 && pSockCtxt->lHostRefs == 0);
    TV_ASSERT(pSockCtxt->bUsing == 0 && pSockCtxt->pHeldRecv == nullptr);
    TV_ASSERT(m_pCtxtPool->Owns(pSockCtxt));
    if (pList != nullptr) pList->Remove(pSockCtxt);
    pSockCtxt->bPooled = 1;
    m_pCtxtPool->Free(pSockCtxt);
}
