// SPDX-License-Identifier: MIT
// The completion port on its own: time-outs, posted packets, many waiting
// threads, the per-thread last error that a failed dequeue sets, and closing
// a port that threads wait on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/platform/net_test_util.h"

using namespace nettest;

namespace {

class NetPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(wsa.Result(), 0);
        ASSERT_NE(port.Get(), nullptr);
    }
    WsaSession wsa;
    Port port;
};

TEST_F(NetPort, EmptyPortTimesOutWithNullOverlappedAndWaitTimeout) {
    for (DWORD dwMs : {0u, 1u, 50u}) {
        SCOPED_TRACE(dwMs);
        SetLastError(0);
        const auto start = std::chrono::steady_clock::now();
        DWORD dwBytes = 123;
        ULONG_PTR key = 456;
        OVERLAPPED dummy;
        OVERLAPPED* pOv = &dummy;
        const BOOL bOk = GetQueuedCompletionStatus(port.Get(), &dwBytes, &key, &pOv, dwMs);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(bOk);
        EXPECT_EQ(pOv, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(WSAGetLastError(), static_cast<int>(WAIT_TIMEOUT));
        // Not early (a little slack for the clock's granularity).
        EXPECT_GE(elapsed, std::chrono::milliseconds(dwMs) - std::chrono::milliseconds(dwMs / 5));
    }
}

TEST_F(NetPort, PostedPacketsComeBackAsPostedInOrder) {
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof(ov));
    // The service's wake-up: no bytes, key 0, no OVERLAPPED.
    ASSERT_TRUE(PostQueuedCompletionStatus(port.Get(), 0, 0, nullptr));
    ASSERT_TRUE(PostQueuedCompletionStatus(port.Get(), 7, 0x1234, nullptr));
    ASSERT_TRUE(PostQueuedCompletionStatus(port.Get(), 99, 0xBEEF, &ov));

    Packet p = Dequeue(port.Get());
    EXPECT_TRUE(p.bOk);
    EXPECT_EQ(p.pOv, nullptr);
    EXPECT_EQ(p.dwBytes, 0u);
    EXPECT_EQ(p.key, 0u);

    p = Dequeue(port.Get());
    EXPECT_TRUE(p.bOk);
    EXPECT_EQ(p.pOv, nullptr);
    EXPECT_EQ(p.dwBytes, 7u);
    EXPECT_EQ(p.key, 0x1234u);

    p = Dequeue(port.Get());
    EXPECT_TRUE(p.bOk);
    EXPECT_EQ(p.pOv, &ov);
    EXPECT_EQ(p.dwBytes, 99u);
    EXPECT_EQ(p.key, 0xBEEFu);

    EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
}

// Up to 32 workers wait on one port in the library; every packet must reach
// exactly one of them, and each worker's stop packet ends exactly it.
TEST_F(NetPort, ManyThreadsEachPacketDeliveredOnce) {
    const int kThreads = 32;
    const int kPackets = 20000;
    std::vector<std::atomic<int>> seen(kPackets + 1);
    for (auto& n : seen) n = 0;
    std::atomic<int> nBadPackets{0};
    std::atomic<int> nStopped{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                Packet p = Dequeue(port.Get(), kWaitMs);
                if (!p.bOk) {
                    ++nBadPackets;  // a time-out: a packet went missing
                    return;
                }
                if (p.pOv == nullptr && p.key == 0) {
                    ++nStopped;
                    return;
                }
                if (p.key == 0 || p.key > static_cast<ULONG_PTR>(kPackets) ||
                    p.dwBytes != static_cast<DWORD>(p.key * 3)) {
                    ++nBadPackets;
                    continue;
                }
                ++seen[p.key];
            }
        });
    }
    // Posted from several threads at once too, as completions are.
    std::vector<std::thread> posters;
    for (int q = 0; q < 4; ++q) {
        posters.emplace_back([&, q] {
            for (int i = 1 + q; i <= kPackets; i += 4) {
                if (!PostQueuedCompletionStatus(port.Get(), static_cast<DWORD>(i * 3),
                                                static_cast<ULONG_PTR>(i), nullptr)) {
                    ++nBadPackets;
                }
            }
        });
    }
    for (auto& t : posters) t.join();
    // Every worker stops only after all numbered packets are taken: a stop
    // packet is queued behind them.
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(PostQueuedCompletionStatus(port.Get(), 0, 0, nullptr));
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(nBadPackets.load(), 0);
    EXPECT_EQ(nStopped.load(), kThreads);
    int nMissing = 0;
    int nTwice = 0;
    for (int i = 1; i <= kPackets; ++i) {
        if (seen[i] == 0) ++nMissing;
        if (seen[i] > 1) ++nTwice;
    }
    EXPECT_EQ(nMissing, 0);
    EXPECT_EQ(nTwice, 0);
}

