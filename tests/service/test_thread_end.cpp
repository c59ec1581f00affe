// SPDX-License-Identifier: MIT
// A host callback that ends the thread it runs on (pthread_exit, as an
// interpreter does to foreign threads once it shuts down): the process goes
// on, the unwind gives back everything the library held on that thread, the
// connection concerned ends with its disconnect callback raised once, the
// other connections are still served, memory is still given back and the stop
// returns. On Windows such a thread does not unwind; the suite is Linux's.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/host_fixture.h"
#include "udp/udp_test_util.h"

using namespace tvtest;

namespace {

// Which callback ends its thread, and on which thread it runs.
enum class Where {
    kConnect,        // an accepted connection's connect callback (worker)
    kData,           // a TCP data callback (worker)
    kSendComplete,   // a TCP send-complete callback (worker)
    kDisconnect,     // the disconnect after the peer's close (worker)
    kConnectResult,  // an asynchronous connect's result callback (worker)
    kUdpData,        // a datagram's data callback (worker)
    kHostThread,     // the disconnect raised inside IOCP_OpenTcpConn (a host thread)
    kDataWhileTold,  // a data callback during which the disconnect fell due (worker)
    kIdleSweep,      // the first disconnect of an idle sweep with three to tell
};

const char* NameOf(Where w) {
    switch (w) {
        case Where::kConnect:
            return "Connect";
        case Where::kData:
            return "Data";
        case Where::kSendComplete:
            return "SendComplete";
        case Where::kDisconnect:
            return "Disconnect";
        case Where::kConnectResult:
            return "ConnectResult";
        case Where::kUdpData:
            return "UdpData";
        case Where::kHostThread:
            return "HostThread";
        case Where::kDataWhileTold:
            return "DataWhileTold";
        case Where::kIdleSweep:
            return "IdleSweep";
    }
    return "?";
}

// Ends the calling thread the first time it is asked to while armed.
struct Ender {
    std::atomic<bool> bArmed{false};
    std::atomic<DWORD> dwEnded{0};

