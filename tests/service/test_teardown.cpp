// SPDX-License-Identifier: MIT
// How TCP connections end: every way a connection ends tells the host once,
// closes the socket once and gives the context back once, only when nothing
// is outstanding on it; the host's references hold the release off; the idle
// rule; and a late failure of an earlier use never touching the next use.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/host_fixture.h"

using namespace tvtest;

namespace {

class TcpTeardown : public HostTest {};

enum class Ending { kPeerClose, kPeerReset, kHostClose, kIdle };

const char* EndingName(Ending e) {
    switch (e) {
        case Ending::kPeerClose:
            return "PeerClose";
        case Ending::kPeerReset:
            return "PeerReset";
        case Ending::kHostClose:
            return "HostClose";
        case Ending::kIdle:
            return "Idle";
    }
    return "?";
}

class TcpEnding : public HostTest, public ::testing::WithParamInterface<Ending> {};

}  // namespace

// One connection, ended one way: exactly one disconnect callback with the
// value the host set, from the thread the ending belongs to; the socket
// closed for the peer; the context back in the pool once nothing is
// outstanding, and no second callback whatever follows.
TEST_P(TcpEnding, NotifiesOnceAndReleasesOnce) {
    const Ending ending = GetParam();
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const ServiceCounts before = Counts();
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    SockCtxt* p = acc.pSockCtxt;
    // No data before the ending: its receive is the one posted at the accept.
    const LONG lSerial = StateOf(p).lUseSerial;
    const std::string tcpFailed = WithCtxt("GQCS TCP SOCKET Failed(SockCtxt:", p, ",");
    const int nTcpFailLines = CountInLog(tcpFailed);
    const DWORD dwTestThread = GetCurrentThreadId();

    switch (ending) {
        case Ending::kPeerClose:
            acc.peer.Close();
            break;
        case Ending::kPeerReset:
            acc.peer.Abort();
            break;
        case Ending::kHostClose:
            EXPECT_EQ(IOCP_CloseTcpConn(p), 0);
            break;
        case Ending::kIdle:
            Backdate(p, IDLE_TIMEOUT + 1);
            NetServiceTestAccess::SweepIdleConns(Svc());
            break;
    }
    ASSERT_TRUE(rec.WaitDisFor(p));
    Events e = rec.Snapshot();
    ASSERT_EQ(e.DisFor(p), 1);
    const DisEvent* pDis = nullptr;
    for (const DisEvent& d : e.diss) pDis = d.pSockCtxt == p ? &d : pDis;
    EXPECT_EQ(pDis->dwSockParam, acc.dwParam);
    if (ending != Ending::kIdle) {
        // Nothing on this thread raises it; the host's own close raises
        // nothing itself: the failing receive does. (The idle check closes
        // the socket before it tells the host, so its callback may also come
        // from the worker that sees the receive fail.)
        EXPECT_NE(pDis->dwThread, dwTestThread);
    }
    if (ending == Ending::kHostClose || ending == Ending::kIdle) {
        EXPECT_NE(WaitPeerEnd(acc.peer.Get()), PeerEnd::kStillOpen);
    }
    EXPECT_TRUE(e.BytesFor(p).empty());

    if (ending == Ending::kPeerReset && IsWine()) {
        // Checked below for every other build.
        ASSERT_TRUE(SweepAllConns(Svc()));
    } else {
        // The last operation outstanding releases: a failing receive, or the
        // zero-byte receive of the peer's close, whose completion ends the
        // connection and then finds nothing else held (no wait for a sweep).
        ASSERT_TRUE(WaitUntil([&] { return ReleasedSince(p, lSerial); }));
    }
    CtxtState s = StateOf(p);
    EXPECT_EQ(s.bUsing, 0);
    EXPECT_EQ(s.byStatus, SOCKSTATUS_CLOSED);
    EXPECT_EQ(s.dwSockParam, 0u);

    // Whatever still comes (a sweep, a second close) raises nothing more; a
    // close of the released handle is answered 0 and changes nothing.
    EXPECT_EQ(IOCP_CloseTcpConn(p), 0);
    EXPECT_EQ(StateOf(p).lUseSerial, s.lUseSerial);
    ASSERT_TRUE(SweepAllConns(Svc()));
    EXPECT_EQ(rec.Snapshot().DisFor(p), 1);
    ServiceCounts after = CountsOnceFreeAre(before.nCtxtFree, before.nBufFree);
    EXPECT_EQ(after.nCtxtFree, before.nCtxtFree);
    EXPECT_EQ(after.nBufFree, before.nBufFree);
    EXPECT_EQ(after.nConns, 0);

    if (ending == Ending::kPeerReset) {
        if (IsWine()) {
            GTEST_SKIP() << "Wine completes a receive pending at a peer's reset with 0 bytes, "
                            "as for a graceful close, instead of failing it";
        }
        EXPECT_EQ(CountInLog(tcpFailed), nTcpFailLines + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, TcpEnding,
                         ::testing::Values(Ending::kPeerClose, Ending::kPeerReset,
                                           Ending::kHostClose, Ending::kIdle),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             return std::string(EndingName(info.param));
                         });

// A reset by the peer, a failing send and the idle check meeting on one
// connection still make one callback in all.
TEST_F(TcpTeardown, FailuresMeetingOnOneConnectionNotifyOnce) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const ServiceCounts before = Counts();
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    SockCtxt* p = acc.pSockCtxt;
    // The peer reads nothing: sends pile up outstanding.
    const std::string big = Pattern(400000, 3);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(SendTcp(p, big), 0);
    Backdate(p, IDLE_TIMEOUT + 1);
    std::thread sweeper([this] { NetServiceTestAccess::SweepIdleConns(Svc()); });
    acc.peer.Abort();
    sweeper.join();
    ASSERT_TRUE(rec.WaitDisFor(p));
    ASSERT_TRUE(SweepAllConns(Svc()));
    EXPECT_EQ(rec.Snapshot().DisFor(p), 1);
    // The pieces may have needed more buffers than the pool first had, when
    // the workers took their completions later than the sends came: then
    // the pool grew. Either way only the listener's accepts keep theirs.
    const int nLent = before.nBufTotal - before.nBufFree;
    WaitUntil([&] {
        const ServiceCounts c = Counts();
        return c.nCtxtFree == before.nCtxtFree && c.nBufTotal - c.nBufFree == nLent;
    });
    const ServiceCounts after = Counts();
    EXPECT_EQ(after.nCtxtFree, before.nCtxtFree);
    EXPECT_EQ(after.nBufTotal - after.nBufFree, nLent);
}

