// SPDX-License-Identifier: MIT
// What a careless host does gets a status, never a crash: calls from inside
// callbacks, a stop racing other calls, pointers that are not handles or are
// handles of a stopped service, lent buffers used twice or made up, argument
// values out of range, unbalanced references. Each case ends by checking that
// the service still serves a fresh connection and the pools hold what they
// held before.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/host_fixture.h"

using namespace tvtest;

namespace {

class HostMistakes : public HostTest {
  protected:
    // Everything is back: no context, buffer or list entry beyond those of
    // the listeners and endpoints still open.
    void ExpectCountsSettle(const ServiceCounts& before) {
        EXPECT_TRUE(SweepAllConns(Svc()));
        EXPECT_TRUE(WaitUntil([&] { return Counts() == before; }))
            << Counts() << " against " << before;
    }
};

// ---------------------------------------------------------------- calls from callbacks

TEST_F(HostMistakes, CloseInsideTheConnectCallbackIsAnOrdinaryClose) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const ServiceCounts before = Counts();
    std::atomic<int> nCloseStatus{-1};
    rec.onConn = [&](SockCtxt* p, DWORD*) { nCloseStatus = IOCP_CloseTcpConn(p); };
    // Several in a row: a pool broken by the first would show in the next.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        rec.Clear();
        Sock peer = ConnectLoopback(wPort);
        ASSERT_TRUE(peer.Valid());
        ASSERT_TRUE(rec.WaitConns(1));
        EXPECT_EQ(nCloseStatus.load(), 0);
        const Events e = rec.Snapshot();
        SockCtxt* p = e.conns[0].pSockCtxt;
        // The host hears of the end once, as of any connection it closed.
        EXPECT_TRUE(rec.WaitDisFor(p));
        EXPECT_NE(WaitPeerEnd(peer.Get()), PeerEnd::kStillOpen);
        EXPECT_TRUE(WaitUntil([&] { return Counts() == before; }))
            << Counts() << " against " << before;
        EXPECT_EQ(rec.Snapshot().DisFor(p), 1);
    }
    rec.onConn = nullptr;
    for (int i = 0; i < 3; ++i) ExpectServes(wPort);
    ExpectCountsSettle(before);
}

TEST_F(HostMistakes, GreetingSentInsideTheConnectCallbackArrivesAndCompletes) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const ServiceCounts before = Counts();
    std::atomic<int> nSendStatus{-1};
    const std::string greeting(3000, 'g');  // three pieces
    rec.onConn = [&](SockCtxt* p, DWORD*) { nSendStatus = SendTcp(p, "hello ", greeting); };
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    EXPECT_EQ(nSendStatus.load(), 0);
    std::string got;
    ASSERT_TRUE(RecvExactly(acc.peer.Get(), 6 + greeting.size(), &got));
    EXPECT_EQ(got, "hello " + greeting);
    EXPECT_TRUE(rec.WaitSendsFor(acc.pSockCtxt, 3));
    // It goes on as any connection: data in, then the host's close.
    ASSERT_TRUE(SendAll(acc.peer.Get(), "after"));
    EXPECT_TRUE(rec.WaitBytesFor(acc.pSockCtxt, 5));
    rec.onConn = nullptr;
    EXPECT_EQ(IOCP_CloseTcpConn(acc.pSockCtxt), 0);
    EXPECT_TRUE(rec.WaitDisFor(acc.pSockCtxt));
    ExpectServes(wPort);
    ExpectCountsSettle(before);
}

