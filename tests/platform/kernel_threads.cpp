// SPDX-License-Identifier: MIT
// Threads and the per-thread state the library relies on: a thread runs at
// once and tells its id, its handle is signalled when it ends, closing the
// handle of a running thread leaves the thread running, and the last error
// belongs to each thread alone.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

struct ThreadProbe {
    HANDLE hGo = nullptr;    // the thread waits for this before it ends
    HANDLE hDone = nullptr;  // set as the thread's last action
    std::atomic<DWORD> dwSeenId{0};
    std::atomic<DWORD> dwFirstError{0xFFFFFFFFu};
    std::atomic<DWORD> dwErrorAfterSet{0};
    std::atomic<int> nWsaErrorAfterSet{0};
};

DWORD WINAPI ProbeMain(LPVOID pv) {
    ThreadProbe* p = static_cast<ThreadProbe*>(pv);
    p->dwSeenId = GetCurrentThreadId();
    p->dwFirstError = GetLastError();
    SetLastError(5678);
    p->dwErrorAfterSet = GetLastError();
    WSASetLastError(WSAECONNRESET);
    p->nWsaErrorAfterSet = static_cast<int>(GetLastError());
    if (p->hGo != nullptr) WaitForSingleObject(p->hGo, INFINITE);
    if (p->hDone != nullptr) SetEvent(p->hDone);
    return 0;
}

DWORD WINAPI WaitForGo(LPVOID pv) {
    WaitForSingleObject(static_cast<HANDLE>(pv), INFINITE);
    return 0;
}

TEST(KernelThread, RunsAtOnceTellsItsIdAndSignalsItsEnd) {
    ThreadProbe probe;
    DWORD dwId = 0;
    HANDLE h = CreateThread(nullptr, 0, ProbeMain, &probe, 0, &dwId);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_NE(dwId, 0u);
    EXPECT_EQ(probe.dwSeenId, dwId);
    EXPECT_NE(dwId, GetCurrentThreadId());
    // An ended thread stays signalled.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(h));
}

// A thread ended from inside its entry function (as a host's callback may
// end the thread it runs on) is ended for its waiters too.
DWORD WINAPI EndsItself(LPVOID pv) {
    static_cast<std::atomic<int>*>(pv)->store(1);
#if defined(_WIN32)
    ExitThread(7);
#else
    pthread_exit(nullptr);
#endif
    static_cast<std::atomic<int>*>(pv)->store(2);  // never reached
    return 0;
}