TEST_F(TcpTeardown, IoCountTable) {
    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListener(&wPort, 3);
    ASSERT_NE(pListen, nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    Sock server;
    SockCtxt* pOut = nullptr;
    ASSERT_TRUE(ConnectOut(9, &server, &pOut));
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 5, &pUdp), 0);

    int32_t n = -1;
    ASSERT_TRUE(WaitUntil([&] { return StateOf(acc.pSockCtxt).lIoCount == 1; }));
    EXPECT_EQ(IOCP_GetConnIOCount(acc.pSockCtxt, &n), 0);
    EXPECT_EQ(n, 1) << "accepted, its receive outstanding";
    EXPECT_EQ(IOCP_GetConnIOCount(pOut, &n), 0);
    EXPECT_EQ(n, 1) << "outgoing, its receive outstanding";
    EXPECT_EQ(IOCP_AddConnReg(acc.pSockCtxt), 0);
    EXPECT_EQ(IOCP_GetConnIOCount(acc.pSockCtxt, &n), 0);
    EXPECT_EQ(n, 2) << "with one reference";
    EXPECT_EQ(IOCP_DelConnReg(acc.pSockCtxt), 0);
    EXPECT_EQ(IOCP_GetConnIOCount(acc.pSockCtxt, &n), 0);
    EXPECT_EQ(n, 1) << "reference dropped";

    n = -1;
    EXPECT_EQ(IOCP_GetConnIOCount(pListen, &n), 3) << "listener";
    EXPECT_EQ(IOCP_GetConnIOCount(pUdp, &n), 3) << "UDP endpoint";
    EXPECT_EQ(IOCP_GetConnIOCount(nullptr, &n), 3) << "null";
    EXPECT_EQ(n, -1);
    EXPECT_EQ(IOCP_AddConnReg(nullptr), 1);
    EXPECT_EQ(IOCP_DelConnReg(nullptr), 1);

    // A released connection is no open connection any more.
    const LONG lSerial = StateOf(pOut).lUseSerial;
    EXPECT_EQ(IOCP_CloseTcpConn(pOut), 0);
    ASSERT_TRUE(WaitUntil([&] { return ReleasedSince(pOut, lSerial); }));
    EXPECT_EQ(IOCP_GetConnIOCount(pOut, &n), 3) << "released";
    EXPECT_EQ(n, -1);
}

