// SPDX-License-Identifier: MIT
// What a burst takes comes back: a tight loop of UDP endpoints opened and
// closed, and a burst of connections that their peers close, leave the
// buffer pool (and on Linux the process's resident memory) within a few MB
// of where they started once the idle-check thread has trimmed it, and the
// service serves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_util.h"
#include "service/ServiceGuard.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

using namespace reltest;

namespace {

// Resident bytes of this process, or 0 where the test does not read them:
// under Wine the figure is mostly Wine's own, and the sanitizers keep freed
// memory in quarantine and shadow memory beside it.
uint64_t ResidentBytes() {
#if defined(_WIN32)
    return 0;
#else
    if (kSanitized) return 0;
    FILE* pFile = std::fopen("/proc/self/statm", "r");
    if (pFile == nullptr) return 0;
    unsigned long ulSize = 0;
    unsigned long ulResident = 0;
    const int n = std::fscanf(pFile, "%lu %lu", &ulSize, &ulResident);
    std::fclose(pFile);
    return n == 2 ? static_cast<uint64_t>(ulResident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE))
                  : 0;
#endif
}

// A few MB: what the heap, the log and the layer's tables may keep of a burst.
constexpr uint64_t kRssSlack = 4u << 20;

// Echoes TCP data and counts datagrams; keeps no bytes.
class EchoHost : public Host {
  public:
    void OnRecv(DWORD dwSockType, const unsigned char* pData, DWORD dwLen, const sockaddr_in*,
                SockCtxt* p, DWORD) override {
        if (dwLen == 4 && std::memcmp(pData, "hold", 4) == 0) {
            // The worker stays in this callback until the test lets it go.
            std::unique_lock<std::mutex> lock(m_holdLock);
            bHeld = true;
            m_holdCv.notify_all();
            m_holdCv.wait(lock, [this] { return !bHeld; });
            return;
        }
        if (dwSockType == SOCKTYPE_UDP) {
            ++nDatagrams;
            return;
        }
        nTcpBytes += dwLen;
        if (SendTcpSplit(p, reinterpret_cast<const char*>(pData), dwLen, dwLen) != 0) {
            ++nEchoRefused;
        }
    }
    void OnConn(const sockaddr_in*, const sockaddr_in*, SockCtxt* p, DWORD, DWORD*) override {
        // A small send buffer, when asked for: the echo then waits in the
        // library's buffers, not in the kernel's.
        if (bSmallSendBuf) {
            const int nSmall = 4096;
            setsockopt(p->hSocket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&nSmall),
                       sizeof(nSmall));
        }
        pLastConn = p;
        std::lock_guard<std::mutex> lock(m_holdLock);
        conns.push_back(p);
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(m_holdLock);
        return m_holdCv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                 [this] { return bHeld; });
    }
    void LetGo() {
        std::lock_guard<std::mutex> lock(m_holdLock);
        bHeld = false;
        m_holdCv.notify_all();
    }
    std::vector<SockCtxt*> Conns() {
        std::lock_guard<std::mutex> lock(m_holdLock);
        return conns;
    }
    bool bSmallSendBuf = false;
    void OnDis(SockCtxt*, DWORD) override { ++nDiss; }
    std::atomic<int> nDatagrams{0};
    std::atomic<int> nEchoRefused{0};
    std::atomic<int> nDiss{0};
    std::atomic<uint64_t> nTcpBytes{0};
    std::atomic<SockCtxt*> pLastConn{nullptr};

  private:
    std::mutex m_holdLock;
    std::condition_variable m_holdCv;
    bool bHeld = false;
    std::vector<SockCtxt*> conns;  // every connection accepted, in order
};

class ReliabilityMemory : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(host.Register(), 0);
        NetServiceTestAccess::SetPeriodicGiveBack(Svc(), true);
    }
    void TearDown() override {
        // The closing of what is left reads records that a give-back in
        // progress could destroy under it: off first, which waits for it.
        if (g_pNetService != nullptr && g_pNetService->IsStarted()) {
            NetServiceTestAccess::SetPeriodicGiveBack(Svc(), false);
        }
        HostTest::TearDown();
    }

    int BufRecords() const { return NetServiceTestAccess::BufPool(Svc())->TotalCount(); }

    // Waits for the idle-check thread's trim (every CHECK_INTERVAL) to bring
    // the buffer pool down to nRecords records at most.
    bool WaitTrimmedTo(int nRecords) const {
        return WaitUntil([&] { return BufRecords() <= nRecords; }, 2 * CHECK_INTERVAL + kWaitMs);
    }

    // A datagram through a fresh endpoint: the service still serves.
    void ExpectUdpServes() {
        SockCtxt* pUdp = nullptr;
        ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 0x5E5Eu, &pUdp), 0);
        uint16_t wOwn = 0;
        Sock peer = UdpLoopback(&wOwn);
        const sockaddr_in to = Loopback(PortOf(pUdp->hSocket));
        ASSERT_EQ(
            sendto(peer.Get(), "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            4);
        EXPECT_TRUE(WaitUntil([&] { return host.nDatagrams.load() > 0; }));
        EXPECT_EQ(IOCP_CloseUdpListen(pUdp), 0);
    }

    EchoHost host;  // a member: it outlives the service the fixture stops
};

}  // namespace