TEST_F(HostMistakes, GreetingThenCloseInsideTheConnectCallback) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const ServiceCounts before = Counts();
    rec.onConn = [&](SockCtxt* p, DWORD*) {
        EXPECT_EQ(SendTcp(p, "bye"), 0);
        EXPECT_EQ(IOCP_CloseTcpConn(p), 0);
        EXPECT_EQ(IOCP_CloseTcpConn(p),
                  0);  // closed, but this connection's until the callback ends
    };
    Sock peer = ConnectLoopback(wPort);
    ASSERT_TRUE(peer.Valid());
    ASSERT_TRUE(rec.WaitConns(1));
    SockCtxt* p = rec.Snapshot().conns[0].pSockCtxt;
    EXPECT_TRUE(rec.WaitDisFor(p));
    std::string extra;
    EXPECT_NE(WaitPeerEnd(peer.Get(), kWaitMs, &extra), PeerEnd::kStillOpen);
    rec.onConn = nullptr;
    ExpectCountsSettle(before);
    ExpectServes(wPort);
}

// A stop from any callback would wait for the thread it runs on: refused
// at once with 3, and nothing is stopped.
TEST_F(HostMistakes, StopFromInsideACallbackIsRefused) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    std::atomic<int> nFromConn{-1}, nFromRecv{-1}, nFromSend{-1}, nFromDis{-1};
    rec.onConn = [&](SockCtxt*, DWORD*) { nFromConn = IOCP_StopNetService(); };
    rec.onRecv = [&](const RecvEvent&) { nFromRecv = IOCP_StopNetService(); };
    rec.onSend = [&](SockCtxt*, DWORD) { nFromSend = IOCP_StopNetService(); };
    rec.onDis = [&](SockCtxt*, DWORD) { nFromDis = IOCP_StopNetService(); };
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    ASSERT_TRUE(SendAll(acc.peer.Get(), "x"));
    ASSERT_TRUE(rec.WaitBytesFor(acc.pSockCtxt, 1));
    ASSERT_EQ(SendTcp(acc.pSockCtxt, "y"), 0);
    ASSERT_TRUE(rec.WaitSendsFor(acc.pSockCtxt, 1));
    acc.peer.Close();
    ASSERT_TRUE(rec.WaitDisFor(acc.pSockCtxt));
    // The hooks run after the event is recorded: wait for their results.
    for (std::atomic<int>* pn : {&nFromConn, &nFromRecv, &nFromSend, &nFromDis}) {
        EXPECT_TRUE(WaitUntil([pn] { return pn->load() != -1; }));
        EXPECT_EQ(pn->load(), 3);
    }
    // No callback can come any more for the one connection there was.
    ASSERT_TRUE(SweepAllConns(Svc()));
    rec.onConn = nullptr;
    rec.onRecv = nullptr;
    rec.onSend = nullptr;
    rec.onDis = nullptr;
    ASSERT_NE(Svc(), nullptr);
    EXPECT_TRUE(Svc()->IsStarted());
    ExpectServes(wPort);
}

// A start from inside a callback finds the service that raised it: 8 at
// once, without the lifecycle lock, also while the host's stop is waiting
// for that very callback's worker (which took the lock and would wait for it
// for good).
TEST_F(HostMistakes, StartFromInsideACallbackAnswers8AtOnceAlsoDuringAStop) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    std::atomic<int> nFromRecv{-1};
    rec.onRecv = [&](const RecvEvent&) { nFromRecv = IOCP_StartNetService(4, 4); };
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    ASSERT_TRUE(SendAll(acc.peer.Get(), "x"));
    ASSERT_TRUE(WaitUntil([&] { return nFromRecv.load() != -1; }));
    EXPECT_EQ(nFromRecv.load(), 8);

    // Now with the host stopping: the callback waits until the stop has
    // taken the service away (under the lifecycle lock), then starts.
    std::atomic<bool> bInCallback{false};
    std::atomic<int> nDuringStop{-1};
    rec.onRecv = [&](const RecvEvent&) {
        bInCallback = true;
        WaitUntil([] { return __atomic_load_n(&g_pNetService, __ATOMIC_SEQ_CST) == nullptr; });
        nDuringStop = IOCP_StartNetService(4, 4);
    };
    ASSERT_TRUE(SendAll(acc.peer.Get(), "y"));
    ASSERT_TRUE(WaitUntil([&] { return bInCallback.load(); }));
    EXPECT_EQ(IOCP_StopNetService(), 0);
    EXPECT_EQ(nDuringStop.load(), 8);
    EXPECT_EQ(g_pNetService, nullptr) << "the callback's start made a service";
    rec.onRecv = nullptr;
    StartService();
    ASSERT_NE(OpenListener(&wPort), nullptr);
    ExpectServes(wPort);
}