// Closing with the wrong kind of handle is refused and leaves the object
// working; closing a connection twice does no harm.
TEST_F(TcpTeardown, CloseStatusTable) {
    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListener(&wPort);
    ASSERT_NE(pListen, nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 5, &pUdp), 0);

    struct Row {
        const char* pszName;
        int nGot;
        int nExpected;
    } rows[] = {
        {"CloseTcpConn(listener)", IOCP_CloseTcpConn(pListen), 3},
        {"CloseTcpConn(UDP endpoint)", IOCP_CloseTcpConn(pUdp), 3},
        {"CloseTcpConn(null)", IOCP_CloseTcpConn(nullptr), 3},
        {"CloseTcpListen(connection)", IOCP_CloseTcpListen(acc.pSockCtxt), 3},
        {"CloseTcpListen(UDP endpoint)", IOCP_CloseTcpListen(pUdp), 3},
        {"CloseTcpListen(null)", IOCP_CloseTcpListen(nullptr), 3},
    };
    for (const Row& r : rows) EXPECT_EQ(r.nGot, r.nExpected) << r.pszName;

    // All three still serve.
    ASSERT_TRUE(SendAll(acc.peer.Get(), "alive"));
    ASSERT_TRUE(rec.WaitBytesFor(acc.pSockCtxt, 5));
    Accepted acc2;
    ASSERT_TRUE(AcceptVia(wPort, &acc2));
    EXPECT_EQ(StateOf(pUdp).bUsing, 1);
    EXPECT_TRUE(rec.Snapshot().diss.empty());

    EXPECT_EQ(IOCP_CloseTcpConn(acc.pSockCtxt), 0);
    // The second close finds the connection closed, or already released by
    // its failing receive on a worker: 0 either way, and nothing more.
    EXPECT_EQ(IOCP_CloseTcpConn(acc.pSockCtxt), 0);
    ASSERT_TRUE(rec.WaitDisFor(acc.pSockCtxt));
    ASSERT_TRUE(WaitUntil([&] { return StateOf(acc.pSockCtxt).bUsing == 0; }));
    // Released: a close of the record is still 0, and releases nothing twice.
    const LONG lReleased = StateOf(acc.pSockCtxt).lUseSerial;
    const int nCtxtFree = Counts().nCtxtFree;
    EXPECT_EQ(IOCP_CloseTcpConn(acc.pSockCtxt), 0);
    EXPECT_EQ(StateOf(acc.pSockCtxt).lUseSerial, lReleased);
    EXPECT_EQ(Counts().nCtxtFree, nCtxtFree);
    EXPECT_EQ(rec.Snapshot().DisFor(acc.pSockCtxt), 1);
}

// A reference keeps a closed connection out of the pool; dropping the last
// one gives it back at once.
TEST_F(TcpTeardown, ReferenceHoldsTheReleaseOffUntilDropped) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const ServiceCounts before = Counts();
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    SockCtxt* p = acc.pSockCtxt;
    const LONG lSerial = StateOf(p).lUseSerial;
    ASSERT_EQ(IOCP_AddConnReg(p), 0);
    ASSERT_EQ(IOCP_CloseTcpConn(p), 0);
    ASSERT_TRUE(rec.WaitDisFor(p));
    ASSERT_TRUE(WaitUntil([&] { return StateOf(p).lIoCount == 1; }));
    // Neither the failing receive nor the idle check may release it now.
    Backdate(p, IDLE_TIMEOUT + 1);
    NetServiceTestAccess::SweepIdleConns(Svc());
    CtxtState s = StateOf(p);
    EXPECT_EQ(s.lUseSerial, lSerial);
    EXPECT_EQ(s.bUsing, 1);
    EXPECT_EQ(s.dwSockParam, acc.dwParam);

    // Still an accepted handle: a send on it is refused by the closed socket
    // and tells the host nothing new.
    EXPECT_EQ(SendTcp(p, "late"), 10);
    ASSERT_EQ(IOCP_DelConnReg(p), 0);
    EXPECT_TRUE(ReleasedSince(p, lSerial));
    EXPECT_EQ(rec.Snapshot().DisFor(p), 1);
    ServiceCounts after = CountsOnceFreeAre(before.nCtxtFree, before.nBufFree);
    EXPECT_EQ(after.nCtxtFree, before.nCtxtFree);
    EXPECT_EQ(after.nBufFree, before.nBufFree);
    EXPECT_EQ(after.nConns, 0);
}