// Endpoints opened and closed back to back: their receives come back about
// as fast as the opens take them, the pool grows by a bounded amount, and
// after the loop the trim gives back what it grew.
TEST_F(ReliabilityMemory, UdpOpenCloseLoopEndsWhereItStarted) {
    // Fewer where every socket call is slower (sanitized builds, Wine).
    const int kCycles = kSanitized || IsWine() ? 3000 : 20000;
    auto cycles = [](int n) {
        for (int i = 0; i < n; ++i) {
            SockCtxt* p = nullptr;
            if (IOCP_OpenUdpListen("127.0.0.1", 0, 0x10000u + static_cast<DWORD>(i), &p) != 0)
                return false;
            if (IOCP_CloseUdpListen(p) != 0) return false;
        }
        return true;
    };
    // Warmed up: the layer's tables, the log file and the heap have what a
    // cycle needs; the baseline is taken after a trim.
    ASSERT_TRUE(cycles(500));
    // Settled: the warm-up's endpoints released and their aborted receives
    // back (workers may still be handing the last ones on).
    ASSERT_TRUE(WaitUntil([&] {
        const Usage u = UsageOf(Svc());
        return Counts().nListens == 0 && u.nBufs == 0 && u.nCtxts == 0;
    })) << UsageOf(Svc());
    const Usage idle = UsageOf(Svc());
    NetServiceTestAccess::GiveBackMemory(Svc(), kWaitMs);
    const int nBase = BufRecords();
    const uint64_t qwRssBase = ResidentBytes();

    int nPeak = nBase;
    for (int done = 0; done < kCycles; done += 250) {
        ASSERT_TRUE(cycles(250)) << "after " << done << " cycles";
        nPeak = std::max(nPeak, BufRecords());
    }
    Figure("udp_open_close_cycles", static_cast<uint64_t>(kCycles));
    Figure("buffer_records_at_most_during_the_loop", static_cast<uint64_t>(nPeak));
    // A closed endpoint's receives come back while the loop runs: far fewer
    // are out at once than all the loop posted.
    EXPECT_LT(nPeak, nBase + kCycles * UDP_RECV_COUNT / 4);
    ASSERT_TRUE(WaitUntil([&] { return UsageOf(Svc()) == idle; })) << UsageOf(Svc());
    EXPECT_TRUE(WaitTrimmedTo(nBase + NetServiceTestAccess::BufPool(Svc())->BlockSize()))
        << BufRecords() << " buffer records, " << nBase << " before";
    if (qwRssBase != 0) {
        // The blocks are destroyed just after they left the count.
        EXPECT_TRUE(WaitUntil([&] { return ResidentBytes() <= qwRssBase + kRssSlack; }))
            << "resident " << ResidentBytes() << ", " << qwRssBase << " before";
        Figure("resident_bytes_before", qwRssBase);
        Figure("resident_bytes_after", ResidentBytes());
    }
    ExpectUdpServes();
}