// ---------------------------------------------------------------- the stop race

// Hundreds of host threads call exports in a tight loop while the host
// stops the service: the stop waits only for the calls that found the
// service, so it returns while they are still calling (each of their calls
// then finds no service), not once they pause. The callers keep calling for
// up to a minute: on two processors under a sanitizer 200 busy threads leave
// the stop a small share of the time, and it may take seconds there; a stop
// that waited for the callers to pause would take the whole minute.
TEST_F(HostMistakes, StopEndsWhileManyThreadsKeepCalling) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    SockCtxt* const p = acc.pSockCtxt;
    const int kThreads = IsWine() ? 64 : 200;
    std::atomic<bool> bStopReturned{false};
    std::atomic<int> nEndedByDeadline{0};
    std::atomic<int> nRunning{0};
    std::atomic<int> nBad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++nRunning;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int nAfter = 0;
            // A few hundred calls past the stop's return, or the deadline.
            while (nAfter < 200) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ++nEndedByDeadline;
                    return;
                }
                const bool bAfter = bStopReturned.load();
                int32_t nIo = 0;
                const int n = IOCP_GetConnIOCount(p, &nIo);
                if (n != 0 && n != 3 && n != 9) ++nBad;
                if (bAfter) {
                    ++nAfter;
                    if (n != 9) ++nBad;
                }
            }
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return nRunning.load() == kThreads; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(IOCP_StopNetService(), 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    bStopReturned = true;
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(nEndedByDeadline.load(), 0)
        << "the stop returned only once the callers had given up (" << ms << " ms)";
    EXPECT_EQ(nBad.load(), 0);
    RecordProperty("stop_ms_with_callers", static_cast<int>(ms));
    StartService();
    ASSERT_NE(OpenListener(&wPort), nullptr);
    ExpectServes(wPort);
}

// Host threads keep calling handle-taking exports while the main thread
// stops the service, several rounds. Each call completes on the service it
// found or reports that there is none; none touches a freed service (the
// sanitizer builds see that).
TEST_F(HostMistakes, StopRacingCallsOnOtherThreads) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int nRound = 0; nRound < 6 && std::chrono::steady_clock::now() < deadline; ++nRound) {
        SCOPED_TRACE(nRound);
        if (Svc() == nullptr) StartService();
        uint16_t wPort = 0;
        ASSERT_NE(OpenListener(&wPort), nullptr);
        Accepted acc;
        ASSERT_TRUE(AcceptVia(wPort, &acc));
        SockCtxt* pUdp = nullptr;
        ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 5, &pUdp), 0);
        const sockaddr_in to = Loopback(PortOf(pUdp->hSocket));  // to itself

        std::atomic<bool> bStopped{false};
        std::atomic<int> nBad{0};
        std::atomic<int> nAfterStop{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                char byData[16] = "race";
                int nSince = 0;
                // Ends a bounded number of calls after the stop was seen.
                while (nSince < 200) {
                    const bool bWasStopped = bStopped.load();
                    int n = 0;
                    bool bOk = false;
                    switch (t) {
                        case 0:
                            n = SendTcp(acc.pSockCtxt, "data");
                            bOk = n == 0 || n == 3 || n == 9 || n == 10 || n == 6;
                            break;
                        case 1:
                            n = IOCP_SendUdpData(pUdp, &to, byData, 4);
                            bOk = n == 0 || n == 3 || n == 9 || n == 6 || n >= 10000;
                            break;
                        case 2: {
                            int32_t nIo = 0;
                            n = IOCP_GetConnIOCount(acc.pSockCtxt, &nIo);
                            bOk = n == 0 || n == 3 || n == 9;
                            break;
                        }
                        default: {
                            NetSendBuf buf = {};
                            n = IOCP_GetNetSendBuf(&buf);
                            if (n == 0) {
                                n = IOCP_SendUdpDataEx(pUdp, &to, &buf, 4);
                                if (n == 3 || n == 9) IOCP_FreeNetSendBuf(&buf);
                            }
                            bOk = n == 0 || n == 3 || n == 9 || n == 6 || n >= 10000;
                            break;
                        }
                    }
                    if (!bOk) ++nBad;
                    if (bWasStopped) {
                        ++nSince;
                        if (n != 9) ++nAfterStop;
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * nRound));
        EXPECT_EQ(IOCP_StopNetService(), 0);
        bStopped = true;
        for (std::thread& th : threads) th.join();
        EXPECT_EQ(nBad.load(), 0);
        // Once the stop had returned, every call found no service.
        EXPECT_EQ(nAfterStop.load(), 0);
        EXPECT_EQ(Svc(), nullptr);
    }
    StartService();
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    ExpectServes(wPort);
}

