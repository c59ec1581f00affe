// SPDX-License-Identifier: MIT
// TCP listeners: what the connect callback is handed, how many accepts stay
// outstanding, closing a listener with accepts outstanding, a port already in
// use, and connections arriving while no context can be had.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/host_fixture.h"

using namespace tvtest;

namespace {

class TcpListener : public HostTest {};

}  // namespace

TEST_F(TcpListener, AcceptReportsTheAddressesAndTheHostValueFollowsTheConnection) {
    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListener(&wPort, 2, 0x11223344u);
    ASSERT_NE(pListen, nullptr);
    rec.onConn = [](SockCtxt*, DWORD* pdwSockParam) { *pdwSockParam = 0xFEEDF00Du; };
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    EXPECT_EQ(acc.dwParam, 0xFEEDF00Du);

    Events e = rec.Snapshot();
    ASSERT_EQ(e.conns.size(), 1u);
    const ConnEvent c = e.conns[0];
    EXPECT_TRUE(SameAddr(c.remoteAddr, SockName(acc.peer.Get()))) << AddrText(c.remoteAddr);
    EXPECT_TRUE(SameAddr(c.localAddr, PeerName(acc.peer.Get()))) << AddrText(c.localAddr);
    EXPECT_EQ(c.dwListenParam, 0x11223344u);
    EXPECT_NE(c.pSockCtxt, pListen);
    EXPECT_NE(c.dwThread, GetCurrentThreadId());

    ASSERT_TRUE(SendAll(acc.peer.Get(), "ping"));
    ASSERT_TRUE(rec.WaitBytesFor(acc.pSockCtxt, 4));
    ASSERT_EQ(SendTcp(acc.pSockCtxt, "pong"), 0);
    ASSERT_TRUE(rec.WaitSendsFor(acc.pSockCtxt, 1));
    std::string got;
    ASSERT_TRUE(RecvExactly(acc.peer.Get(), 4, &got));
    EXPECT_EQ(got, "pong");
    acc.peer.Close();
    ASSERT_TRUE(rec.WaitDisFor(acc.pSockCtxt));

    e = rec.Snapshot();
    ASSERT_EQ(e.recvs.size(), 1u);
    EXPECT_EQ(e.recvs[0].dwSockType, static_cast<DWORD>(SOCKTYPE_TCP));
    EXPECT_TRUE(SameAddr(e.recvs[0].peerAddr, c.remoteAddr));
    EXPECT_EQ(e.recvs[0].dwSockParam, 0xFEEDF00Du);
    EXPECT_EQ(e.sends[0].dwSockParam, 0xFEEDF00Du);
    ASSERT_EQ(e.diss.size(), 1u);
    EXPECT_EQ(e.diss[0].dwSockParam, 0xFEEDF00Du);
}

// The count is the number of accepts kept outstanding; a count that cannot
// serve (none, negative, past MAX_ACCEPT_COUNT, or one whose low 16 bits
// would look small) is refused before any socket is made.
TEST_F(TcpListener, AcceptCountTable) {
    const ServiceCounts before = Counts();
    for (int nAccepts : {1, 4, 50}) {  // within one block of the fixture's buffer pool
        uint16_t wPort = 0;
        SockCtxt* pListen = OpenListener(&wPort, nAccepts);
        ASSERT_NE(pListen, nullptr) << nAccepts;
        EXPECT_EQ(StateOf(pListen).lIoCount, nAccepts) << nAccepts;
        EXPECT_EQ(IOCP_CloseTcpListen(pListen), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return Counts() == before; })) << Counts() << " against " << before;
    for (int nAccepts : {0, -1, MAX_ACCEPT_COUNT + 1, 65536, 65537, 100000}) {
        SockCtxt* pListen = reinterpret_cast<SockCtxt*>(1);
        EXPECT_EQ(IOCP_OpenTcpListen("127.0.0.1", 0, nAccepts, 1, &pListen), 2) << nAccepts;
        EXPECT_EQ(Counts(), before) << nAccepts;
    }
}

TEST_F(TcpListener, NullAddressListensOnAllInterfaces) {
    SockCtxt* pListen = nullptr;
    ASSERT_EQ(IOCP_OpenTcpListen(nullptr, 0, 1, 0, &pListen), 0);
    const sockaddr_in bound = SockName(pListen->hSocket);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    Accepted acc;
    ASSERT_TRUE(AcceptVia(ntohs(bound.sin_port), &acc));
}