TEST_F(TcpTeardown, ReferenceOnAClosedListenerReleasesItWhenDropped) {
    const ServiceCounts before = Counts();
    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListener(&wPort, 2);
    ASSERT_NE(pListen, nullptr);
    const LONG lSerial = StateOf(pListen).lUseSerial;
    ASSERT_EQ(IOCP_AddConnReg(pListen), 0);
    ASSERT_EQ(IOCP_CloseTcpListen(pListen), 0);
    ASSERT_TRUE(WaitUntil([&] { return StateOf(pListen).lIoCount == 1; }));
    EXPECT_FALSE(ReleasedSince(pListen, lSerial));
    ASSERT_EQ(IOCP_DelConnReg(pListen), 0);
    EXPECT_TRUE(ReleasedSince(pListen, lSerial));
    ServiceCounts after = CountsOnceFreeAre(before.nCtxtFree, before.nBufFree);
    EXPECT_EQ(after.nCtxtFree, before.nCtxtFree);
    EXPECT_EQ(after.nBufFree, before.nBufFree);
    EXPECT_EQ(after.nListens, before.nListens);
}

namespace {

// Runs the idle check on one context inside a sweep of the connection list,
// so the idle-check thread cannot sweep in between, and within one tick of
// the clock, so that the silence it sees is exactly the one set.
struct IdleProbe {
    SockCtxt* pTarget = nullptr;
    DWORD dwSilent = 0;
    bool bDecisive = false;
    bool bClosed = false;
};

IdleProbe& Probe() {
    static IdleProbe s_probe;
    return s_probe;
}

void ProbeVisit(void* pSvc, SockCtxt* p) {
    IdleProbe& probe = Probe();
    if (p != probe.pTarget) return;
    const DWORD dwStart = GetTickCount();
    DWORD dwNow = dwStart;
    while (dwNow == dwStart) {
        std::this_thread::yield();
        dwNow = GetTickCount();
    }
    {
        AutoLock lock(&p->csLock);
        StoreRelaxed(p->dwLastRecvTick, dwNow - probe.dwSilent);
    }
    NetServiceTestAccess::CheckIdleConn(static_cast<NetService*>(pSvc), p);
    probe.bDecisive = GetTickCount() == dwNow;
    probe.bClosed = StateOf(p).hSocket == INVALID_SOCKET;
    if (!probe.bClosed) Backdate(p, 0);
}

}  // namespace

// Silence is the unsigned 32-bit difference of tick counts, idle when it is
// greater than 60000. A last-receive tick taken before the counter wrapped is
// numerically above the current one; only the unsigned difference gives its
// age, and a signed one would read the large ages as negative.
TEST_F(TcpTeardown, IdleRuleTable) {
    struct Row {
        DWORD dwSilent;
        bool bIdle;
    } rows[] = {{0, false},          {59999, false},      {60000, false},     {60001, true},
                {0x7FFFFFFFu, true}, {0x80000000u, true}, {0xFFFFFFFFu, true}};
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.dwSilent);
        Accepted acc;
        ASSERT_TRUE(AcceptVia(wPort, &acc));
        IdleProbe& probe = Probe();
        probe = IdleProbe();
        probe.pTarget = acc.pSockCtxt;
        probe.dwSilent = r.dwSilent;
        for (int nTry = 0; nTry < 20 && !probe.bDecisive && !probe.bClosed; ++nTry) {
            NetServiceTestAccess::ConnList(Svc())->ForEach(&ProbeVisit, Svc());
        }
        // The host is told after the walk, outside the list's lock.
        NetServiceTestAccess::SweepIdleConns(Svc());
        ASSERT_TRUE(probe.bDecisive || probe.bClosed) << "the clock never stood still";
        if (!probe.bDecisive) {
            ASSERT_TRUE(r.bIdle) << "closed only after the tick moved on";
        }
        EXPECT_EQ(probe.bClosed, r.bIdle);
        // The host hears of an idle close once, from the sweep or from the
        // receive the closed socket fails on a worker, whichever gets there
        // first; the worker's may not have reached the host yet.
        if (r.bIdle) WaitUntil([&] { return rec.Snapshot().DisForParam(acc.dwParam) != 0; });
        EXPECT_EQ(rec.Snapshot().DisForParam(acc.dwParam), r.bIdle ? 1 : 0);
        if (r.bIdle) {
            EXPECT_NE(WaitPeerEnd(acc.peer.Get()), PeerEnd::kStillOpen);
        } else {
            ASSERT_TRUE(SendAll(acc.peer.Get(), "on"));
            EXPECT_TRUE(rec.WaitBytesFor(acc.pSockCtxt, 2));
        }
    }
}