// A burst of connections whose peers send a message and read none of its
// echo (through a small window, so that most of it waits in the library's
// buffers), then reset: once they are gone the trim gives back the buffer
// blocks the burst took, and the host serves the next peer.
TEST_F(ReliabilityMemory, BurstOfPeerClosedConnectionsGivesItsBuffersBack) {
    host.bSmallSendBuf = true;
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 2), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return UsageOf(Svc()).nBufs == 2; }));
    const Usage idle = UsageOf(Svc());
    NetServiceTestAccess::GiveBackMemory(Svc(), kWaitMs);
    const int nBase = BufRecords();
    const int nBlock = NetServiceTestAccess::BufPool(Svc())->BlockSize();
    // A block goes only when all of it is free: each buffer still in use
    // (the listener's accepts) may keep one block beside the reserve.
    const int nAfterBar = nBase + (idle.nBufs + 1) * nBlock;
    const uint64_t qwRssBase = ResidentBytes();

    const int kPeers = Scaled(500, 200);
    const std::string msg = Pattern(64 * TALVORN_IO_SIZE, 5);
    std::vector<Sock> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(ConnectSmallWindow(wPort, 4096));
        ASSERT_TRUE(peers.back().Valid()) << i;
        ASSERT_TRUE(SendAll(peers.back().Get(), msg)) << i;
    }
    ASSERT_TRUE(WaitUntil([&] {
        return host.nTcpBytes.load() == static_cast<uint64_t>(kPeers) * msg.size();
    })) << host.nTcpBytes.load();
    const int nPeak = BufRecords();
    const uint64_t qwRssPeak = ResidentBytes();
    Figure("buffer_records_during_the_burst", static_cast<uint64_t>(nPeak));
    EXPECT_GT(nPeak, 4 * nAfterBar) << "no burst to give back";
    for (Sock& s : peers) s.Abort();
    ASSERT_TRUE(SweepAllConns(Svc()));
    ASSERT_TRUE(WaitUntil([&] { return UsageOf(Svc()) == idle; })) << UsageOf(Svc());
    EXPECT_TRUE(WaitTrimmedTo(nAfterBar))
        << BufRecords() << " buffer records, " << nBase << " before";
    // Most of what the burst took leaves the process once the blocks are
    // destroyed (just after they left the count). Not all: the heap keeps
    // part of what the sockets' read-ahead took.
    if (qwRssBase != 0) {
        EXPECT_TRUE(WaitUntil([&] {
            return ResidentBytes() <= qwRssBase + (qwRssPeak - qwRssBase) / 3;
        })) << "resident "
            << ResidentBytes() << ", " << qwRssBase << " before, " << qwRssPeak << " at the peak";
        Figure("resident_bytes_before", qwRssBase);
        Figure("resident_bytes_at_the_peak", qwRssPeak);
        Figure("resident_bytes_after", ResidentBytes());
    }
    Sock next = ConnectLoopback(wPort);
    std::string echo;
    ASSERT_TRUE(SendAll(next.Get(), "next"));
    EXPECT_TRUE(RecvExactly(next.Get(), 4, &echo) && echo == "next");
    EXPECT_EQ(host.nEchoRefused.load(), 0);
}

// The contexts of a burst of connections go back to the system once they
// are released, but only when no thread may still hold the address of one:
// a host call in progress and a worker inside a callback each keep the
// retired blocks' memory until they return. A handle into a block given back
// is then refused without being read.
TEST_F(ReliabilityMemory, BurstOfContextsGoesBackOnlyOnceNoThreadCanHoldOne) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 2), nullptr);
    SockCtxtPool* const pPool = NetServiceTestAccess::CtxtPool(Svc());
    NetServiceTestAccess::GiveBackMemory(Svc(), kWaitMs);
    const int nBase = pPool->TotalCount();
    const int nBlock = pPool->BlockSize();
    const int kPeers = Scaled(400, 150);
    // kPeers connections accepted, then reset: their contexts are released
    // at once, and nConnsLeft stay.
    auto burst = [&](size_t nConnsLeft) {
        std::vector<Sock> peers;
        const size_t nBefore = host.Conns().size();
        for (int i = 0; i < kPeers; ++i) {
            peers.push_back(ConnectLoopback(wPort));
            if (!peers.back().Valid()) return false;
        }
        if (!WaitUntil([&] { return host.Conns().size() == nBefore + kPeers; })) return false;
        if (pPool->TotalCount() <= nBase + 4 * nBlock) return false;  // no burst to give back
        for (Sock& s : peers) s.Abort();
        return WaitUntil([&] {
            return static_cast<size_t>(NetServiceTestAccess::ConnList(Svc())->Count()) ==
                   nConnsLeft;
        });
    };
    auto destroyed = [&] {
        return WaitUntil([&] {
            NetServiceTestAccess::GiveBackMemory(Svc(), 50);
            return !pPool->HasRetired();
        });
    };

    {
        ServiceGuard inCall;  // a host's export call from before the releases
        ASSERT_TRUE(burst(0));
        EXPECT_EQ(NetServiceTestAccess::GiveBackMemory(Svc(), 50), 0);
        EXPECT_TRUE(pPool->HasRetired()) << "nothing retired, or destroyed under a call";
    }
    EXPECT_TRUE(destroyed());
    EXPECT_LE(pPool->TotalCount(), nBase + 3 * nBlock);

    // A worker kept inside a data callback of a connection that stays.
    Sock holder = ConnectLoopback(wPort);
    ASSERT_TRUE(SendAll(holder.Get(), "hold"));
    ASSERT_TRUE(host.WaitHeld());
    ASSERT_TRUE(burst(1));
    EXPECT_EQ(NetServiceTestAccess::GiveBackMemory(Svc(), 50), 0);
    EXPECT_TRUE(pPool->HasRetired()) << "nothing retired, or destroyed under a callback";
    host.LetGo();
    EXPECT_TRUE(destroyed());
    EXPECT_LE(pPool->TotalCount(), nBase + 3 * nBlock);
    Figure("context_records_before", static_cast<uint64_t>(nBase));
    Figure("context_records_after", static_cast<uint64_t>(pPool->TotalCount()));

    int nGone = 0;
    for (SockCtxt* p : host.Conns()) {
        if (pPool->Owns(p)) continue;
        ++nGone;
        int32_t n = 0;
        EXPECT_EQ(IOCP_GetConnIOCount(p, &n), TALVORN_BAD_HANDLE);
        EXPECT_EQ(IOCP_CloseTcpConn(p), TALVORN_BAD_HANDLE);
    }
    EXPECT_GT(nGone, 0) << "no handle of a block given back";

    std::string echo;
    ASSERT_TRUE(SendAll(holder.Get(), "next"));
    EXPECT_TRUE(RecvExactly(holder.Get(), 4, &echo) && echo == "next");
}