// Five connects arrive at once on a listener with four accepts: each
// completion posts one replacement, so all five are accepted, and the
// listener has four accepts outstanding again once they have settled.
TEST_F(TcpListener, FiveSimultaneousConnectsOnFourAccepts) {
    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListener(&wPort, 4);
    ASSERT_NE(pListen, nullptr);
    std::vector<Sock> peers(5);
    std::vector<std::thread> threads;
    std::atomic<int> nReady{0};
    for (size_t i = 0; i < peers.size(); ++i) {
        threads.emplace_back([&, i] {
            ++nReady;
            while (nReady.load() < 5) std::this_thread::yield();
            peers[i] = ConnectLoopback(wPort);
        });
    }
    for (std::thread& t : threads) t.join();
    for (const Sock& s : peers) ASSERT_TRUE(s.Valid());
    ASSERT_TRUE(rec.WaitConns(5));
    Events e = rec.Snapshot();
    std::set<SockCtxt*> handles;
    for (const ConnEvent& c : e.conns) handles.insert(c.pSockCtxt);
    EXPECT_EQ(handles.size(), 5u);
    EXPECT_TRUE(WaitUntil([&] { return StateOf(pListen).lIoCount == 4; }))
        << StateOf(pListen).lIoCount;
    EXPECT_TRUE(WaitUntil([&] { return Counts().nConns == 5; }));
}

// Closing a listener fails its outstanding accepts; the last of them gives
// the listener back to the pool, once.
TEST_F(TcpListener, CloseWithAcceptsOutstandingReleasesItOnce) {
    const ServiceCounts before = Counts();
    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListener(&wPort, 4);
    ASSERT_NE(pListen, nullptr);
    const std::string failed = WithCtxt("GQCS ACCEPT_POSTED Failed(SockCtxt:", pListen, ",");
    const int nFailLines = CountInLog(failed);
    const LONG lSerial = StateOf(pListen).lUseSerial;
    EXPECT_EQ(Counts().nListens, before.nListens + 1);

    ASSERT_EQ(IOCP_CloseTcpListen(pListen), 0);
    ASSERT_TRUE(WaitUntil([&] { return ReleasedSince(pListen, lSerial); }));
    CtxtState s = StateOf(pListen);
    EXPECT_EQ(s.bUsing, 0);
    EXPECT_EQ(s.byStatus, SOCKSTATUS_CLOSED);
    EXPECT_EQ(s.lIoCount, 0);
    EXPECT_EQ(s.lUseSerial, lSerial + 1) << "released exactly once";
    EXPECT_EQ(IOCP_CloseTcpListen(pListen), 3) << "after the release";
    ServiceCounts after = CountsOnceFreeAre(before.nCtxtFree, before.nBufFree);
    EXPECT_EQ(after.nCtxtFree, before.nCtxtFree);
    EXPECT_EQ(after.nBufFree, before.nBufFree);
    EXPECT_EQ(after.nListens, before.nListens);
    EXPECT_TRUE(WaitUntil([&] { return CountInLog(failed) == nFailLines + 4; }))
        << CountInLog(failed) - nFailLines << " failed accepts logged";
    // Nothing listens there any more.
    EXPECT_FALSE(ConnectLoopback(wPort).Valid());
}

TEST_F(TcpListener, CloseWithNoAcceptOutstandingReleasesAtOnce) {
    const ServiceCounts before = Counts();
    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListenerWithoutAccepts(&wPort);
    ASSERT_NE(pListen, nullptr);
    const LONG lSerial = StateOf(pListen).lUseSerial;
    ASSERT_EQ(IOCP_CloseTcpListen(pListen), 0);
    EXPECT_TRUE(ReleasedSince(pListen, lSerial));
    ServiceCounts after = Counts();
    EXPECT_EQ(after.nCtxtFree, before.nCtxtFree);
    EXPECT_EQ(after.nListens, before.nListens);
}

