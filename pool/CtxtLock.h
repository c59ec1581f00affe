// SPDX-License-Identifier: MIT
// CtxtLock: holds a context's csLock for a scope, like AutoLock, and counts
// the context locks the calling thread holds, so that the lock order can be
// checked where it matters: no list lock is taken while a context's lock is
// held (a list's lock, then a context's, then a pool's: SockCtxtList
// asserts it), and the host is never called with one held.
#pragma once

#include "platform/platform.h"
#include "pool/Assert.h"
#include "pool/SockCtxt.h"

class CtxtLock {
  public:
    explicit CtxtLock(SockCtxt* pSockCtxt) : m_pcs(&pSockCtxt->csLock) {
        EnterCriticalSection(m_pcs);
        Count(1);
    }
    ~CtxtLock() { Unlock(); }
    CtxtLock(const CtxtLock&) = delete;
    CtxtLock& operator=(const CtxtLock&) = delete;

    // Leaves the lock once; later calls do nothing.
    void Unlock() {
        if (m_pcs != nullptr) {
            Count(-1);
            LeaveCriticalSection(m_pcs);
            m_pcs = nullptr;
        }
    }

    // Context locks the calling thread holds now (a re-entered one counts
    // each time); counted only where the asserts that read it are on (a
    // thread-local of a shared library costs a call per access).
    static int HeldByThisThread() { return Held(); }

  private:
    // Trivial thread-local: no destructor at thread exit.
    static int& Held() {
        static thread_local int t_nHeld = 0;
        return t_nHeld;
    }
#if defined(TALVORN_ASSERTS)
    static void Count(int nDelta) { Held() += nDelta; }
#else
    static void Count(int) {}
#endif

    CRITICAL_SECTION* m_pcs;
};