// ---------------------------------------------------------------- handle validation

// Pointers that are not handles of the running service: small numbers, an
// unaligned or stack address, a record of a service stopped since. Each
// handle-taking export refuses with its code and reads nothing through them.
TEST_F(HostMistakes, PointersThatAreNotHandlesAreRefused) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted old;
    ASSERT_TRUE(AcceptVia(wPort, &old));
    SockCtxt* pStaleConn = old.pSockCtxt;
    SockCtxt* pStaleUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 5, &pStaleUdp), 0);
    StopService();
    old.peer.Close();
    StartService(8, 32);  // other block sizes: the new blocks lie elsewhere, mostly
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const ServiceCounts beforeLive = Counts();
    Accepted live;
    ASSERT_TRUE(AcceptVia(wPort, &live));
    const ServiceCounts before = Counts();
    // A stale handle whose address a record of the new pool happens to have
    // is that record's (a close of it, released, answers 0); such a one is
    // left out (it cannot be told apart).
    auto staleOrNull = [&](SockCtxt* p) -> SockCtxt* { return Svc()->IsHandle(p) ? nullptr : p; };

    // A stack record that looks like an open connection: acted on, it would
    // change.
    SockCtxt fake;
    fake.bUsing = 1;
    fake.byStatus = SOCKSTATUS_CONNECTED;
    fake.bySockType = SOCKTYPE_TCP;
    SockCtxt* const pInside =
        reinterpret_cast<SockCtxt*>(reinterpret_cast<char*>(live.pSockCtxt) + 4);
    SockCtxt* const bogus[] = {reinterpret_cast<SockCtxt*>(3),
                               reinterpret_cast<SockCtxt*>(0x1000),
                               &fake,
                               pInside,
                               staleOrNull(pStaleConn),
                               staleOrNull(pStaleUdp)};
    static char s_byData[4] = "abc";
    WSABUF part = {3, s_byData};
    const sockaddr_in to = Loopback(9);
    int32_t nIo = -7;
    TALVORN_DWORD dwBytes = 7;
    NetSendBuf lent = {};
    ASSERT_EQ(IOCP_GetNetSendBuf(&lent), 0);
    struct Row {
        const char* pszName;
        std::function<int(SockCtxt*)> call;
        int nStatus;
    };
    const Row rows[] = {
        {"CloseTcpListen", [](SockCtxt* p) { return IOCP_CloseTcpListen(p); }, 3},
        {"CloseTcpConn", [](SockCtxt* p) { return IOCP_CloseTcpConn(p); }, 3},
        {"CloseUdpListen", [](SockCtxt* p) { return IOCP_CloseUdpListen(p); }, 3},
        {"GetConnIOCount", [&](SockCtxt* p) { return IOCP_GetConnIOCount(p, &nIo); }, 3},
        {"GetConnSendBytes", [&](SockCtxt* p) { return IOCP_GetConnSendBytes(p, &dwBytes); }, 3},
        {"AddConnReg", [](SockCtxt* p) { return IOCP_AddConnReg(p); }, 1},
        {"DelConnReg", [](SockCtxt* p) { return IOCP_DelConnReg(p); }, 1},
        {"SendTcpData", [&](SockCtxt* p) { return IOCP_SendTcpData(p, &part, nullptr); }, 3},
        {"PauseTcpRecv", [](SockCtxt* p) { return IOCP_PauseTcpRecv(p); }, 3},
        {"ResumeTcpRecv", [](SockCtxt* p) { return IOCP_ResumeTcpRecv(p); }, 3},
        {"SendUdpData", [&](SockCtxt* p) { return IOCP_SendUdpData(p, &to, s_byData, 3); }, 3},
        {"SendUdpDataEx", [&](SockCtxt* p) { return IOCP_SendUdpDataEx(p, &to, &lent, 3); }, 3},
    };
    for (size_t i = 0; i < sizeof(bogus) / sizeof(bogus[0]); ++i) {
        if (bogus[i] == nullptr) continue;
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.pszName) + " with bogus pointer " + std::to_string(i));
            EXPECT_EQ(r.call(bogus[i]), r.nStatus);
        }
    }
    EXPECT_EQ(nIo, -7);
    EXPECT_EQ(dwBytes, 7u);
    EXPECT_EQ(fake.bUsing, 1);
    EXPECT_EQ(fake.lIoCount, 0);
    EXPECT_EQ(fake.hSocket, INVALID_SOCKET);
    // The lent buffer stayed the host's through every refusal.
    EXPECT_NE(lent.pNetIoBuf, nullptr);
    EXPECT_EQ(IOCP_FreeNetSendBuf(&lent), 0);
    EXPECT_EQ(Counts(), before);
    ExpectServes(wPort);
    EXPECT_EQ(IOCP_CloseTcpConn(live.pSockCtxt), 0);
    ExpectCountsSettle(beforeLive);
}