    void EndOnce() {
        bool bExpected = true;
        if (!bArmed.compare_exchange_strong(bExpected, false)) return;
        dwEnded.store(GetCurrentThreadId());
        pthread_exit(nullptr);
    }
};

// A host thread of the test's own (not std::thread, whose start routine is
// not meant to be left by pthread_exit): runs fn and is joined.
void RunOnHostThread(std::function<void()> fn) {
    pthread_t thread;
    auto* pFn = new std::function<void()>(std::move(fn));
    ASSERT_EQ(
        pthread_create(
            &thread, nullptr,
            [](void* pv) -> void* {
                std::unique_ptr<std::function<void()>> p(static_cast<std::function<void()>*>(pv));
                (*p)();
                return nullptr;
            },
            pFn),
        0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

class ThreadEnd : public HostTest, public ::testing::WithParamInterface<Where> {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        // Context blocks of one record: the contexts of the connections a
        // case went through leave whole blocks free, so the give-back at its
        // end has something to retire, and waits for every worker's mark.
        StopService();
        StartService(1, 64);
        rec.onConn = [this](SockCtxt*, DWORD*) {
            if (GetParam() == Where::kConnect) ender.EndOnce();
        };
        rec.onRecv = [this](const RecvEvent& ev) {
            if (GetParam() == Where::kData || GetParam() == Where::kUdpData) ender.EndOnce();
            if (GetParam() == Where::kDataWhileTold && ender.bArmed) {
                bInside = true;
                // Until the test has made the disconnect due meanwhile.
                WaitUntil([this] { return bTold.load(); });
                ender.EndOnce();
            }
            (void)ev;
        };
        rec.onSend = [this](SockCtxt*, DWORD) {
            if (GetParam() == Where::kSendComplete) ender.EndOnce();
        };
        rec.onDis = [this](SockCtxt*, DWORD) {
            const Where w = GetParam();
            if (w == Where::kDisconnect || w == Where::kHostThread || w == Where::kIdleSweep) {
                ender.EndOnce();
            }
        };
        rec.onResult = [this](const ResultEvent&) {
            if (GetParam() == Where::kConnectResult) ender.EndOnce();
        };
    }

    void TearDown() override {
        // The hooks go once the stop has ended every callback that could run them.
        HostTest::TearDown();
        rec.onConn = nullptr;
        rec.onRecv = nullptr;
        rec.onSend = nullptr;
        rec.onDis = nullptr;
        rec.onResult = nullptr;
    }

    // The thread that ended, if it was a worker, is seen ended through its
    // handle, as the stop waits for it.
    void ExpectWorkerHandleSignalled(DWORD dwThread) {
        NetService* pSvc = Svc();
        for (DWORD i = 0; i < NetServiceTestAccess::WorkerCount(pSvc); ++i) {
            if (NetServiceTestAccess::WorkerThreadIds(pSvc)[i] != dwThread) continue;
            EXPECT_EQ(WaitForSingleObject(NetServiceTestAccess::WorkerThread(pSvc, i), kWaitMs),
                      WAIT_OBJECT_0);
            return;
        }
        ADD_FAILURE() << "the ended thread " << dwThread << " was no worker";
    }

    // The stop returns, within a bound, and found nothing outstanding.
    void ExpectStopReturns() {
        const int nKeptBefore = CountInLog("StopNetService Operations Not Completed");
        std::atomic<bool> bStopped{false};
        std::thread stopper([&] {
            IOCP_StopNetService();
            bStopped = true;
        });
        if (!WaitUntil([&] { return bStopped.load(); }, 30000)) {
            ADD_FAILURE() << "the stop did not return";
            std::fflush(nullptr);
            std::_Exit(1);  // the stop waits for good: nothing else can end this process
        }
        stopper.join();
        EXPECT_EQ(CountInLog("StopNetService Operations Not Completed"), nKeptBefore);
    }

    // What is taken from the pools and in the lists: the pools grow a block
    // of one context at a time, so their totals vary.
    struct Used {
        int nCtxts, nBufs, nConns, nListens;
        bool operator==(const Used& o) const {
            return nCtxts == o.nCtxts && nBufs == o.nBufs && nConns == o.nConns &&
                   nListens == o.nListens;
        }
    };
    static Used InUseOf(const ServiceCounts& c) {
        return Used{c.nCtxtTotal - c.nCtxtFree, c.nBufTotal - c.nBufFree, c.nConns, c.nListens};
    }
    Used InUse() const { return InUseOf(Counts()); }

    Ender ender;
    std::atomic<bool> bInside{false};
    std::atomic<bool> bTold{false};
};

TEST_P(ThreadEnd, TheUnwindGivesBackWhatTheThreadHeld) {
    const Where w = GetParam();
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const ServiceCounts before = Counts();
    ender.bArmed = true;

    // The connections the ended callback was about; each must be told of
    // its end exactly once (a connect callback's too: the host saw it begin).
    std::vector<SockCtxt*> ended;
    std::vector<Sock> peers;
    udptest::Peer udpPeer;
    SockCtxt* pEndpoint = nullptr;
    switch (w) {
        case Where::kConnect: {
            peers.push_back(ConnectLoopback(wPort));
            ASSERT_TRUE(WaitUntil([&] { return ender.dwEnded.load() != 0; }));
            // Its connect event was never recorded: the hook ended the thread
            // first. The one connection in the list is it.
            ASSERT_TRUE(rec.WaitDiss(1));
            ended.push_back(rec.Snapshot().diss[0].pSockCtxt);
            break;
        }
        case Where::kData:
        case Where::kDisconnect:
        case Where::kSendComplete:
        case Where::kDataWhileTold: {
            Accepted acc;
            ASSERT_TRUE(AcceptVia(wPort, &acc));
            ended.push_back(acc.pSockCtxt);
            if (w == Where::kData) {
                ASSERT_TRUE(SendAll(acc.peer.Get(), "x"));
            }
            if (w == Where::kSendComplete) {
                ASSERT_EQ(SendTcp(acc.pSockCtxt, "hello"), 0);
            }
            if (w == Where::kDisconnect) acc.peer.Close();
            if (w == Where::kDataWhileTold) {
                ASSERT_TRUE(SendAll(acc.peer.Get(), "x"));
                ASSERT_TRUE(WaitUntil([&] { return bInside.load(); }));
                // The idle sweep closes it while its data callback runs: the
                // disconnect waits for that callback, which then ends its
                // thread instead of returning.
                Backdate(acc.pSockCtxt, IDLE_TIMEOUT + 1000);
                NetServiceTestAccess::SweepIdleConns(Svc());
                const LONG lGate = __atomic_load_n(&acc.pSockCtxt->lCallbacks, __ATOMIC_ACQUIRE);
                EXPECT_NE(lGate & CALLBACKS_PENDING, 0);
                EXPECT_EQ(rec.Snapshot().DisFor(acc.pSockCtxt), 0);
                bTold = true;
            }
            ASSERT_TRUE(WaitUntil([&] { return ender.dwEnded.load() != 0; }));
            if (w != Where::kDisconnect) {
                // What the host was doing broke off: the peer sees the end.
                EXPECT_NE(WaitPeerEnd(acc.peer.Get()), PeerEnd::kStillOpen);
            }
            peers.push_back(std::move(acc.peer));
            break;
        }
        case Where::kConnectResult: {
            uint16_t wServer = 0;
            Sock server = ListenLoopback(&wServer);
            SockCtxt* p = nullptr;
            ASSERT_EQ(IOCP_OpenTcpConnAsync("127.0.0.1", wServer, 0x77, 0, &p), 0);
            ended.push_back(p);
            ASSERT_TRUE(WaitUntil([&] { return ender.dwEnded.load() != 0; }));
            Sock serverEnd = AcceptOne(server.Get());
            EXPECT_NE(WaitPeerEnd(serverEnd.Get()), PeerEnd::kStillOpen);
            break;
        }
        case Where::kUdpData: {
            ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 0x55, &pEndpoint), 0);
            const sockaddr_in to = Loopback(PortOf(pEndpoint->hSocket));
            ASSERT_GT(udptest::SendDatagram(udpPeer.sock.Get(), to, "one"), 0);
            ASSERT_TRUE(WaitUntil([&] { return ender.dwEnded.load() != 0; }));
            // The endpoint kept its receives: the next datagram arrives.
            ASSERT_GT(udptest::SendDatagram(udpPeer.sock.Get(), to, "two"), 0);
            EXPECT_TRUE(
                rec.Wait([&](const Events& e) { return e.BytesFor(pEndpoint) == "onetwo"; }));
            break;
        }
        case Where::kHostThread: {
            // With no buffer to be had, the new connection's first receive
            // cannot be posted: it ends inside the export, which tells the
            // host on the calling thread, inside the call's guard.
            uint16_t wServer = 0;
            Sock server = ListenLoopback(&wServer);
            NetService* pSvc = Svc();
            RunOnHostThread([pSvc, wServer] {
                NetIoBufDrain drain(NetServiceTestAccess::BufPool(pSvc));
                SockCtxt* p = nullptr;
                IOCP_OpenTcpConn("127.0.0.1", wServer, 0x66, &p);
                ADD_FAILURE() << "the disconnect callback did not end the thread";
            });
            EXPECT_NE(ender.dwEnded.load(), 0u);
            const Events e = rec.Snapshot();
            ASSERT_EQ(e.diss.size(), 1u);
            EXPECT_EQ(e.diss[0].dwThread, ender.dwEnded.load());
            ended.push_back(e.diss[0].pSockCtxt);
            Sock serverEnd = AcceptOne(server.Get());
            EXPECT_NE(WaitPeerEnd(serverEnd.Get()), PeerEnd::kStillOpen);
            break;
        }
        case Where::kIdleSweep: {
            // Paused, with their data kept: nothing is outstanding on them,
            // so the sweep alone tells the host of their end.
            for (int i = 0; i < 3; ++i) {
                Accepted acc;
                ASSERT_TRUE(AcceptVia(wPort, &acc));
                ASSERT_EQ(IOCP_PauseTcpRecv(acc.pSockCtxt), 0);
                ASSERT_TRUE(SendAll(acc.peer.Get(), "x"));
                SockCtxt* p = acc.pSockCtxt;
                ASSERT_TRUE(WaitUntil([p] { return StateOf(p).bKeptRecv; }));
                ended.push_back(p);
                peers.push_back(std::move(acc.peer));
            }
            BackdateConns(Svc(), IDLE_TIMEOUT + 1000);
            NetService* pSvc = Svc();
            RunOnHostThread([pSvc] { NetServiceTestAccess::SweepIdleConns(pSvc); });
            EXPECT_NE(ender.dwEnded.load(), 0u);
            // The two the ended sweep had still to tell are told by the
            // workers at once, well before the idle-check thread's own sweep
            // (6 s after the start) could come to them.
            for (SockCtxt* p : ended) EXPECT_TRUE(rec.WaitDisFor(p, 1, 2000));
            break;
        }
    }
    ASSERT_NE(ender.dwEnded.load(), 0u) << "no callback ended its thread";
    if (w != Where::kHostThread && w != Where::kIdleSweep) {
        ExpectWorkerHandleSignalled(ender.dwEnded.load());
    }

