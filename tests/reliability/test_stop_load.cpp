// SPDX-License-Identifier: MIT
// Stop under load: IOCP_StopNetService while TCP peers stream data and get it
// echoed, other peers connect and leave at once (accepts in flight) and UDP
// peers flood an endpoint. The stop returns, no callback reaches the host
// once it has returned (and only the ones already on their way while it
// begins), every descriptor is closed again, and a new start serves at once.
// Round after round.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_util.h"

using namespace reltest;

namespace {

class StopHost : public Host {
  public:
    // 0 running, 1 the stop has been called, 2 the stop has returned.
    std::atomic<int> nPhase{0};
    // The round's service: alive while any callback of it runs.
    std::atomic<NetService*> pService{nullptr};
    std::atomic<int> nDuringStop{0};
    std::atomic<int> nAfterStop{0};
    std::atomic<uint64_t> nTcpRecvs{0};
    std::atomic<uint64_t> nUdpRecvs{0};
    std::atomic<uint64_t> nConns{0};
    std::atomic<uint64_t> nDiss{0};
    std::atomic<uint64_t> nSends{0};

    void OnConn(const sockaddr_in*, const sockaddr_in*, SockCtxt*, DWORD,
                DWORD* pdwSockParam) override {
        Enter();
        *pdwSockParam = 0x5709u;
        ++nConns;
    }
    void OnRecv(DWORD dwSockType, const unsigned char* pData, DWORD dwLen, const sockaddr_in*,
                SockCtxt* p, DWORD) override {
        Enter();
        if (dwSockType == SOCKTYPE_TCP) {
            ++nTcpRecvs;
            SendTcpSplit(p, reinterpret_cast<const char*>(pData), dwLen, dwLen / 3);
        } else {
            ++nUdpRecvs;
        }
    }
    void OnSend(SockCtxt*, DWORD) override {
        Enter();
        ++nSends;
    }
    void OnDis(SockCtxt*, DWORD) override {
        Enter();
        ++nDiss;
    }

  private:
    void Enter() {
        const int n = nPhase.load();
        // Only once the library has begun the stop: until then the stopping
        // thread may simply not have been scheduled yet.
        NetService* const pSvc = pService.load();
        if (n == 1 && pSvc != nullptr && NetServiceTestAccess::Stopping(pSvc)) ++nDuringStop;
        if (n == 2) ++nAfterStop;
    }
};

// Peers of one round; they run until told to quit and tolerate the service
// going away under them.
class Load {
  public:
    Load(uint16_t wTcpPort, uint16_t wUdpPort, uint32_t dwSeed) {
        for (int i = 0; i < 6; ++i) {
            m_threads.emplace_back([this, wTcpPort, dwSeed, i] { Stream(wTcpPort, dwSeed + i); });
        }
        for (int i = 0; i < 2; ++i) {
            m_threads.emplace_back([this, wTcpPort] { ConnectAndLeave(wTcpPort); });
        }
        for (int i = 0; i < 3; ++i) {
            m_threads.emplace_back(
                [this, wUdpPort, dwSeed, i] { Flood(wUdpPort, dwSeed + 100 + i); });
        }
    }
    ~Load() {
        m_bQuit.store(true);
        for (std::thread& t : m_threads) t.join();
    }

    std::atomic<uint64_t> nEchoed{0};