// A connection that ends with a long queue of pieces (the most the socket
// takes from a peer that reads nothing) hands them back while new peers are
// served: the longest wait of a fresh connection for its first echo during
// the teardown stays short, not seconds of one log line per piece.
TEST_F(ReliabilityMemory, LongSendQueueEndsWithoutHoldingUpAccepts) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 16), nullptr);
    const Usage idle = UsageOf(Svc());
    Sock slow = ConnectSmallWindow(wPort, 4096);
    ASSERT_TRUE(slow.Valid());
    ASSERT_TRUE(WaitUntil([&] { return host.pLastConn.load() != nullptr; }));
    SockCtxt* p = host.pLastConn.load();
    ASSERT_TRUE(WaitUntil([&] { return StateOf(p).lIoCount >= 1; }));

    // Fresh peers, one after another, each timed from its connect to its echo.
    std::atomic<bool> bStop{false};
    std::atomic<int> nProbes{0};
    std::atomic<int> nProbeFailed{0};
    std::atomic<long long> llLongestUs{0};
    std::thread prober([&] {
        while (!bStop.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            Sock c = ConnectLoopback(wPort);
            std::string echo;
            if (!c.Valid() || !SendAll(c.Get(), "x") || !RecvExactly(c.Get(), 1, &echo)) {
                ++nProbeFailed;
            }
            const long long llUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - t0)
                                       .count();
            if (llUs > llLongestUs.load()) llLongestUs = llUs;
            ++nProbes;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    // As much as the connection takes: 64 KiB messages until one is refused
    // (the socket's bound, or the library's where the system has none) or
    // 32 MiB are queued.
    const std::string msg = Pattern(64 * 1024, 9);
    int nQueued = 0;
    while (nQueued < 512 && HostTest::SendTcp(p, msg) == 0) ++nQueued;
    slow.Abort();
    const bool bEnded = WaitUntil([&] { return host.nDiss.load() >= 1; });
    // Every aborted piece back in the pool (read from the pool: the handle
    // may already serve one of the fresh peers).
    const bool bBack =
        WaitUntil([&] { return UsageOf(Svc()).nBufs <= idle.nBufs + 8; }, 3 * kWaitMs);
    const int nProbesAtEnd = nProbes.load();
    WaitUntil([&] { return nProbes.load() >= nProbesAtEnd + 5; });
    bStop = true;
    prober.join();
    ASSERT_TRUE(bEnded);
    EXPECT_TRUE(bBack) << "buffers still in use: " << UsageOf(Svc()).nBufs;
    EXPECT_EQ(nProbeFailed.load(), 0);
    Figure("messages_of_64_KiB_queued", static_cast<uint64_t>(nQueued));
    Figure("fresh_peers_served_meanwhile", static_cast<uint64_t>(nProbes.load()));
    Figure("longest_wait_for_a_first_echo_us", static_cast<uint64_t>(llLongestUs.load()));
    // 100 ms natively; the sanitized builds run several times slower. Under
    // Wine the wait is Wine's own: its server aborts the queued sends one by
    // one (16 MiB of them took 0.2 to 0.6 s here).
    const long long llBarUs = IsWine() ? 5000000 : kSanitized ? 1000000 : 100000;
    EXPECT_LT(llLongestUs.load(), llBarUs);
    ASSERT_TRUE(SweepAllConns(Svc()));
    EXPECT_TRUE(WaitUntil([&] { return UsageOf(Svc()) == idle; })) << UsageOf(Svc());
}