TEST(KernelThread, EndedInsideItsEntryFunctionSignalsItsEnd) {
    std::atomic<int> nReached{0};
    HANDLE h = CreateThread(nullptr, 0, EndsItself, &nReached, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(nReached.load(), 1);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(KernelThread, WaitTimesOutWhileRunningAndCloseLeavesItRunning) {
    ThreadProbe probe;
    probe.hGo = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    probe.hDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(probe.hGo, nullptr);
    ASSERT_NE(probe.hDone, nullptr);
    HANDLE h = CreateThread(nullptr, 0, ProbeMain, &probe, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(h));  // detaches; the thread goes on
    ASSERT_TRUE(SetEvent(probe.hGo));
    EXPECT_EQ(WaitForSingleObject(probe.hDone, 5000), WAIT_OBJECT_0);
    // The thread may still be returning from SetEvent; the event lives on
    // until that call is over, whatever this thread does with its handle.
    CloseHandle(probe.hDone);
    CloseHandle(probe.hGo);
}

TEST(KernelThread, ManyThreadsHaveDistinctIdsAndEveryWaitReturns) {
    HANDLE hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hGo, nullptr);
    std::vector<HANDLE> threads;
    std::set<DWORD> ids;
    for (int i = 0; i < 16; ++i) {
        DWORD dwId = 0;
        HANDLE h = CreateThread(nullptr, 64 * 1024, WaitForGo, hGo, 0, &dwId);
        ASSERT_NE(h, nullptr);
        threads.push_back(h);
        ids.insert(dwId);
    }
    EXPECT_EQ(ids.size(), threads.size());
    EXPECT_EQ(ids.count(GetCurrentThreadId()), 0u);
    ASSERT_TRUE(SetEvent(hGo));
    for (HANDLE h : threads) {
        EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    CloseHandle(hGo);
}

TEST(KernelThread, LastErrorBelongsToEachThread) {
    SetLastError(1234);
    ThreadProbe probe;
    HANDLE h = CreateThread(nullptr, 0, ProbeMain, &probe, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    CloseHandle(h);
    EXPECT_EQ(probe.dwFirstError, 0u);  // a new thread starts clear
    EXPECT_EQ(probe.dwErrorAfterSet, 5678u);
    // Windows Sockets' last error is the same per-thread value.
    EXPECT_EQ(probe.nWsaErrorAfterSet, WSAECONNRESET);
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_EQ(WSAGetLastError(), 1234);
    WSASetLastError(WSAEWOULDBLOCK);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEWOULDBLOCK));
}

TEST(KernelThread, IdsOfThisThreadAndProcessAreStable) {
    EXPECT_NE(GetCurrentThreadId(), 0u);
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
    EXPECT_NE(GetCurrentProcessId(), 0u);
    EXPECT_EQ(GetCurrentProcessId(), GetCurrentProcessId());
}

// ---------------------------------------------------------------- ticks and the machine

TEST(KernelSystem, TickCountFollowsTimeAndIsTheLowPartOfTheLongCount) {
    const ULONGLONG q0 = GetTickCount64();
    const DWORD dw0 = GetTickCount();
    const auto t0 = std::chrono::steady_clock::now();
    Sleep(60);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    const DWORD dw1 = GetTickCount();
    const ULONGLONG q1 = GetTickCount64();
    EXPECT_GE(elapsed, 40);  // Sleep may end up to a clock tick early
    // Differences taken unsigned, as the library takes them, so a wrap of
    // the 32-bit count between the readings would not matter.
    const DWORD dwDiff = dw1 - dw0;
    EXPECT_GE(dwDiff + 20, static_cast<DWORD>(elapsed) / 2);
    EXPECT_LE(dwDiff, static_cast<DWORD>(elapsed) + 100);
    EXPECT_GE(q1, q0);
    EXPECT_LE(static_cast<DWORD>(dw0 - static_cast<DWORD>(q0)), 50u);
}

TEST(KernelSystem, SystemInfoCountsTheProcessorsThisProcessMayRunOn) {
    SYSTEM_INFO si = {};
    GetSystemInfo(&si);
    EXPECT_GE(si.dwNumberOfProcessors, 1u);
    EXPECT_LE(si.dwNumberOfProcessors, 4096u);
#if defined(_WIN32)
    // The standard library may count only the processors this process may
    // run on (a subset when its affinity is restricted, as under taskset).
    const unsigned nHardware = std::thread::hardware_concurrency();
    if (nHardware != 0) {
        EXPECT_GE(si.dwNumberOfProcessors, nHardware);
    }
#else
    // Not the online processors: under taskset those are more.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_EQ(si.dwNumberOfProcessors, static_cast<DWORD>(CPU_COUNT(&set)));
#endif
    EXPECT_GE(si.dwPageSize, 4096u);
    EXPECT_EQ(si.dwPageSize & (si.dwPageSize - 1), 0u);
    EXPECT_EQ(si.dwAllocationGranularity, 65536u);
    EXPECT_NE(si.dwActiveProcessorMask, 0u);
}

#if !defined(_WIN32)
// A thread restricted to one processor (as a process under "taskset -c N" is)
// is told of that one, with its bit in the mask, whichever it is.
TEST(KernelSystem, SystemInfoFollowsARestrictedAffinity) {
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    int nLast = -1;
    for (int i = 0; i < CPU_SETSIZE && i < 64; ++i) {
        if (CPU_ISSET(i, &saved)) nLast = i;
    }
    ASSERT_GE(nLast, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(nLast, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    SYSTEM_INFO si = {};
    GetSystemInfo(&si);
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(si.dwNumberOfProcessors, 1u);
    EXPECT_EQ(si.dwActiveProcessorMask, static_cast<DWORD_PTR>(1) << nLast);
}
#endif

}  // namespace