  private:
    void Stream(uint16_t wPort, uint32_t dwSeed) {
        Rng rng(dwSeed);
        while (!m_bQuit.load()) {
            Sock s = ConnectLoopback(wPort);
            if (!s.Valid()) continue;
            while (!m_bQuit.load()) {
                const std::string chunk = Pattern(1 + rng.Below(16384), rng.Below(1000));
                std::string got;
                if (!SendAll(s.Get(), chunk) || !RecvExactly(s.Get(), chunk.size(), &got, 2000)) {
                    break;
                }
                nEchoed += got.size();
            }
        }
    }
    void ConnectAndLeave(uint16_t wPort) {
        while (!m_bQuit.load()) {
            Sock s = ConnectLoopback(wPort);
        }
    }
    void Flood(uint16_t wPort, uint32_t dwSeed) {
        Rng rng(dwSeed);
        uint16_t wOwn = 0;
        Sock s = UdpLoopback(&wOwn);
        const sockaddr_in to = Loopback(wPort);
        char buf[TALVORN_IO_SIZE];
        while (!m_bQuit.load()) {
            const int n = 1 + static_cast<int>(rng.Below(TALVORN_IO_SIZE));
            rng.Fill(buf, static_cast<size_t>(n));
            sendto(s.Get(), buf, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
    }

    std::atomic<bool> m_bQuit{false};
    std::vector<std::thread> m_threads;
};

class StopTest : public HostTest {
  protected:
    void RunRounds(int nRounds, int nSeconds);
    std::unique_ptr<StopHost> m_pHost;  // outlives every service of the test
};

void StopTest::RunRounds(int nRounds, int nSeconds) {
    const uint32_t dwSeed = Seed();
    Note("stop under load seed " + std::to_string(dwSeed));
    StopService();
#if !defined(_WIN32)
    const int nFdsBefore = SettledFds();
#endif
    m_pHost.reset(new StopHost());
    StopHost& host = *m_pHost;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    int nRound = 0;
    int nMaxDuring = 0;
    uint64_t qwCallbacks = 0, qwEchoed = 0;
    for (; nRound < nRounds || std::chrono::steady_clock::now() < deadline; ++nRound) {
        SCOPED_TRACE("round " + std::to_string(nRound));
        host.nPhase.store(0);
        ASSERT_EQ(IOCP_StartNetService(16, 64), 0);
        host.pService.store(Svc());
        ASSERT_EQ(host.Register(), 0);
        const DWORD dwWorkers = NetServiceTestAccess::WorkerCount(Svc());
        uint16_t wTcpPort = 0;
        ASSERT_NE(OpenListener(&wTcpPort, 4), nullptr);
        SockCtxt* pUdp = nullptr;
        ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 0x0D9u, &pUdp), 0);
        const uint16_t wUdpPort = PortOf(pUdp->hSocket);
        const uint64_t qwTcpBefore = host.nTcpRecvs.load(), qwUdpBefore = host.nUdpRecvs.load(),
                       qwConnBefore = host.nConns.load();
        {
            Load load(wTcpPort, wUdpPort, dwSeed + 1000 * nRound);
            // Traffic of every kind under way before the stop.
            ASSERT_TRUE(WaitUntil([&] {
                return host.nTcpRecvs.load() > qwTcpBefore + 200 &&
                       host.nUdpRecvs.load() > qwUdpBefore + 200 &&
                       host.nConns.load() > qwConnBefore + 20;
            })) << "the load never got going";
            std::atomic<bool> bStopped{false};
            std::thread stopper([&] {
                host.nPhase.store(1);
                IOCP_StopNetService();
                bStopped.store(true);
            });
            // A stop that hangs cannot be recovered from in this process.
            if (!WaitUntil([&] { return bStopped.load(); }, 30000)) {
                std::fprintf(stderr, "IOCP_StopNetService did not return within 30 s\n");
                std::abort();
            }
            stopper.join();
            host.nPhase.store(2);
            host.pService.store(nullptr);
            ASSERT_EQ(g_pNetService, nullptr);
            qwEchoed += load.nEchoed.load();
        }
        EXPECT_EQ(host.nAfterStop.load(), 0) << "callbacks after IOCP_StopNetService returned";
        // A worker that had passed the stop test just before the stop began
        // may still complete the one callback it was raising.
        EXPECT_LE(host.nDuringStop.load(), static_cast<int>(dwWorkers))
            << "callbacks raised while the stop ran";
        if (host.nDuringStop.load() > nMaxDuring) nMaxDuring = host.nDuringStop.load();
        host.nDuringStop.store(0);
        host.nAfterStop.store(0);
#if !defined(_WIN32)
        EXPECT_EQ(SettledFds(), nFdsBefore) << "descriptors left open by the stop";
#endif

        // A new start serves at once.
        host.nPhase.store(0);
        ASSERT_EQ(IOCP_StartNetService(16, 64), 0);
        ASSERT_EQ(host.Register(), 0);
        uint16_t wPort = 0;
        ASSERT_NE(OpenListener(&wPort, 1), nullptr);
        Sock s = ConnectLoopback(wPort);
        ASSERT_TRUE(s.Valid());
        ASSERT_TRUE(SendAll(s.Get(), "after the stop"));
        std::string got;
        ASSERT_TRUE(RecvExactly(s.Get(), 14, &got));
        EXPECT_EQ(got, "after the stop");
        s.Close();
        IOCP_StopNetService();
        qwCallbacks = host.nTcpRecvs.load() + host.nUdpRecvs.load() + host.nConns.load() +
                      host.nDiss.load() + host.nSends.load();
    }
    EXPECT_EQ(host.nWrongUser.load(), 0);
#if !defined(_WIN32)
    EXPECT_EQ(SettledFds(), nFdsBefore);
#endif
    Figure("stops_under_load", static_cast<uint64_t>(nRound));
    Figure("most_callbacks_finishing_during_a_stop", static_cast<uint64_t>(nMaxDuring));
    Figure("callbacks_raised", qwCallbacks);
    Figure("bytes_echoed_before_the_stops", qwEchoed);
    StartService();  // for the fixture to stop
}

class ReliabilityStop : public StopTest {};
class SoakStop : public StopTest {};

// Lets the callbacks it holds go at the latest when it goes out of scope,
// so that a failed check cannot leave the workers held.
class Gate {
  public:
    ~Gate() { Open(); }
    void Hold() {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_nHeld;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_bOpen; });
    }
    bool WaitHeld(int n, int ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_nHeld >= n; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOpen = true;
        m_cv.notify_all();
    }
    int Held() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nHeld;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nHeld = 0;
    bool m_bOpen = false;
};

