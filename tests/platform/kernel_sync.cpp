// SPDX-License-Identifier: MIT
// Events and critical sections as the library relies on them: auto-reset
// events that let one waiter through per SetEvent, time-outs, and locks that
// the owning thread may enter again while others are kept out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "files_test_util.h"
#include "platform/platform.h"

namespace {

using tvtest::WaitUntil;

struct Waiters {
    HANDLE hEvent = nullptr;
    std::atomic<int> nStarted{0};
    std::atomic<int> nReleased{0};
};

DWORD WINAPI WaitOnce(LPVOID pv) {
    Waiters* w = static_cast<Waiters*>(pv);
    ++w->nStarted;
    if (WaitForSingleObject(w->hEvent, INFINITE) == WAIT_OBJECT_0) ++w->nReleased;
    return 0;
}

class KernelSync : public ::testing::Test {
  protected:
    void StartWaiters(Waiters* w, int n) {
        for (int i = 0; i < n; ++i) {
            HANDLE h = CreateThread(nullptr, 0, WaitOnce, w, 0, nullptr);
            ASSERT_NE(h, nullptr);
            m_threads.push_back(h);
        }
        ASSERT_TRUE(WaitUntil([&] { return w->nStarted == n; }));
    }
    void TearDown() override {
        for (HANDLE h : m_threads) {
            EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
            CloseHandle(h);
        }
    }
    std::vector<HANDLE> m_threads;
};

TEST_F(KernelSync, AutoResetEventReleasesOneWaiterPerSet) {
    Waiters w;
    w.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(w.hEvent, nullptr);
    StartWaiters(&w, 3);

    ASSERT_TRUE(SetEvent(w.hEvent));
    ASSERT_TRUE(WaitUntil([&] { return w.nReleased >= 1; }));
    // The one release used the event up: it is clear again, and the other
    // two waiters stay blocked.
    EXPECT_EQ(WaitForSingleObject(w.hEvent, 50), WAIT_TIMEOUT);
    EXPECT_EQ(w.nReleased, 1);

    // Two sets in a row release two waiters, even if neither has run in
    // between: the release happens inside SetEvent.
    ASSERT_TRUE(SetEvent(w.hEvent));
    ASSERT_TRUE(SetEvent(w.hEvent));
    EXPECT_TRUE(WaitUntil([&] { return w.nReleased == 3; }));
    EXPECT_EQ(WaitForSingleObject(w.hEvent, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(w.hEvent));
}

TEST_F(KernelSync, AutoResetEventSetWithoutWaiterStaysSetForOneWait) {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(h));
    ASSERT_TRUE(SetEvent(h));  // a set event is not counted twice
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(h));
    ASSERT_TRUE(ResetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    CloseHandle(h);

    HANDLE hInitiallySet = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(hInitiallySet, nullptr);
    EXPECT_EQ(WaitForSingleObject(hInitiallySet, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(hInitiallySet, 0), WAIT_TIMEOUT);
    CloseHandle(hInitiallySet);
}

TEST_F(KernelSync, ManualResetEventReleasesEveryWaiterUntilReset) {
    Waiters w;
    w.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(w.hEvent, nullptr);
    StartWaiters(&w, 3);
    EXPECT_EQ(WaitForSingleObject(m_threads[0], 30), WAIT_TIMEOUT);
    EXPECT_EQ(w.nReleased, 0);
    ASSERT_TRUE(SetEvent(w.hEvent));
    EXPECT_TRUE(WaitUntil([&] { return w.nReleased == 3; }));
    EXPECT_EQ(WaitForSingleObject(w.hEvent, 0), WAIT_OBJECT_0);  // still set
    ASSERT_TRUE(ResetEvent(w.hEvent));
    EXPECT_EQ(WaitForSingleObject(w.hEvent, 0), WAIT_TIMEOUT);
    CloseHandle(w.hEvent);
}

TEST_F(KernelSync, WaitTimesOutAfterItsTime) {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(h, 100), WAIT_TIMEOUT);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // Windows may end a wait up to one clock tick (about 16 ms) early.
    EXPECT_GE(ms, 80);
    CloseHandle(h);
}

TEST_F(KernelSync, HandleErrors) {
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// ---------------------------------------------------------------- critical sections

struct Guarded {
    CRITICAL_SECTION cs;
    long nCounter = 0;  // written only under cs
    std::atomic<int> nTryResult{-1};
};

DWORD WINAPI TryFromOtherThread(LPVOID pv) {
    Guarded* g = static_cast<Guarded*>(pv);
    const BOOL bGot = TryEnterCriticalSection(&g->cs);
    if (bGot) LeaveCriticalSection(&g->cs);
    g->nTryResult = bGot ? 1 : 0;
    return 0;
}

DWORD WINAPI AddUnderLock(LPVOID pv) {
    Guarded* g = static_cast<Guarded*>(pv);
    for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&g->cs);
        EnterCriticalSection(&g->cs);  // re-entered, as the library's locks are
        const long n = g->nCounter;
        g->nCounter = n + 1;
        LeaveCriticalSection(&g->cs);
        LeaveCriticalSection(&g->cs);
    }
    return 0;
}

// Runs TryFromOtherThread on a thread of its own and returns what it got.
int TryOnOtherThread(Guarded* g) {
    g->nTryResult = -1;
    HANDLE h = CreateThread(nullptr, 0, TryFromOtherThread, g, 0, nullptr);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return -1;
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    CloseHandle(h);
    return g->nTryResult;
}

TEST(KernelCriticalSection, OwnerReentersOthersWaitUntilEveryLeave) {
    Guarded g;
    InitializeCriticalSection(&g.cs);
    EnterCriticalSection(&g.cs);
    EXPECT_TRUE(TryEnterCriticalSection(&g.cs));  // the owner, a third time
    EnterCriticalSection(&g.cs);
    EXPECT_EQ(TryOnOtherThread(&g), 0);
    LeaveCriticalSection(&g.cs);
    LeaveCriticalSection(&g.cs);
    EXPECT_EQ(TryOnOtherThread(&g), 0);  // still held once
    LeaveCriticalSection(&g.cs);
    EXPECT_EQ(TryOnOtherThread(&g), 1);
    DeleteCriticalSection(&g.cs);
}

TEST(KernelCriticalSection, ExcludesOtherThreads) {
    Guarded g;
    InitializeCriticalSection(&g.cs);
    std::vector<HANDLE> threads;
    for (int i = 0; i < 4; ++i) {
        HANDLE h = CreateThread(nullptr, 0, AddUnderLock, &g, 0, nullptr);
        ASSERT_NE(h, nullptr);
        threads.push_back(h);
    }
    for (HANDLE h : threads) {
        EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    EXPECT_EQ(g.nCounter, 4 * 20000);
    DeleteCriticalSection(&g.cs);
}

}  // namespace