// Only received data moves the idle clock: a connection that only sends is
// closed as idle.
TEST_F(TcpTeardown, SendingDoesNotKeepAConnectionAlive) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    SockCtxt* p = acc.pSockCtxt;

    Backdate(p, 30000);
    const DWORD dwSet = StateOf(p).dwLastRecvTick;
    ASSERT_EQ(SendTcp(p, Pattern(3000, 4)), 0);
    ASSERT_TRUE(rec.WaitSendsFor(p, 3));
    EXPECT_EQ(StateOf(p).dwLastRecvTick, dwSet);

    const DWORD dwBefore = GetTickCount();
    ASSERT_TRUE(SendAll(acc.peer.Get(), "z"));
    ASSERT_TRUE(rec.WaitBytesFor(p, 1));
    const DWORD dwAfter = GetTickCount();
    const DWORD dwStamp = StateOf(p).dwLastRecvTick;
    EXPECT_LE(dwStamp - dwBefore, dwAfter - dwBefore) << "stamped at the receive";

    Backdate(p, IDLE_TIMEOUT + 1);
    ASSERT_EQ(SendTcp(p, Pattern(100, 5)), 0);
    NetServiceTestAccess::SweepIdleConns(Svc());
    // Told by the sweep or by the worker whose receive the close failed.
    ASSERT_TRUE(rec.WaitDisFor(p, 1));
    EXPECT_EQ(rec.Snapshot().DisFor(p), 1);
}

// The idle-check thread sweeps by itself every CHECK_INTERVAL ms.
TEST_F(TcpTeardown, IdleCheckThreadClosesAnAgedConnection) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    Backdate(acc.pSockCtxt, IDLE_TIMEOUT + 1);
    ASSERT_TRUE(rec.WaitDisFor(acc.pSockCtxt, 1, CHECK_INTERVAL + 4000));
    Events e = rec.Snapshot();
    ASSERT_EQ(e.DisFor(acc.pSockCtxt), 1);
    // Raised by the idle-check thread, or by the worker that sees the
    // receive fail once that thread has closed the socket.
    EXPECT_NE(e.diss[0].dwThread, GetCurrentThreadId());
    EXPECT_NE(WaitPeerEnd(acc.peer.Get()), PeerEnd::kStillOpen);
}

namespace {

struct RaceProbe {
    SockCtxt* pTarget = nullptr;
    std::string failed;  // the failure line of the target's receive
    int nFailLines = 0;
    bool bDequeued = false;
    int nCloseResult = -1;
};

RaceProbe& Race() {
    static RaceProbe s_race;
    return s_race;
}

// Runs inside a sweep of m_pConnList, so its locks are taken in the order
// the idle check takes them (the list's, then the context's).
void RaceVisit(void*, SockCtxt* p) {
    RaceProbe& race = Race();
    if (p != race.pTarget) return;
    AutoLock lock(&p->csLock);
    closesocket(p->hSocket);
    // Dequeued and logged by a worker, which has taken its count off and
    // now waits for this lock to tell the host.
    race.bDequeued = WaitUntil([&] { return CountInLog(race.failed) > race.nFailLines; });
    StoreRelaxed(p->hSocket, INVALID_SOCKET);
    race.nCloseResult = IOCP_CloseTcpConn(p);
}

}  // namespace