size_t CallbacksIn(const Events& e) {
    return e.conns.size() + e.diss.size() + e.sends.size() + e.recvs.size();
}

// The connection list of a service, with a look into the service's port
// when the stop deletes it: that happens after the buffer pool has been
// freed and before the port is closed, so whatever the port still holds
// then points into freed buffers.
class PortProbeList : public SockCtxtList {
  public:
    struct Result {
        bool bRan = false;
        bool bBuffersFreed = false;  // the buffer pool was gone when it looked
        bool bPacketLeft = false;
        // What the packet left said: its bytes and error (its record is not looked at: freed).
        DWORD dwBytes = 0;
        DWORD dwError = 0;
    };
    PortProbeList(NetService* pSvc, Result* pResult) : m_pSvc(pSvc), m_pResult(pResult) {}
    ~PortProbeList() override {
        m_pResult->bRan = true;
        m_pResult->bBuffersFreed = NetServiceTestAccess::BufPool(m_pSvc) == nullptr;
        DWORD dwBytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* pOv = nullptr;
        const BOOL bOk =
            GetQueuedCompletionStatus(NetServiceTestAccess::Port(m_pSvc), &dwBytes, &key, &pOv, 0);
        m_pResult->bPacketLeft = pOv != nullptr;
        m_pResult->dwBytes = dwBytes;
        m_pResult->dwError = bOk ? 0 : GetLastError();
    }

  private:
    NetService* m_pSvc;
    Result* m_pResult;
};

}  // namespace

