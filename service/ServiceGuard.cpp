// SPDX-License-Identifier: MIT
#include "service/ServiceGuard.h"

#include <cstdint>
#include <mutex>

namespace {

// A power of two above the worker count, so host threads and workers mostly
// keep a stripe each.
const unsigned kStripes = kGuardStripes;

// A stripe's word: its readers in the low half, and in the high half the
// number of times (modulo 2^16) it has come back to no reader, advanced by
// the same exchange that takes the last reader off, so that a look later can
// tell that every call in progress at a picture has ended even when it never
// catches the stripe empty.
const LONG kReaderMask = 0xFFFF;
const LONG kQuietStep = 0x10000;

struct alignas(64) ReaderStripe {
    volatile LONG lWord;
    char pad[64 - sizeof(LONG)];
};

ReaderStripe g_stripes[2][kStripes];
// Advanced by every stop once the pointer is cleared; its parity chooses the
// set of stripes a guard counts in.
volatile LONG g_lEpoch = 0;
volatile LONG g_lNextStripe = 0;
std::mutex g_lifecycleLock;

// Trivial thread-locals only: they need no destructor at thread exit, which
// keeps them cheap in the DLL as well.
thread_local unsigned t_nStripe = kStripes;  // not assigned yet

unsigned StripeOfThisThread() {
    if (t_nStripe == kStripes) {
        t_nStripe = static_cast<unsigned>(InterlockedIncrement(&g_lNextStripe)) % kStripes;
    }
    return t_nStripe;
}

// Takes one reader off a stripe; the one that leaves it empty also advances
// its count of returns to no reader.
void LeaveStripe(volatile LONG* plStripe) {
    // Mostly one thread's stripe: the exchange rarely has to be repeated.
    LONG lWord = __atomic_load_n(plStripe, __ATOMIC_RELAXED);
    for (;;) {
        // The count of returns wraps: computed unsigned.
        const uint32_t uWord = static_cast<uint32_t>(lWord);
        const LONG lNext =
            static_cast<LONG>((lWord & kReaderMask) == 1 ? uWord - 1 + kQuietStep : uWord - 1);
        const LONG lSeen = InterlockedCompareExchange(plStripe, lNext, lWord);
        if (lSeen == lWord) return;
        lWord = lSeen;
    }
}

volatile LONG* Word(unsigned nIndex) {
    return &g_stripes[nIndex / kStripes][nIndex % kStripes].lWord;
}

}  // namespace

NetService* g_pNetService = nullptr;

ServiceGuard::ServiceGuard() : m_plStripe(nullptr), m_pService(nullptr) {
    const unsigned nStripe = StripeOfThisThread();
    for (;;) {
        const LONG lEpoch = __atomic_load_n(&g_lEpoch, __ATOMIC_SEQ_CST);
        m_plStripe = &g_stripes[lEpoch & 1][nStripe].lWord;
        // The count comes first and is a full barrier, the pointer is read
        // after it: a stop that cleared the pointer before this read either
        // sees the count or this read sees the cleared pointer.
        InterlockedIncrement(m_plStripe);
        m_pService = __atomic_load_n(&g_pNetService, __ATOMIC_SEQ_CST);
        // Still the epoch it counted in: a stop that comes later waits for
        // this set. Otherwise a stop came in between, and the set it waited
        // for may not have held this count: counted again in the new one.
        if (__atomic_load_n(&g_lEpoch, __ATOMIC_SEQ_CST) == lEpoch) return;
        LeaveStripe(m_plStripe);
    }
}

ServiceGuard::~ServiceGuard() { LeaveStripe(m_plStripe); }

void PictureGuards(GuardPicture* pPicture) {
    // The change the picture is taken after comes before the look at any
    // stripe: a call whose count the picture misses sees the change.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    for (unsigned i = 0; i < kGuardWords; ++i) {
        pPicture->alWords[i] = __atomic_load_n(Word(i), __ATOMIC_SEQ_CST);
    }
}

bool GuardsPassedSince(const GuardPicture& picture) {
    for (unsigned i = 0; i < kGuardWords; ++i) {
        const LONG lThen = picture.alWords[i];
        if ((lThen & kReaderMask) == 0) continue;
        const LONG lNow = __atomic_load_n(Word(i), __ATOMIC_ACQUIRE);
        if (((lNow ^ lThen) & ~kReaderMask) == 0) return false;  // not empty once since
    }
    return true;
}

void LockServiceLifecycle() { g_lifecycleLock.lock(); }
void UnlockServiceLifecycle() { g_lifecycleLock.unlock(); }
bool TryLockServiceLifecycle() { return g_lifecycleLock.try_lock(); }

void PublishService(NetService* pService) {
    __atomic_store_n(&g_pNetService, pService, __ATOMIC_SEQ_CST);
}

NetService* RetireService() {
    NetService* pService = __atomic_exchange_n(&g_pNetService, nullptr, __ATOMIC_SEQ_CST);
    if (pService == nullptr) return nullptr;
    // Only the readers of the epoch that ends can hold the service: a guard
    // that found it had read this epoch before the pointer was cleared, and
    // counted in its set before that.
    const LONG lEpoch = __atomic_fetch_add(&g_lEpoch, 1, __ATOMIC_SEQ_CST);
    ReaderStripe* pSet = g_stripes[lEpoch & 1];
    // Every export that found the service ends in bounded time unless a
    // callback it raises on the host's thread blocks, so this wait ends too.
    for (unsigned nLook = 0;; ++nLook) {
        bool bQuiet = true;
        for (unsigned i = 0; i < kStripes && bQuiet; ++i) {
            bQuiet = (__atomic_load_n(&pSet[i].lWord, __ATOMIC_SEQ_CST) & kReaderMask) == 0;
        }
        if (bQuiet) return pService;
        // A call is short; one in a callback of the host's may take long.
        Sleep(nLook < 64 ? 0 : 1);
    }
}