// A host frees a connection's state in its disconnect callback: no data or
// send-complete callback of that connection may start after it, nor run
// while it does. Each connection's first send-complete callback stays until
// the host has closed the connection (or the peer reset it) while more sends
// complete and the peer talks, so that the end meets a callback running; and
// a peer that ends its sending while it still reads gets the host's sends
// after the disconnect callback, whose completions must raise nothing.
TEST_F(TcpTeardown, NoCallbackOfAConnectionStartsAfterItsDisconnectOrRunsDuringIt) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    struct Track {
        int nInFlight = 0;
        bool bTold = false;
    };
    std::mutex mutex;
    std::map<DWORD, Track> tracks;
    std::atomic<int> nAfter{0};
    std::atomic<int> nDuring{0};
    auto enter = [&](DWORD dwParam) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            Track& t = tracks[dwParam];
            if (t.bTold) ++nAfter;
            ++t.nInFlight;
        }
        std::this_thread::yield();  // a while inside, so a disconnect would meet it
        std::lock_guard<std::mutex> lock(mutex);
        --tracks[dwParam].nInFlight;
    };
    std::atomic<DWORD> dwHoldParam{0};  // the connection whose first send callback waits
    std::atomic<bool> bEnded{false};
    rec.onSend = [&](SockCtxt*, DWORD dwParam) {
        DWORD dwExpected = dwParam;
        if (dwHoldParam.compare_exchange_strong(dwExpected, 0)) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++tracks[dwParam].nInFlight;
            }
            WaitUntil([&] { return bEnded.load(); }, 2000);
            // Long enough for the end to reach a worker meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard<std::mutex> lock(mutex);
            --tracks[dwParam].nInFlight;
            return;
        }
        enter(dwParam);
    };
    rec.onRecv = [&](const RecvEvent& ev) { enter(ev.dwSockParam); };
    rec.onDis = [&](SockCtxt*, DWORD dwParam) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            Track& t = tracks[dwParam];
            if (t.nInFlight > 0) ++nDuring;
            t.bTold = true;
        }
        std::this_thread::yield();
        std::lock_guard<std::mutex> lock(mutex);
        if (tracks[dwParam].nInFlight > 0) ++nDuring;
    };
    const std::string msg = Pattern(64 * 1024, 5);
    const int kConns = 30;
    for (int i = 0; i < kConns; ++i) {
        SCOPED_TRACE(i);
        const int nEnd = i % 3;  // 0: the host closes, 1: a reset, 2: the peer's end
        Accepted acc;
        ASSERT_TRUE(AcceptVia(wPort, &acc));
        std::atomic<bool> bStop{false};
        // The peer reads everything (the sends complete) and talks; or ends
        // its sending at once and reads slowly until the end.
        std::thread peer([&] {
            char buf[16384];
            SetRecvTimeout(acc.peer.Get(), 50);
            if (nEnd == 2) shutdown(acc.peer.Get(), SD_SEND);
            while (!bStop.load()) {
                if (nEnd != 2) send(acc.peer.Get(), "chatter", 7, 0);
                if (recv(acc.peer.Get(), buf, static_cast<int>(sizeof(buf)), 0) == 0) return;
                if (nEnd == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        bEnded = false;
        dwHoldParam = nEnd == 2 ? 0 : acc.dwParam;
        for (int k = 0; k < 8; ++k) SendTcp(acc.pSockCtxt, msg);
        rec.WaitSendsFor(acc.pSockCtxt, 1, 2000);
        if (nEnd == 1) {
            acc.peer.Abort();
        } else if (nEnd == 0) {
            EXPECT_EQ(IOCP_CloseTcpConn(acc.pSockCtxt), 0);
        }
        bEnded = true;
        EXPECT_TRUE(rec.Wait([&](const Events& e) { return e.DisForParam(acc.dwParam) == 1; }));
        bStop = true;
        peer.join();
    }
    ASSERT_TRUE(SweepAllConns(Svc()));
    EXPECT_EQ(nAfter.load(), 0) << "callbacks of a connection after its disconnect callback";
    EXPECT_EQ(nDuring.load(), 0) << "callbacks running during the disconnect callback";
    rec.onSend = nullptr;
    rec.onRecv = nullptr;
    rec.onDis = nullptr;
}

// A connection the host closes inside its own data or send-complete callback
// (the completion succeeded, and still counts while the callback runs) goes
// back to the pool as soon as that completion ends, not at an idle sweep a
// minute later.
TEST_F(TcpTeardown, ClosedInsideItsOwnCompletionIsReleasedWhenItEnds) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const ServiceCounts before = Counts();
    for (const bool bInSend : {false, true}) {
        SCOPED_TRACE(bInSend ? "closed in the send-complete callback"
                             : "closed in the data callback");
        rec.Clear();
        Accepted acc;
        ASSERT_TRUE(AcceptVia(wPort, &acc));
        SockCtxt* p = acc.pSockCtxt;
        const LONG lSerial = StateOf(p).lUseSerial;
        std::atomic<int> nClose{-1};
        if (bInSend) {
            rec.onSend = [&](SockCtxt* pConn, DWORD) {
                if (pConn == p && nClose.load() == -1) nClose = IOCP_CloseTcpConn(pConn);
            };
            ASSERT_EQ(SendTcp(p, "one piece"), 0);
        } else {
            rec.onRecv = [&](const RecvEvent& ev) {
                if (ev.pSockCtxt == p && nClose.load() == -1) nClose = IOCP_CloseTcpConn(p);
            };
            ASSERT_TRUE(SendAll(acc.peer.Get(), "x"));
        }
        ASSERT_TRUE(WaitUntil([&] { return nClose.load() != -1; }));
        EXPECT_EQ(nClose.load(), 0);
        EXPECT_TRUE(rec.WaitDisFor(p));
        // No sweep: the idle-check thread's own sweeps would wait a minute.
        EXPECT_TRUE(WaitUntil([&] { return ReleasedSince(p, lSerial); }))
            << "the context waits for the idle sweep";
        rec.onSend = nullptr;
        rec.onRecv = nullptr;
        EXPECT_EQ(CountsOnceFreeAre(before.nCtxtFree, before.nBufFree), before);
    }
}

// The host closes a connection just as its receive fails for another reason:
// the worker has dequeued the failure but not yet told the host. The host
// must still hear of the end, once. The test stops the worker right there by
// holding the connection's lock, and fails the receive by closing the socket
// underneath, as a network failure would.
TEST_F(TcpTeardown, HostCloseMeetingAFailingReceiveStillNotifiesOnce) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    SockCtxt* p = acc.pSockCtxt;
    const LONG lSerial = StateOf(p).lUseSerial;
    Race() = RaceProbe();
    Race().pTarget = p;
    Race().failed = WithCtxt("GQCS TCP SOCKET Failed(SockCtxt:", p, ",");
    Race().nFailLines = CountInLog(Race().failed);
    NetServiceTestAccess::ConnList(Svc())->ForEach(&RaceVisit, Svc());
    ASSERT_TRUE(Race().bDequeued);
    EXPECT_EQ(Race().nCloseResult, 0);
    ASSERT_TRUE(rec.WaitDisFor(p)) << "the host never heard that its connection ended";
    ASSERT_TRUE(WaitUntil([&] { return ReleasedSince(p, lSerial); }));
    EXPECT_EQ(rec.Snapshot().DisForParam(acc.dwParam), 1);
}

// A failure completion that belongs to an earlier use of a context arrives
// after the context was released and handed out again: it must neither tell
// the host nor close the new connection.
TEST_F(TcpTeardown, LateFailureOfAnEarlierUseLeavesTheNewUseAlone) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted first;
    ASSERT_TRUE(AcceptVia(wPort, &first));
    SockCtxt* p = first.pSockCtxt;
    const LONG lOldSerial = StateOf(p).lUseSerial;
    ASSERT_EQ(IOCP_CloseTcpConn(p), 0);
    ASSERT_TRUE(WaitUntil([&] { return BackInPoolSince(p, lOldSerial); }))
        << "the pool hands out its last freed first";

    Accepted second;
    ASSERT_TRUE(AcceptVia(wPort, &second));
    ASSERT_EQ(second.pSockCtxt, p);
    ASSERT_TRUE(WaitUntil([&] { return StateOf(p).lIoCount == 1; }));

    // The late completion, as a worker would dequeue it: a receive posted
    // for the first use, failed.
    NetIoBuf* pBuf = NetServiceTestAccess::BufPool(Svc())->Alloc();
    ASSERT_NE(pBuf, nullptr);
    pBuf->Reset();
    pBuf->nOperator = RECV_POSTED;
    pBuf->bySockType = SOCKTYPE_TCP;
    pBuf->lCtxtSerial = lOldSerial;
    ContextLife::Hold(p);
    NetServiceTestAccess::HandleCompletion(Svc(), FALSE, ERROR_OPERATION_ABORTED, 0, p, pBuf);

    EXPECT_EQ(rec.Snapshot().DisFor(p), 1) << "only the first use's own callback";
    CtxtState s = StateOf(p);
    EXPECT_NE(s.hSocket, INVALID_SOCKET);
    EXPECT_EQ(s.bUsing, 1);
    EXPECT_EQ(s.lIoCount, 1);
    EXPECT_EQ(s.dwSockParam, second.dwParam);
    ASSERT_TRUE(SendAll(second.peer.Get(), "new use"));
    ASSERT_TRUE(rec.WaitBytesFor(p, 7));
    EXPECT_EQ(SendTcp(p, "reply"), 0);
    std::string got;
    ASSERT_TRUE(RecvExactly(second.peer.Get(), 5, &got));
    EXPECT_EQ(got, "reply");
}