// The last accept of a closed listener succeeded (the connection came just
// before the close): the connection goes to the host, the re-post finds the
// listener closed, and the listener is released by that completion, once.
// The completion is handed to the dispatch as a worker would hand it over.
TEST_F(TcpListener, ClosedListenerWhoseLastAcceptSucceededIsReleasedOnce) {
    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListenerWithoutAccepts(&wPort);
    ASSERT_NE(pListen, nullptr);
    const LONG lSerial = StateOf(pListen).lUseSerial;

    // The accepted socket as an accept would leave it.
    uint16_t wPlain = 0;
    Sock plain = ListenLoopback(&wPlain, true);
    Sock client = ConnectLoopback(wPlain);
    ASSERT_TRUE(client.Valid());
    Sock accepted = AcceptOne(plain.Get());
    ASSERT_TRUE(accepted.Valid());
    NetIoBuf* pBuf = NetServiceTestAccess::BufPool(Svc())->Alloc();
    ASSERT_NE(pBuf, nullptr);
    pBuf->Reset();
    pBuf->nOperator = ACCEPT_POSTED;
    pBuf->lCtxtSerial = lSerial;
    pBuf->hAcceptSocket = accepted.Release();
    ContextLife::Hold(pListen);  // counted as its post counts it

    ASSERT_EQ(IOCP_CloseTcpListen(pListen), 0);
    EXPECT_FALSE(ReleasedSince(pListen, lSerial)) << "an accept is still counted";
    const ServiceCounts before = Counts();
    const std::string paramError = WithCtxt("PostAcceptEx(", pListen, ") Param Error");
    const int nParamErrors = CountInLog(paramError);
    NetServiceTestAccess::HandleCompletion(Svc(), TRUE, 0, 0, pListen, pBuf);

    CtxtState s = StateOf(pListen);
    EXPECT_EQ(s.lUseSerial, lSerial + 1) << "released, once";
    EXPECT_EQ(s.bUsing, 0);
    EXPECT_EQ(s.lIoCount, 0);
    EXPECT_EQ(CountInLog(paramError), nParamErrors + 1);
    EXPECT_EQ(IOCP_CloseTcpListen(pListen), 3);
    ServiceCounts after = Counts();
    EXPECT_EQ(after.nListens, before.nListens - 1);
    // The listener went back, the new connection came out.
    EXPECT_EQ(after.nCtxtFree, before.nCtxtFree);
    EXPECT_EQ(after.nConns, before.nConns + 1);

    // The connection itself is a working one.
    Events e = rec.Snapshot();
    ASSERT_EQ(e.conns.size(), 1u);
    SockCtxt* pConn = e.conns[0].pSockCtxt;
    EXPECT_TRUE(SameAddr(e.conns[0].remoteAddr, SockName(client.Get())));
    ASSERT_TRUE(SendAll(client.Get(), "late"));
    ASSERT_TRUE(rec.WaitBytesFor(pConn, 4));
    EXPECT_EQ(rec.Snapshot().BytesFor(pConn), "late");
}

TEST_F(TcpListener, SecondListenerOnAPortInUseGives2AndANullHandle) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const ServiceCounts before = Counts();
    SockCtxt* p = reinterpret_cast<SockCtxt*>(&wPort);  // anything but null
    EXPECT_EQ(IOCP_OpenTcpListen("127.0.0.1", wPort, 4, 0, &p), 2);
    EXPECT_EQ(p, nullptr);
    ServiceCounts after = Counts();
    EXPECT_EQ(after.nCtxtFree, before.nCtxtFree);
    EXPECT_EQ(after.nBufFree, before.nBufFree);
    EXPECT_EQ(after.nListens, before.nListens);
    SockCtxt* pNext = NextOut(NetServiceTestAccess::CtxtPool(Svc()));
    ASSERT_NE(pNext, nullptr);
    EXPECT_EQ(StateOf(pNext).hSocket, INVALID_SOCKET) << "its socket was closed";
}

// With no context to be had, every arriving connection is closed at once and
// logged, and the listener keeps accepting.
TEST_F(TcpListener, ConnectionsArrivingWithNoContextAreClosedAndTheListenerGoesOn) {
    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListener(&wPort, 2);
    ASSERT_NE(pListen, nullptr);
    const std::string allocFailed =
        WithCtxt("DoAcceptPosted(", pListen, ") SockCtxtPool Alloc Failed");
    const int nLines = CountInLog(allocFailed);
    {
        SockCtxtDrain drain(NetServiceTestAccess::CtxtPool(Svc()));
        for (int i = 0; i < 3; ++i) {
            Sock peer = ConnectLoopback(wPort);
            ASSERT_TRUE(peer.Valid());
            EXPECT_NE(WaitPeerEnd(peer.Get()), PeerEnd::kStillOpen) << i;
        }
        EXPECT_TRUE(WaitUntil([&] { return CountInLog(allocFailed) == nLines + 3; }));
        EXPECT_TRUE(WaitUntil([&] { return StateOf(pListen).lIoCount == 2; }));
        EXPECT_TRUE(rec.Snapshot().conns.empty());
    }
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
}