// ---------------------------------------------------------------- lent buffers

TEST_F(HostMistakes, OnlyABufferLentNowIsSentOrFreed) {
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 5, &pUdp), 0);
    // A plain sink, so that no datagram comes back to the endpoint's receives.
    uint16_t wSink = 0;
    Sock sink = UdpLoopback(&wSink);
    ASSERT_TRUE(sink.Valid());
    const sockaddr_in to = Loopback(wSink);
    ASSERT_TRUE(WaitUntil([&] { return StateOf(pUdp).lIoCount == UDP_RECV_COUNT; }));
    const int nFree = FreeCountOf(NetServiceTestAccess::BufPool(Svc()));
    auto settled = [&] {
        return WaitUntil([&] {
            return FreeCountOf(NetServiceTestAccess::BufPool(Svc())) == nFree &&
                   StateOf(pUdp).lIoCount == UDP_RECV_COUNT;
        });
    };

    // Freed twice: the second is ignored, and the buffer is lent once only.
    NetSendBuf a = {};
    ASSERT_EQ(IOCP_GetNetSendBuf(&a), 0);
    const NetSendBuf aCopy = a;
    EXPECT_EQ(IOCP_FreeNetSendBuf(&a), 0);
    EXPECT_EQ(a.pNetIoBuf, nullptr);
    NetSendBuf again = aCopy;
    EXPECT_EQ(IOCP_FreeNetSendBuf(&again), 0);
    EXPECT_EQ(again.pNetIoBuf, aCopy.pNetIoBuf) << "an ignored free changed the descriptor";
    EXPECT_EQ(FreeCountOf(NetServiceTestAccess::BufPool(Svc())), nFree);
    NetSendBuf b = {}, c = {};
    ASSERT_EQ(IOCP_GetNetSendBuf(&b), 0);
    ASSERT_EQ(IOCP_GetNetSendBuf(&c), 0);
    EXPECT_NE(b.pNetIoBuf, c.pNetIoBuf);

    // Sent, then sent or freed again through a copy of the descriptor.
    const NetSendBuf bCopy = b;
    std::memcpy(b.pBuf, "one", 3);
    ASSERT_EQ(IOCP_SendUdpDataEx(pUdp, &to, &b, 3), 0);
    EXPECT_EQ(b.pNetIoBuf, nullptr);
    EXPECT_EQ(IOCP_SendUdpDataEx(pUdp, &to, &b, 3), 3);  // the cleared descriptor
    NetSendBuf bStale = bCopy;
    EXPECT_EQ(IOCP_SendUdpDataEx(pUdp, &to, &bStale, 3), 3);
    EXPECT_EQ(IOCP_FreeNetSendBuf(&bStale), 0);
    // Freed, then sent through a copy.
    const NetSendBuf cCopy = c;
    EXPECT_EQ(IOCP_FreeNetSendBuf(&c), 0);
    NetSendBuf cStale = cCopy;
    EXPECT_EQ(IOCP_SendUdpDataEx(pUdp, &to, &cStale, 3), 3);
    EXPECT_TRUE(rec.WaitSendsFor(pUdp, 1));
    EXPECT_TRUE(settled());

    // The host's own memory is never taken in.
    NetIoBuf fakeBuf;
    NetSendBuf foreign = {fakeBuf.byData, TALVORN_IO_SIZE, &fakeBuf};
    EXPECT_EQ(IOCP_SendUdpDataEx(pUdp, &to, &foreign, 3), 3);
    EXPECT_EQ(IOCP_FreeNetSendBuf(&foreign), 0);
    NetSendBuf odd = {nullptr, 0, reinterpret_cast<NetIoBuf*>(0x1000)};
    EXPECT_EQ(IOCP_SendUdpDataEx(pUdp, &to, &odd, 3), 3);
    EXPECT_EQ(IOCP_FreeNetSendBuf(&odd), 0);
    EXPECT_EQ(FreeCountOf(NetServiceTestAccess::BufPool(Svc())), nFree);
    // Every buffer handed out afterwards is the pool's own.
    for (int i = 0; i < 3; ++i) {
        NetSendBuf d = {};
        ASSERT_EQ(IOCP_GetNetSendBuf(&d), 0);
        EXPECT_NE(d.pNetIoBuf, &fakeBuf);
        EXPECT_TRUE(NetServiceTestAccess::BufPool(Svc())->Owns(d.pNetIoBuf));
        EXPECT_EQ(IOCP_FreeNetSendBuf(&d), 0);
    }
    EXPECT_TRUE(settled());

    // A send refused for its length or address gives the buffer back too.
    NetSendBuf e = {};
    ASSERT_EQ(IOCP_GetNetSendBuf(&e), 0);
    EXPECT_EQ(IOCP_SendUdpDataEx(pUdp, &to, &e, TALVORN_IO_SIZE + 1), WSAEMSGSIZE);
    EXPECT_EQ(e.pNetIoBuf, nullptr);
    EXPECT_EQ(IOCP_FreeNetSendBuf(&e), 0);
    EXPECT_TRUE(settled());
}

