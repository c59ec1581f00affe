// SPDX-License-Identifier: MIT
// Connects that do not block (IOCP_OpenTcpConnAsync): the result callback
// once per connect, on a worker, before the first receive; a connection that
// then lives like any other; refusals, closes during the connect and
// time-outs that end in one failure callback and a released handle, never a
// disconnect callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/host_fixture.h"

using namespace tvtest;

namespace {

class TcpConnectAsync : public HostTest {
  protected:
    // A loopback listener whose backlog is full: it listens with a backlog
    // of 0, never accepts, and one connection already takes the only place.
    // A new connect to it gets no answer until it is given up.
    bool FillBacklog(uint16_t* pPort) {
        full = TcpSocket();
        sockaddr_in addr = Loopback(0);
        if (!full.Valid() ||
            bind(full.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(full.Get(), 0) != 0) {
            ADD_FAILURE() << "listener: error " << WSAGetLastError();
            return false;
        }
        *pPort = PortOf(full.Get());
        filler = ConnectLoopback(*pPort);
        if (!filler.Valid()) ADD_FAILURE() << "filler: error " << WSAGetLastError();
        return filler.Valid();
    }

    // Waits for the one result of the connect given dwParam; its copy.
    ResultEvent WaitResult(DWORD dwParam, int ms = kWaitMs) {
        EXPECT_TRUE(rec.WaitResultForParam(dwParam, ms)) << "no result for " << dwParam;
        Events e = rec.Snapshot();
        const ResultEvent* p = e.ResultForParam(dwParam);
        return p != nullptr ? *p : ResultEvent{nullptr, 0, 0xFFFFFFFFu, 0};
    }

    Sock full;
    Sock filler;
};

}  // namespace

// Success: the callback on a worker with error 0 while only the connect is
// outstanding (the first receive comes after it), then data both ways with
// the peer's address captured, and the disconnect callback once at the end.
TEST_F(TcpConnectAsync, ConnectsReportsOnAWorkerAndThenEchoes) {
    uint16_t wPort = 0;
    Sock server = ListenLoopback(&wPort);
    ASSERT_TRUE(server.Valid());
    // The hook runs after the event is recorded: its findings are waited for.
    std::atomic<LONG> lCountInCallback{-1};
    std::atomic<int> nStatusInCallback{-1};
    rec.onResult = [&](const ResultEvent& ev) {
        const CtxtState s = StateOf(ev.pSockCtxt);
        lCountInCallback = s.lIoCount;
        nStatusInCallback = s.byStatus;
    };
    SockCtxt* p = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConnAsync("127.0.0.1", wPort, 0xA5C00001u, 0, &p), 0);
    ASSERT_NE(p, nullptr);
    const ResultEvent ev = WaitResult(0xA5C00001u);
    EXPECT_EQ(ev.pSockCtxt, p);
    EXPECT_EQ(ev.dwError, 0u);
    EXPECT_NE(ev.dwThread, GetCurrentThreadId()) << "the callback runs on a worker";
    ASSERT_TRUE(WaitUntil([&] { return nStatusInCallback.load() != -1; }));
    EXPECT_EQ(lCountInCallback.load(), 1) << "only the connect is outstanding during the callback";
    EXPECT_EQ(nStatusInCallback.load(), SOCKSTATUS_CONNECTED);
    ASSERT_TRUE(WaitUntil([p] { return StateOf(p).lIoCount == 1; })) << "the first receive";

    Sock peer = AcceptOne(server.Get());
    ASSERT_TRUE(peer.Valid());
    ASSERT_EQ(SendTcp(p, "ping ", "over the async connect"), 0);
    std::string got;
    ASSERT_TRUE(RecvExactly(peer.Get(), 27, &got));
    EXPECT_EQ(got, "ping over the async connect");
    ASSERT_TRUE(SendAll(peer.Get(), got));
    ASSERT_TRUE(rec.WaitBytesFor(p, 27));
    Events e = rec.Snapshot();
    EXPECT_EQ(e.BytesFor(p), got);
    ASSERT_FALSE(e.recvs.empty());
    EXPECT_TRUE(SameAddr(e.recvs[0].peerAddr, Loopback(wPort))) << AddrText(e.recvs[0].peerAddr);
    EXPECT_EQ(e.recvs[0].dwSockParam, 0xA5C00001u);
    EXPECT_TRUE(e.conns.empty()) << "no accept callback for an outgoing connection";

    peer.Close();
    ASSERT_TRUE(rec.WaitDisFor(p));
    e = rec.Snapshot();
    EXPECT_EQ(e.DisFor(p), 1);
    EXPECT_EQ(e.ResultsForParam(0xA5C00001u), 1);
}

