// SPDX-License-Identifier: MIT
#include "service/ServiceGuard.h"

#include <mutex>

namespace {

// A power of two above the worker count, so host threads and workers mostly
// keep a stripe each.
const unsigned kStripes = 64;

struct alignas(64) ReaderStripe {
    volatile LONG lReaders;
    char pad[64 - sizeof(LONG)];
};

ReaderStripe g_stripes[kStripes];
volatile LONG g_lNextStripe = 0;
std::mutex g_lifecycleLock;

// Trivial thread-locals only: they need no destructor at thread exit, which
// keeps them cheap in the DLL as well.
thread_local unsigned t_nStripe = kStripes;  // not assigned yet
thread_local int t_nCallbackDepth = 0;

volatile LONG* StripeOfThisThread() {
    if (t_nStripe == kStripes) {
        t_nStripe = static_cast<unsigned>(InterlockedIncrement(&g_lNextStripe)) % kStripes;
    }
    return &g_stripes[t_nStripe].lReaders;
}

}  // namespace

ServiceGuard::ServiceGuard() : m_plStripe(StripeOfThisThread()), m_pService(nullptr) {
    // The count comes first and is a full barrier, the pointer is read after
    // it: a stop that cleared the pointer before this read either sees the
    // count or this read sees the cleared pointer.
    InterlockedIncrement(m_plStripe);
    m_pService = __atomic_load_n(&g_pNetService, __ATOMIC_SEQ_CST);
}

ServiceGuard::~ServiceGuard() { InterlockedDecrement(m_plStripe); }

CallbackScope::CallbackScope() { ++t_nCallbackDepth; }
CallbackScope::~CallbackScope() { --t_nCallbackDepth; }

bool InHostCallback() { return t_nCallbackDepth > 0; }

void LockServiceLifecycle() { g_lifecycleLock.lock(); }
void UnlockServiceLifecycle() { g_lifecycleLock.unlock(); }

void PublishService(NetService* pService) {
    __atomic_store_n(&g_pNetService, pService, __ATOMIC_SEQ_CST);
}

NetService* RetireService() {
    NetService* pService = __atomic_exchange_n(&g_pNetService, nullptr, __ATOMIC_SEQ_CST);
    if (pService == nullptr) return nullptr;
    // Every export that found the service ends in bounded time unless a
    // callback it raises on the host's thread blocks, so this wait ends too. A reader that starts
    // now finds no service and leaves its stripe again at once.
    for (unsigned nLook = 0;; ++nLook) {
        bool bQuiet = true;
        for (unsigned i = 0; i < kStripes && bQuiet; ++i) {
            bQuiet = __atomic_load_n(&g_stripes[i].lReaders, __ATOMIC_SEQ_CST) == 0;
        }
        if (bQuiet) return pService;
        // A call is short; one in a callback of the host's may take long.
        Sleep(nLook < 64 ? 0 : 1);
    }
}