// ---------------------------------------------------------------- argument ranges

TEST_F(HostMistakes, StartRefusesBlockSizesThatCannotBeHad) {
    StopService();
    struct Row {
        int nCtxts;
        int nBufs;
    } rows[] = {{0x7FFFFFFF, 16},
                {16, 0x7FFFFFFF},
                {16 * 1024 * 1024, 16},
                {16, 4 * 1024 * 1024},
                {MAX_SOCKCTXT_BLOCK + 1, 16},
                {16, MAX_NETIOBUF_BLOCK + 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.nCtxts) + " contexts, " + std::to_string(r.nBufs) +
                     " buffers");
        EXPECT_EQ(IOCP_StartNetService(r.nCtxts, r.nBufs), 4);
        // As after any start that failed: the object exists until a stop.
        ASSERT_NE(Svc(), nullptr);
        EXPECT_FALSE(Svc()->IsStarted());
        EXPECT_EQ(IOCP_StartNetService(16, 16), 8);
        SockCtxt* p = nullptr;
        EXPECT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 1, &p), 2);
        EXPECT_EQ(IOCP_StopNetService(), 0);
    }
    // The caps themselves are taken.
    ASSERT_EQ(IOCP_StartNetService(MAX_SOCKCTXT_BLOCK, 16), 0);
    EXPECT_EQ(NetServiceTestAccess::CtxtPool(Svc())->Capacity(), MAX_SOCKCTXT_BLOCK);
    EXPECT_EQ(IOCP_StopNetService(), 0);
    StartService();
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    ExpectServes(wPort);
}

