// SPDX-License-Identifier: MIT
#include "pool/SockCtxtList.h"

#include "pool/Assert.h"
#include "pool/AtomicField.h"
#include "pool/AutoLock.h"
#include "pool/CtxtLock.h"

SockCtxtList::SockCtxtList() : m_pTail(nullptr), m_pHead(nullptr) {
    InitializeCriticalSection(&m_csLock);
}

SockCtxtList::~SockCtxtList() { DeleteCriticalSection(&m_csLock); }

bool SockCtxtList::Add(SockCtxt* pSockCtxt) {
    if (pSockCtxt == nullptr) return false;
    TV_ASSERT(CtxtLock::HeldByThisThread() == 0);
    AutoLock lock(&m_csLock);
    pSockCtxt->pNext = m_pHead;
    pSockCtxt->pPrev = nullptr;
    if (m_pHead != nullptr) {
        m_pHead->pPrev = pSockCtxt;
    } else {
        m_pTail = pSockCtxt;
    }
    m_pHead = pSockCtxt;
    return true;
}

bool SockCtxtList::Remove(SockCtxt* pSockCtxt) {
    if (pSockCtxt == nullptr) return false;
    TV_ASSERT(CtxtLock::HeldByThisThread() == 0);
    AutoLock lock(&m_csLock);
    if (pSockCtxt->pPrev != nullptr) {
        pSockCtxt->pPrev->pNext = pSockCtxt->pNext;
    } else {
        m_pHead = pSockCtxt->pNext;
    }
    if (pSockCtxt->pNext != nullptr) {
        pSockCtxt->pNext->pPrev = pSockCtxt->pPrev;
    } else {
        m_pTail = pSockCtxt->pPrev;
    }
    return true;
}

void SockCtxtList::ForEach(SockCtxtVisitor pfnVisitor, void* pContext) {
    TV_ASSERT(CtxtLock::HeldByThisThread() == 0);
    AutoLock lock(&m_csLock);
    SockCtxt* pEntry = m_pHead;
    while (pEntry != nullptr) {
        SockCtxt* pOlder = pEntry->pNext;
        pfnVisitor(pContext, pEntry);
        pEntry = pOlder;
    }
}

int SockCtxtList::Count() {
    AutoLock lock(&m_csLock);
    int n = 0;
    for (SockCtxt* p = m_pHead; p != nullptr; p = p->pNext) ++n;
    return n;
}

bool SockCtxtList::HoldsSocket(SOCKET hSocket) {
    AutoLock lock(&m_csLock);
    for (SockCtxt* p = m_pHead; p != nullptr; p = p->pNext) {
        // Read without the context's lock (list before context): a socket
        // closed meanwhile reads as closed or as the value it had.
        if (LoadRelaxed(p->hSocket) == hSocket) return true;
    }
    return false;
}

uint64_t SockCtxtList::SumSendBytes() {
    AutoLock lock(&m_csLock);
    uint64_t qwSum = 0;
    for (SockCtxt* p = m_pHead; p != nullptr; p = p->pNext) {
        // Without the context's lock (list before context), as
        // IOCP_GetConnSendBytes reads it: a completion may be counted off
        // just before its post's add is seen, so a figure below 0 is 0.
        const LONG lBytes = LoadAcquire(p->lSendBytes);
        if (lBytes > 0) qwSum += static_cast<uint64_t>(lBytes);
    }
    return qwSum;
}