// A bound port nobody listens on refuses: WSAECONNREFUSED once, no
// disconnect callback, and the handle released after the callback.
TEST_F(TcpConnectAsync, RefusedConnectReportsTheErrorOnceAndReleasesTheHandle) {
    Sock reserved = TcpSocket();
    sockaddr_in addr = Loopback(0);
    ASSERT_EQ(bind(reserved.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::atomic<LONG> lSerialInCallback{-1};
    rec.onResult = [&](const ResultEvent& ev) {
        lSerialInCallback = StateOf(ev.pSockCtxt).lUseSerial;
    };
    SockCtxt* p = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConnAsync("127.0.0.1", PortOf(reserved.Get()), 0xA5C00002u, 0, &p), 0);
    const ResultEvent ev = WaitResult(0xA5C00002u);
    EXPECT_EQ(ev.pSockCtxt, p);
    EXPECT_EQ(ev.dwError, static_cast<DWORD>(WSAECONNREFUSED));
    ASSERT_TRUE(WaitUntil([&] { return lSerialInCallback.load() != -1; }));
    const LONG lSerial = lSerialInCallback.load();
    ASSERT_TRUE(WaitUntil([&] { return BackInPoolSince(p, lSerial); }))
        << "the handle of a failed connect goes back to the pool";
    EXPECT_EQ(NetServiceTestAccess::ConnList(Svc())->Count(), 0);
    Events e = rec.Snapshot();
    EXPECT_EQ(e.results.size(), 1u);
    EXPECT_TRUE(e.diss.empty()) << "a connection that never was gets no disconnect callback";
    EXPECT_EQ(StateOf(p).hSocket, INVALID_SOCKET);
}

// What the call refuses at once: 2, a null handle, no record taken and no
// callback to come. Without a started service the out handle is untouched.
TEST_F(TcpConnectAsync, RefusedArgumentsGive2AndNoCallback) {
    struct Case {
        const char* pszAddr;
        int nPort;
    } const kCases[] = {{nullptr, 80}, {"127.0.0.1", 0}, {"300.1.2.3", 80}, {"localhost", 80}};
    const ServiceCounts before = Counts();
    for (const Case& c : kCases) {
        SockCtxt* p = reinterpret_cast<SockCtxt*>(&full);  // anything but null
        EXPECT_EQ(IOCP_OpenTcpConnAsync(c.pszAddr, c.nPort, 7, 100, &p), 2)
            << (c.pszAddr != nullptr ? c.pszAddr : "(null)") << ":" << c.nPort;
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(IOCP_OpenTcpConnAsync(nullptr, 80, 7, 0, nullptr), 2) << "no out handle";
    EXPECT_EQ(Counts(), before);
    EXPECT_EQ(NetServiceTestAccess::TimedConnects(Svc()), 0);
    EXPECT_TRUE(rec.Snapshot().results.empty());

    StopService();
    SockCtxt* p = reinterpret_cast<SockCtxt*>(&full);
    EXPECT_EQ(IOCP_OpenTcpConnAsync("127.0.0.1", 80, 7, 0, &p), 2);
    EXPECT_EQ(p, reinterpret_cast<SockCtxt*>(&full));
    EXPECT_EQ(IOCP_SetTcpConnectResultCallback(1, nullptr), 9);
}

// A close during the connect aborts it: one failure callback with
// WSA_OPERATION_ABORTED, no disconnect callback, the handle released. Until
// then the connect is neither idle nor a connection that sends or counts.
TEST_F(TcpConnectAsync, CloseDuringTheConnectAbortsItWithOneFailureCallback) {
    uint16_t wPort = 0;
    ASSERT_TRUE(FillBacklog(&wPort));
    SockCtxt* p = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConnAsync("127.0.0.1", wPort, 0xA5C00003u, 0, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(rec.WaitResultForParam(0xA5C00003u, 200)) << "connected to a full backlog";
    const CtxtState s = StateOf(p);
    EXPECT_EQ(s.byStatus, SOCKSTATUS_CONNECTING);
    EXPECT_EQ(s.lIoCount, 1);
    int32_t n = 0;
    EXPECT_EQ(SendTcp(p, "too early"), 3);
    EXPECT_EQ(IOCP_GetConnIOCount(p, &n), 3);
    EXPECT_EQ(IOCP_AddConnReg(p), 1);
    // The idle check leaves a connect alone, however long it has waited.
    BackdateConns(Svc(), IDLE_TIMEOUT + 1000);
    NetServiceTestAccess::SweepIdleConns(Svc());
    EXPECT_EQ(StateOf(p).byStatus, SOCKSTATUS_CONNECTING);

    EXPECT_EQ(IOCP_CloseTcpConn(p), 0);
    const ResultEvent ev = WaitResult(0xA5C00003u);
    EXPECT_EQ(ev.pSockCtxt, p);
    EXPECT_EQ(ev.dwError, static_cast<DWORD>(WSA_OPERATION_ABORTED));
    // The record is marked released first, then leaves the list.
    ASSERT_TRUE(WaitUntil([&] { return StateOf(p).lUseSerial != s.lUseSerial; }));
    EXPECT_TRUE(WaitUntil([&] { return NetServiceTestAccess::ConnList(Svc())->Count() == 0; }));
    EXPECT_FALSE(
        rec.Wait([](const Events& e) { return e.results.size() > 1 || !e.diss.empty(); }, 200))
        << "a second result or a disconnect callback";
}

// The time-out, against a full backlog: WSAETIMEDOUT once, no earlier than
// the time given and within the sweep's granularity after it (generously,
// for a loaded machine), and the handle released.
TEST_F(TcpConnectAsync, TimeOutAbortsTheConnectWithWSAETIMEDOUTOnce) {
    uint16_t wPort = 0;
    ASSERT_TRUE(FillBacklog(&wPort));
    const DWORD kTimeoutMs = 300;
    SockCtxt* p = nullptr;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(IOCP_OpenTcpConnAsync("127.0.0.1", wPort, 0xA5C00004u, kTimeoutMs, &p), 0);
    const LONG lSerial = StateOf(p).lUseSerial;
    const ResultEvent ev = WaitResult(0xA5C00004u);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_EQ(ev.pSockCtxt, p);
    EXPECT_EQ(ev.dwError, static_cast<DWORD>(WSAETIMEDOUT));
    EXPECT_GE(ms, static_cast<long long>(kTimeoutMs) - 20);  // the tick count's granularity
    EXPECT_LT(ms, 5000) << "the time-out is looked at every " << CONNECT_CHECK_INTERVAL << " ms";
    EXPECT_NE(ev.dwThread, GetCurrentThreadId());
    ASSERT_TRUE(WaitUntil([&] { return ReleasedSince(p, lSerial); }));
    EXPECT_TRUE(WaitUntil([this] { return NetServiceTestAccess::TimedConnects(Svc()) == 0; }));
    EXPECT_FALSE(
        rec.Wait([](const Events& e) { return e.results.size() > 1 || !e.diss.empty(); }, 200))
        << "a second result or a disconnect callback";
}

// A hundred connects in flight at once to a library listener: each is
// reported once, connected, and carries its own data.
TEST_F(TcpConnectAsync, HundredConnectsInFlightAtOnceEachConnectOnce) {
    const int kConns = 100;
    const DWORD kParamBase = 0xA5C10000u;
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 32), nullptr);
    std::vector<SockCtxt*> out(kConns, nullptr);
    for (int i = 0; i < kConns; ++i) {
        ASSERT_EQ(IOCP_OpenTcpConnAsync("127.0.0.1", wPort, kParamBase + i, 5000, &out[i]), 0) << i;
    }
    ASSERT_TRUE(rec.WaitResults(kConns)) << rec.Snapshot().results.size() << " results";
    ASSERT_TRUE(rec.WaitConns(kConns)) << rec.Snapshot().conns.size() << " accepted";
    Events e = rec.Snapshot();
    std::set<DWORD> params;
    for (const ResultEvent& r : e.results) {
        EXPECT_EQ(r.dwError, 0u) << r.dwSockParam;
        EXPECT_TRUE(params.insert(r.dwSockParam).second) << "two results for " << r.dwSockParam;
        const DWORD i = r.dwSockParam - kParamBase;
        ASSERT_LT(i, static_cast<DWORD>(kConns));
        EXPECT_EQ(r.pSockCtxt, out[i]);
    }
    for (int i = 0; i < kConns; ++i) {
        ASSERT_TRUE(WaitUntil([&] { return StateOf(out[i]).lIoCount == 1; })) << i;
        ASSERT_EQ(SendTcp(out[i], "#" + std::to_string(1000 + i)), 0) << i;
    }
    ASSERT_TRUE(rec.Wait([&](const Events& ev) {
        size_t n = 0;
        for (const RecvEvent& r : ev.recvs) n += r.data.size();
        return n >= static_cast<size_t>(kConns) * 5;
    })) << "the accepted side got every connection's bytes";
    e = rec.Snapshot();
    std::set<std::string> texts;
    for (const ConnEvent& c : e.conns) texts.insert(e.BytesFor(c.pSockCtxt));
    EXPECT_EQ(texts.size(), static_cast<size_t>(kConns)) << "one message per connection";
    EXPECT_TRUE(WaitUntil([this] { return NetServiceTestAccess::TimedConnects(Svc()) == 0; }));
}

// A stop with a connect in progress raises no callback and leaves nothing
// behind (the sanitized builds check the memory).
TEST_F(TcpConnectAsync, StopWithAConnectInProgressRaisesNoCallback) {
    uint16_t wPort = 0;
    ASSERT_TRUE(FillBacklog(&wPort));
    SockCtxt* p = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConnAsync("127.0.0.1", wPort, 0xA5C00005u, 60000, &p), 0);
    ASSERT_EQ(IOCP_OpenTcpConnAsync("127.0.0.1", wPort, 0xA5C00006u, 0, &p), 0);
    StopService();
    Events e = rec.Snapshot();
    EXPECT_TRUE(e.results.empty());
    EXPECT_TRUE(e.diss.empty());
}