// A packet posted while a thread already waits wakes it (not only threads
// that come later), also with a long time-out.
TEST_F(NetPort, PacketWakesAThreadAlreadyWaiting) {
    std::atomic<bool> bGot{false};
    Packet got;
    std::thread waiter([&] {
        got = Dequeue(port.Get(), kWaitMs);
        bGot = true;
    });
    // Whether or not the waiter is already inside the call, the packet must
    // reach it long before its time-out.
    ASSERT_TRUE(PostQueuedCompletionStatus(port.Get(), 5, 77, nullptr));
    waiter.join();
    EXPECT_TRUE(bGot.load());
    EXPECT_TRUE(got.bOk);
    EXPECT_EQ(got.key, 77u);
    EXPECT_EQ(got.dwBytes, 5u);
}

// The last error belongs to each thread: one thread's failing dequeue and
// another's failing socket call do not see each other's numbers. The threads
// meet through atomics only, since any other system call between a failure
// and the read of its number may set the number anew.
TEST_F(NetPort, LastErrorIsPerThreadAlsoAfterAFailedDequeue) {
    std::atomic<int> nFailed{0};
    auto meet = [&] {
        ++nFailed;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (nFailed.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        }
    };
    int nDequeueThread = 0;
    DWORD dwDequeueThread = 0;
    int nSocketThread = 0;
    int nSocketResult = 0;
    std::thread a([&] {
        DWORD dwBytes;
        ULONG_PTR key;
        OVERLAPPED* pOv;
        GetQueuedCompletionStatus(port.Get(), &dwBytes, &key, &pOv, 0);
        meet();
        nDequeueThread = WSAGetLastError();
        dwDequeueThread = GetLastError();
    });
    std::thread b([&] {
        nSocketResult = closesocket(INVALID_SOCKET);
        meet();
        nSocketThread = WSAGetLastError();
    });
    a.join();
    b.join();
    EXPECT_EQ(nDequeueThread, static_cast<int>(WAIT_TIMEOUT));
    EXPECT_EQ(dwDequeueThread, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(nSocketResult, SOCKET_ERROR);
    EXPECT_EQ(nSocketThread, WSAENOTSOCK);

    // A failure on another thread leaves this thread's number alone.
    std::atomic<bool> bGo{false};
    std::atomic<bool> bDone{false};
    std::thread c([&] {
        while (!bGo.load()) {
        }
        closesocket(INVALID_SOCKET);
        bDone = true;
    });
    WSASetLastError(WSAEINVAL);
    bGo = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!bDone.load() && std::chrono::steady_clock::now() < deadline) {
    }
    const int nMine = WSAGetLastError();
    c.join();
    EXPECT_TRUE(bDone.load());
    EXPECT_EQ(nMine, WSAEINVAL);
}

// Closing a port that threads wait on ends their waits: FALSE, no
// OVERLAPPED, ERROR_ABANDONED_WAIT_0. The library closes its port only
// after its workers ended, but a host may not. An associated socket keeps
// the posix port object alive, so a thread that only reaches the call after
// the close fails too, instead of touching a freed port; on Windows such a
// late call finds the handle invalid.
TEST_F(NetPort, ClosingThePortEndsTheWaitsOnIt) {
    if (IsWine())
        GTEST_SKIP() << "Wine leaves threads waiting on a closed port until their time-out";
    Sock s = NewUdp();
    ASSERT_TRUE(s.Valid());
    ASSERT_TRUE(port.Associate(s.Get(), 1));
    const int kWaiters = 4;
    std::vector<Packet> results(kWaiters);
    std::atomic<int> nStarted{0};
    std::vector<std::thread> threads;
    const HANDLE hPort = port.Get();
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            ++nStarted;
            results[static_cast<size_t>(i)] = Dequeue(hPort, kWaitMs);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (nStarted.load() < kWaiters && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    const auto closed = std::chrono::steady_clock::now();
    port.Close();
    for (auto& t : threads) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(kWaitMs / 2))
        << "a wait ran on to its time-out";
    for (const Packet& p : results) {
        EXPECT_FALSE(p.bOk);
        EXPECT_EQ(p.pOv, nullptr);
#ifdef _WIN32
        EXPECT_TRUE(p.dwError == ERROR_ABANDONED_WAIT_0 || p.dwError == ERROR_INVALID_HANDLE)
            << p.dwError;
#else
        EXPECT_EQ(p.dwError, static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
#endif
    }
}

}  // namespace
