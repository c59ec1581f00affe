// SPDX-License-Identifier: MIT
// SockCtxtList: a locked intrusive doubly linked list of open contexts,
// newest at the head. It links through the contexts' own pNext (toward the
// older neighbour) and pPrev (toward the newer one) and owns none of them.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "pool/SockCtxt.h"

// A visit of one entry; pContext is the walker's own (ForEach passes it on).
typedef void (*SockCtxtVisitor)(void* pContext, SockCtxt* pSockCtxt);

class SockCtxtList {
  public:
    SockCtxtList();
    virtual ~SockCtxtList();
    SockCtxtList(const SockCtxtList&) = delete;
    SockCtxtList& operator=(const SockCtxtList&) = delete;

    // New entries go to the head. The context must not be in a list already.
    // Add and Remove, like every call that takes the list's lock, must not be
    // made with a context's lock held: the order is the list's lock, then a
    // context's, then a pool's.
    bool Add(SockCtxt* pSockCtxt);
    // Unlinks exactly that entry, which must be in this list.
    bool Remove(SockCtxt* pSockCtxt);
    // Visits every entry from newest to oldest with the list's lock held for
    // the whole walk; the successor is read before each visit, so the visitor
    // may remove the entry it visits (the lock is re-entrant). No context's
    // lock may be held by the caller (a list's lock comes first).
    void ForEach(SockCtxtVisitor pfnVisitor, void* pContext);

    // Number of entries; walks the list under its lock.
    int Count();
    // Bytes of TCP sends posted and not yet sent, over every entry (each
    // never below 0); under the list's lock.
    uint64_t SumSendBytes();
    // True when an entry holds the socket hSocket; under the list's lock.
    bool HoldsSocket(SOCKET hSocket);
    SockCtxt* Head() const { return m_pHead; }
    SockCtxt* Tail() const { return m_pTail; }

  private:
    SockCtxt* m_pTail;  // oldest
    SockCtxt* m_pHead;  // newest
    CRITICAL_SECTION m_csLock;
};