    // Each connection concerned is told of its end once, and goes back.
    for (SockCtxt* p : ended) EXPECT_TRUE(rec.WaitDisFor(p));
    if (pEndpoint != nullptr) {
        EXPECT_EQ(IOCP_CloseUdpListen(pEndpoint), 0);
    }
    EXPECT_TRUE(WaitUntil([&] { return InUse() == InUseOf(before); }))
        << Counts() << " against " << before;
    const Events e = rec.Snapshot();
    for (SockCtxt* p : ended) EXPECT_EQ(e.DisFor(p), 1);
    // The others go on: fresh connections are served by the workers left
    // (and may take the records given back just now), four at once to leave
    // free blocks behind.
    rec.Clear();  // the records are reused: only their new uses count from here
    std::vector<std::thread> served;
    for (int i = 0; i < 4; ++i) served.emplace_back([&] { ExpectServes(wPort); });
    for (std::thread& t : served) t.join();
    EXPECT_TRUE(WaitUntil([&] { return InUse() == InUseOf(before); }))
        << Counts() << " against " << before;
    // Every handler and export call the ended thread was in has ended for
    // the give-back: the blocks freed above go back to the system.
    EXPECT_GT(NetServiceTestAccess::GiveBackMemory(Svc(), 2000), 0);
    ExpectStopReturns();
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ThreadEnd,
                         ::testing::Values(Where::kConnect, Where::kData, Where::kSendComplete,
                                           Where::kDisconnect, Where::kConnectResult,
                                           Where::kUdpData, Where::kHostThread,
                                           Where::kDataWhileTold, Where::kIdleSweep),
                         [](const ::testing::TestParamInfo<Where>& info) {
                             return std::string(NameOf(info.param));
                         });

}  // namespace

#endif  // !_WIN32