// Every worker held in a data callback, more completions queued behind them
// (send completions of the host's sends, datagrams, a new connection), the
// stop begun from another thread, then the workers let go: they handle what
// is queued without reaching the host. Not one callback beyond the held ones.
TEST_F(ReliabilityStop, HeldWorkersRaiseNothingMoreOnceTheStopHasBegun) {
    NetService* pSvc = Svc();
    const int nWorkers = static_cast<int>(NetServiceTestAccess::WorkerCount(pSvc));
    ASSERT_GT(nWorkers, 0);
    Gate gate;
    rec.onRecv = [&gate](const RecvEvent& ev) {
        if (ev.dwSockType == SOCKTYPE_TCP) gate.Hold();
    };
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 4), nullptr);
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 0x0D9u, &pUdp), 0);
    const uint16_t wUdpPort = PortOf(pUdp->hSocket);
    std::vector<Accepted> conns(static_cast<size_t>(nWorkers));
    for (Accepted& a : conns) ASSERT_TRUE(AcceptVia(wPort, &a));

    for (Accepted& a : conns) ASSERT_TRUE(SendAll(a.peer.Get(), "hold"));
    ASSERT_TRUE(gate.WaitHeld(nWorkers)) << gate.Held() << " of " << nWorkers << " held";
    const size_t nAtHold = CallbacksIn(rec.Snapshot());

    // With every worker busy, these completions wait in the port.
    for (Accepted& a : conns) EXPECT_EQ(SendTcp(a.pSockCtxt, "queued"), 0);
    uint16_t wOwn = 0;
    Sock udp = UdpLoopback(&wOwn);
    const sockaddr_in to = Loopback(wUdpPort);
    for (int i = 0; i < 16; ++i) {
        sendto(udp.Get(), "datagram", 8, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    Sock late = ConnectLoopback(wPort);
    EXPECT_TRUE(late.Valid());

    std::atomic<bool> bStopped{false};
    std::thread stopper([&] {
        IOCP_StopNetService();
        bStopped.store(true);
    });
    EXPECT_TRUE(WaitUntil([pSvc] { return NetServiceTestAccess::Stopping(pSvc); }))
        << "the stop never began";
    EXPECT_EQ(CallbacksIn(rec.Snapshot()), nAtHold) << "callbacks while every worker was held";
    gate.Open();
    // A stop that hangs cannot be recovered from in this process.
    if (!WaitUntil([&] { return bStopped.load(); }, 30000)) {
        std::fprintf(stderr, "IOCP_StopNetService did not return within 30 s\n");
        std::abort();
    }
    stopper.join();
    EXPECT_EQ(gate.Held(), nWorkers);
    EXPECT_EQ(CallbacksIn(rec.Snapshot()), nAtHold) << "callbacks raised after the stop had begun";
    StartService();  // for the fixture to stop
}

// A stop with operations outstanding on every kind of socket (accepts,
// receives of connections and of an endpoint, a send the peer does not take)
// drains the failures of the closed sockets from the port before it frees
// the buffers they point into: nothing is left in the port by then.
TEST_F(ReliabilityStop, PortIsDrainedBeforeTheBuffersAreFreed) {
    StopService();
    // Static: should the test end early, the probe still runs when the fixture stops the service.
    static PortProbeList::Result probe;
    probe = PortProbeList::Result();
    NetService* pSvc = new NetService();
    NetServiceTestAccess::SetConnList(pSvc, new PortProbeList(pSvc, &probe));
    g_pNetService = pSvc;
    ASSERT_EQ(pSvc->StartNetService(16, 64), 0);
    rec.Clear();
    rec.Install();
    ASSERT_EQ(Recorder::Register(), 0);

    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 4), nullptr);
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 0x0D9u, &pUdp), 0);
    std::vector<Accepted> conns(3);
    for (Accepted& a : conns) ASSERT_TRUE(AcceptVia(wPort, &a));
    // An outgoing connection with small buffers on both ends, sending more than they hold to
    // a peer that does not read: pieces stay outstanding.
    const int kSmallBuf = 16 * 1024;
    Sock server = TcpSocket();
    ASSERT_EQ(setsockopt(server.Get(), SOL_SOCKET, SO_RCVBUF,
                         reinterpret_cast<const char*>(&kSmallBuf), sizeof(kSmallBuf)),
              0);
    sockaddr_in addr = Loopback(0);
    ASSERT_EQ(bind(server.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(server.Get(), 4), 0);
    SockCtxt* pOut = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConn("127.0.0.1", PortOf(server.Get()), 0x0D1Eu, &pOut), 0);
    Sock silent = AcceptOne(server.Get());
    ASSERT_TRUE(silent.Valid());
    ASSERT_EQ(setsockopt(StateOf(pOut).hSocket, SOL_SOCKET, SO_SNDBUF,
                         reinterpret_cast<const char*>(&kSmallBuf), sizeof(kSmallBuf)),
              0);
    EXPECT_EQ(SendTcp(pOut, Pattern(512 << 10, 7)), 0);
    EXPECT_GT(StateOf(pOut).lSendCount, 0) << "the send did not stay outstanding";

    IOCP_StopNetService();
    EXPECT_EQ(g_pNetService, nullptr);
    ASSERT_TRUE(probe.bRan) << "the stop did not delete the connection list";
    ASSERT_TRUE(probe.bBuffersFreed)
        << "the connection list is deleted before the buffers now: the probe looks too early";
    EXPECT_FALSE(probe.bPacketLeft) << "completions left in the port when its buffers were freed "
                                       "(one of "
                                    << probe.dwBytes << " bytes, error " << probe.dwError << ")";
    // The test's ends of the stopped service's connections go before the next service starts
    // (under Wine, closing them only afterwards has hung the test's end).
    silent.Close();
    server.Close();
    conns.clear();
    StartService();  // for the fixture to stop
}

TEST_F(ReliabilityStop, StopUnderLoadReturnsRaisesNothingLaterAndStartsAgain) { RunRounds(3, 0); }

TEST_F(SoakStop, StopUnderLoadReturnsRaisesNothingLaterAndStartsAgain) {
    RunRounds(3, SoakSeconds());
}