TEST_F(HostMistakes, SendPartWithoutMemoryIsRefused) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    const ServiceCounts before = Counts();
    char byData[4] = "abc";
    WSABUF good = {3, byData};
    WSABUF none = {5, nullptr};
    WSABUF empty = {0, nullptr};
    EXPECT_EQ(IOCP_SendTcpData(acc.pSockCtxt, &none, &good), 3);
    EXPECT_EQ(IOCP_SendTcpData(acc.pSockCtxt, &good, &none), 3);
    EXPECT_EQ(Counts(), before);
    // An empty part may have no memory: only the other part is sent.
    EXPECT_EQ(IOCP_SendTcpData(acc.pSockCtxt, &empty, &good), 0);
    std::string got;
    EXPECT_TRUE(RecvExactly(acc.peer.Get(), 3, &got));
    EXPECT_EQ(got, "abc");  // nothing of the refused sends went out first
    ExpectServes(wPort);
}

// A socket adopted twice: the second adoption is refused and leaves the
// socket open, so the first connection goes on as it was.
TEST_F(HostMistakes, SocketAdoptedTwiceIsRefusedTheSecondTime) {
    uint16_t wPort = 0;
    Sock server = ListenLoopback(&wPort);
    ASSERT_TRUE(server.Valid());
    Sock client = ConnectLoopback(wPort, true);
    ASSERT_TRUE(client.Valid());
    Sock peer = AcceptOne(server.Get());
    ASSERT_TRUE(peer.Valid());
    const SOCKET h = client.Release();
    SockCtxt* p = nullptr;
    ASSERT_EQ(IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(h), 0xAD, &p), 0);
    const ServiceCounts before = Counts();
    SockCtxt* pAgain = nullptr;
    EXPECT_EQ(IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(h), 0xAE, &pAgain), 1);
    EXPECT_EQ(pAgain, nullptr);
    EXPECT_EQ(Counts(), before);
    ASSERT_TRUE(SendAll(peer.Get(), "still"));
    EXPECT_TRUE(rec.WaitBytesFor(p, 5));
    EXPECT_EQ(SendTcp(p, "yes"), 0);
    std::string got;
    EXPECT_TRUE(RecvExactly(peer.Get(), 3, &got));
    EXPECT_EQ(got, "yes");
    EXPECT_EQ(rec.Snapshot().DisFor(p), 0);
    EXPECT_EQ(IOCP_CloseTcpConn(p), 0);
    EXPECT_TRUE(rec.WaitDisFor(p));
}

// ---------------------------------------------------------------- host references