// What a host callback throws is caught around the callback: "Exception " is
// logged and the completion is handled to its end.
TEST_F(TcpTeardown, ExceptionsFromCallbacksAreCaughtAndHandlingGoesOn) {
    const int nBefore = CountInLog("Exception ");
    ASSERT_GE(nBefore, 0);
    auto thrower = [](const char* pszWhat) { throw std::runtime_error(pszWhat); };
    rec.onConn = [&](SockCtxt*, DWORD*) { thrower("connect"); };
    rec.onRecv = [&](const RecvEvent&) { thrower("data"); };
    rec.onSend = [&](SockCtxt*, DWORD) { thrower("send"); };
    rec.onDis = [&](SockCtxt*, DWORD) { thrower("disconnect"); };

    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const ServiceCounts before = Counts();
    Sock peer = ConnectLoopback(wPort);
    ASSERT_TRUE(peer.Valid());
    // The connection was set up although its connect callback threw: its
    // data arrives, twice, so the next receive was posted after a throw.
    ASSERT_TRUE(SendAll(peer.Get(), "one"));
    ASSERT_TRUE(rec.Wait([](const Events& e) { return e.recvs.size() == 1; }));
    ASSERT_TRUE(SendAll(peer.Get(), "two"));
    ASSERT_TRUE(rec.Wait([](const Events& e) { return e.recvs.size() == 2; }));
    SockCtxt* p = rec.Snapshot().recvs[0].pSockCtxt;
    EXPECT_EQ(rec.Snapshot().BytesFor(p), "onetwo");

    ASSERT_EQ(SendTcp(p, Pattern(3000, 6)), 0);
    ASSERT_TRUE(rec.WaitSendsFor(p, 3));
    std::string got;
    ASSERT_TRUE(RecvExactly(peer.Get(), 3000, &got));
    ASSERT_TRUE(WaitUntil([&] { return StateOf(p).lIoCount == 1; }));

    // Released at once, or, when the last receive's re-post met the close,
    // by the idle check.
    ASSERT_EQ(IOCP_CloseTcpConn(p), 0);
    ASSERT_TRUE(rec.WaitDisFor(p));
    ASSERT_TRUE(SweepAllConns(Svc()));
    ServiceCounts after = CountsOnceFreeAre(before.nCtxtFree, before.nBufFree);
    EXPECT_EQ(after.nCtxtFree, before.nCtxtFree);
    EXPECT_EQ(after.nBufFree, before.nBufFree);
    // 1 connect, 2 data, 3 send-complete, 1 disconnect.
    EXPECT_TRUE(WaitUntil([&] { return CountInLog("Exception ") == nBefore + 7; }))
        << CountInLog("Exception ") - nBefore << " caught";
}

// The one test that waits the real minute: a silent connection is closed by
// the idle-check thread between 60 and about 66 seconds after its open.
class SlowIdle : public HostTest {};

TEST_F(SlowIdle, SilentConnectionIsClosedAfterAMinute) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted acc;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    ASSERT_TRUE(rec.WaitDisFor(acc.pSockCtxt, 1, IDLE_TIMEOUT + 2 * CHECK_INTERVAL));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    // The library measures with the tick count, which may step by up to
    // about 16 ms at a time, the test with its own clock.
    EXPECT_GE(elapsed, IDLE_TIMEOUT - 20);
    EXPECT_LE(elapsed, IDLE_TIMEOUT + CHECK_INTERVAL + 1000);
    EXPECT_EQ(rec.Snapshot().DisFor(acc.pSockCtxt), 1);
    EXPECT_NE(WaitPeerEnd(acc.peer.Get()), PeerEnd::kStillOpen);
}