TEST_F(HostMistakes, HostReferencesAreCountedApartAndMustBalance) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 5, &pUdp), 0);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    SockCtxt* p = acc.pSockCtxt;
    int32_t nIo = 0;
    ASSERT_EQ(IOCP_GetConnIOCount(p, &nIo), 0);
    const int32_t nOps = nIo;

    EXPECT_EQ(IOCP_DelConnReg(p), 1) << "a drop without a reference";
    EXPECT_EQ(IOCP_AddConnReg(pUdp), 1);
    EXPECT_EQ(IOCP_DelConnReg(pUdp), 1);
    EXPECT_EQ(StateOf(pUdp).lIoCount, UDP_RECV_COUNT);
    EXPECT_EQ(IOCP_AddConnReg(p), 0);
    EXPECT_EQ(IOCP_AddConnReg(p), 0);
    ASSERT_EQ(IOCP_GetConnIOCount(p, &nIo), 0);
    EXPECT_EQ(nIo, nOps + 2);
    EXPECT_EQ(IOCP_DelConnReg(p), 0);
    EXPECT_EQ(IOCP_DelConnReg(p), 0);
    EXPECT_EQ(IOCP_DelConnReg(p), 1);
    ASSERT_EQ(IOCP_GetConnIOCount(p, &nIo), 0);
    EXPECT_EQ(nIo, nOps);

    // Released: refused; the next connection that gets the record starts
    // with no reference of the one before.
    const LONG lSerial = StateOf(p).lUseSerial;
    ASSERT_EQ(IOCP_AddConnReg(p), 0);
    ASSERT_EQ(IOCP_CloseTcpConn(p), 0);
    ASSERT_TRUE(rec.WaitDisFor(p));
    EXPECT_EQ(IOCP_DelConnReg(p), 0);
    ASSERT_TRUE(SweepAllConns(Svc()));
    ASSERT_TRUE(ReleasedSince(p, lSerial));
    EXPECT_EQ(IOCP_AddConnReg(p), 1);
    EXPECT_EQ(IOCP_DelConnReg(p), 1);
    Accepted next;
    ASSERT_TRUE(AcceptVia(wPort, &next));
    ASSERT_EQ(next.pSockCtxt, p) << "the pool hands the last released record out first";
    ASSERT_EQ(IOCP_GetConnIOCount(p, &nIo), 0);
    EXPECT_EQ(nIo, nOps);
    EXPECT_EQ(StateOf(p).lHostRefs, 0);
}

// ---------------------------------------------------------------- idle sweep and the host

// A host that blocks in a disconnect callback raised by the idle sweep does
// not hold up the connection list meanwhile.
TEST_F(HostMistakes, IdleDisconnectCallbackRunsOutsideTheListLock) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    std::atomic<int> nListCountInCallback{-1};
    std::atomic<bool> bWalked{false};
    std::atomic<bool> bHooked{false};
    std::mutex walkerLock;
    std::thread walker;
    // Raised by the sweep, or by the worker that sees the closed socket's
    // receive fail, whichever comes first; either must leave the list free.
    rec.onDis = [&](SockCtxt*, DWORD) {
        // Another thread walks the list while the callback runs; it is
        // joined after the sweep, which has left the lock by then in any case.
        std::thread t([&] {
            nListCountInCallback = NetServiceTestAccess::ConnList(Svc())->Count();
            bWalked = true;
        });
        if (!WaitUntil([&] { return bWalked.load(); }, 3000)) {
            ADD_FAILURE() << "the list stayed locked during the callback";
        }
        std::lock_guard<std::mutex> lock(walkerLock);
        walker = std::move(t);
        bHooked = true;
    };
    Backdate(acc.pSockCtxt, IDLE_TIMEOUT + 1000);
    NetServiceTestAccess::SweepIdleConns(Svc());
    ASSERT_TRUE(WaitUntil([&] { return bHooked.load(); }));
    {
        std::lock_guard<std::mutex> lock(walkerLock);
        walker.join();
    }
    EXPECT_EQ(rec.Snapshot().DisFor(acc.pSockCtxt), 1);
    EXPECT_GE(nListCountInCallback.load(), 0);
    rec.onDis = nullptr;
    // No data callback after the idle disconnect, though the peer still
    // writes: the socket was closed before the host was told.
    const size_t nRecvs = rec.Snapshot().recvs.size();
    SendAll(acc.peer.Get(), "late");
    EXPECT_NE(WaitPeerEnd(acc.peer.Get()), PeerEnd::kStillOpen);
    EXPECT_EQ(rec.Snapshot().recvs.size(), nRecvs);
    ExpectServes(wPort);
}

}  // namespace
