// SPDX-License-Identifier: MIT
// IOCP_SetIdleTimeout: the idle time of each kind of connection (accepted,
// outgoing, adopted), changed while the service runs and read by the sweep;
// 0 turns the sweep off for a kind; every start begins with 60000 ms again.
// Silence is made by back-dating the connections' last receive, so nothing
// here waits for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/host_fixture.h"

namespace tvtest {
namespace {

uint64_t ClosedIdle() {
    TalvornCounters c = {};
    c.cbSize = sizeof(c);
    EXPECT_EQ(IOCP_GetNetCounters(&c), 0);
    return c.qwTcpClosedIdle;
}

class IdleTime : public HostTest {
  protected:
    void TearDown() override {
        // The closing of what is left leans on the default idle time.
        if (g_pNetService != nullptr && g_pNetService->IsStarted()) {
            EXPECT_EQ(IOCP_SetIdleTimeout(TALVORN_CONN_ALL, TALVORN_IDLE_TIMEOUT_DEFAULT), 0);
        }
        HostTest::TearDown();
    }

    // One open connection of each kind; the test's end of each stays open.
    struct Trio {
        Accepted accepted;
        SockCtxt* pOutgoing = nullptr;
        SockCtxt* pAsync = nullptr;
        SockCtxt* pAdopted = nullptr;
        std::vector<Sock> peers;
        Sock server;
    };
    int m_nTrios = 0;

    static std::vector<SockCtxt*> Handles(const Trio& t) {
        return {t.accepted.pSockCtxt, t.pOutgoing, t.pAsync, t.pAdopted};
    }
    static bool OfKind(const Trio& t, TALVORN_DWORD dwKind, const SockCtxt* p) {
        if (dwKind == TALVORN_CONN_ACCEPTED) return p == t.accepted.pSockCtxt;
        if (dwKind == TALVORN_CONN_OUTGOING) return p == t.pOutgoing || p == t.pAsync;
        return p == t.pAdopted;
    }

    // Each trio's params are its own: the wait for the asynchronous connect's
    // result must not be met by an earlier trio's.
    bool OpenTrio(uint16_t wListenPort, Trio* pTrio) {
        const DWORD dwBase = 0x1D1E0000u + 0x10u * ++m_nTrios;
        if (!AcceptVia(wListenPort, &pTrio->accepted)) return false;
        uint16_t wPort = 0;
        pTrio->server = ListenLoopback(&wPort);
        if (IOCP_OpenTcpConn("127.0.0.1", wPort, dwBase + 1, &pTrio->pOutgoing) != 0) return false;
        pTrio->peers.push_back(AcceptOne(pTrio->server.Get()));
        if (IOCP_OpenTcpConnAsync("127.0.0.1", wPort, dwBase + 2, 0, &pTrio->pAsync) != 0 ||
            !rec.WaitResultForParam(dwBase + 2)) {
            return false;
        }
        pTrio->peers.push_back(AcceptOne(pTrio->server.Get()));
        Sock mine = ConnectLoopback(wPort, true);
        pTrio->peers.push_back(AcceptOne(pTrio->server.Get()));
        return IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(mine.Release()), dwBase + 3,
                                &pTrio->pAdopted) == 0;
    }

    // Every connection silent for dwMs, then one sweep: the handles the
    // sweep closed, once the host has been told of each (by the sweep, or
    // by the worker that saw the closed socket's receive fail first).
    std::vector<SockCtxt*> SweepAfter(DWORD dwMs) {
        const size_t nBefore = rec.Snapshot().diss.size();
        const uint64_t qwBefore = ClosedIdle();
        BackdateConns(Svc(), dwMs);
        NetServiceTestAccess::SweepIdleConns(Svc());
        const size_t nClosed = static_cast<size_t>(ClosedIdle() - qwBefore);
        EXPECT_TRUE(rec.Wait([&](const Events& e) { return e.diss.size() >= nBefore + nClosed; }));
        std::vector<SockCtxt*> closed;
        const Events e = rec.Snapshot();
        for (size_t i = nBefore; i < e.diss.size(); ++i) closed.push_back(e.diss[i].pSockCtxt);
        return closed;
    }
};

bool Has(const std::vector<SockCtxt*>& v, const SockCtxt* p) {
    for (const SockCtxt* q : v) {
        if (q == p) return true;
    }
    return false;
}

// For each kind: a shorter time closes that kind alone once it passed and
// not before; 0 keeps that kind open past the default that closes the rest.
TEST_F(IdleTime, EachKindHasItsOwnTime) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 8), nullptr);
    struct Case {
        const char* pszKind;
        TALVORN_DWORD dwKind;
    };
    const Case cases[] = {{"accepted", TALVORN_CONN_ACCEPTED},
                          {"outgoing", TALVORN_CONN_OUTGOING},
                          {"adopted", TALVORN_CONN_ADOPTED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszKind);
        Trio trio;
        ASSERT_TRUE(OpenTrio(wPort, &trio));
        ASSERT_EQ(IOCP_SetIdleTimeout(c.dwKind, 5000), 0);
        EXPECT_TRUE(SweepAfter(4000).empty()) << "closed before its time";
        const std::vector<SockCtxt*> closed = SweepAfter(6000);
        for (SockCtxt* p : Handles(trio)) EXPECT_EQ(Has(closed, p), OfKind(trio, c.dwKind, p));

        ASSERT_EQ(IOCP_SetIdleTimeout(TALVORN_CONN_ALL, TALVORN_IDLE_TIMEOUT_DEFAULT), 0);
        Trio second;
        ASSERT_TRUE(OpenTrio(wPort, &second));
        ASSERT_EQ(IOCP_SetIdleTimeout(c.dwKind, TALVORN_IDLE_NEVER), 0);
        const std::vector<SockCtxt*> after = SweepAfter(10 * IDLE_TIMEOUT);
        for (SockCtxt* p : Handles(second)) {
            EXPECT_EQ(Has(after, p), !OfKind(second, c.dwKind, p))
                << "turned off: stays; the rest: closed";
        }
        ASSERT_EQ(IOCP_SetIdleTimeout(TALVORN_CONN_ALL, TALVORN_IDLE_TIMEOUT_DEFAULT), 0);
        EXPECT_EQ(SweepAfter(IDLE_TIMEOUT + 1000).size(), 1u + (c.dwKind == TALVORN_CONN_OUTGOING))
            << "the default again closes what was kept";
    }
    EXPECT_EQ(ClosedIdle(), 3u * 4 * 2) << "every idle close counted once";
}

// The times belong to the service: a new start has the default for every
// kind, and without a service there is nothing to set.
TEST_F(IdleTime, EveryStartBeginsWithTheDefault) {
    ASSERT_EQ(IOCP_SetIdleTimeout(TALVORN_CONN_ALL, TALVORN_IDLE_NEVER), 0);
    StopService();
    EXPECT_EQ(IOCP_SetIdleTimeout(TALVORN_CONN_ALL, 5000), 9);
    EXPECT_EQ(IOCP_GetLastNetError(), WSANOTINITIALISED);
    StartService();
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 8), nullptr);
    Trio trio;
    ASSERT_TRUE(OpenTrio(wPort, &trio));
    EXPECT_TRUE(SweepAfter(IDLE_TIMEOUT - 1000).empty());
    EXPECT_EQ(SweepAfter(IDLE_TIMEOUT + 1000).size(), 4u);
}

// Refused, and nothing changed, for no kind, a bit of no kind, or a time
// out of range; the bounds themselves are taken.
TEST_F(IdleTime, RefusesKindsAndTimesOutOfRange) {
    struct Case {
        TALVORN_DWORD dwKinds;
        TALVORN_DWORD dwMs;
        int nStatus;
    };
    const Case cases[] = {
        {0, 5000, 3},
        {0x8, 5000, 3},
        {TALVORN_CONN_ACCEPTED | 0x10, 5000, 3},
        {TALVORN_CONN_ACCEPTED, 1, 3},
        {TALVORN_CONN_ACCEPTED, TALVORN_IDLE_TIMEOUT_MIN - 1, 3},
        {TALVORN_CONN_ACCEPTED, TALVORN_IDLE_TIMEOUT_MAX + 1u, 3},
        {TALVORN_CONN_ACCEPTED, 0xFFFFFFFFu, 3},
        {TALVORN_CONN_ACCEPTED, TALVORN_IDLE_TIMEOUT_MIN, 0},
        {TALVORN_CONN_ACCEPTED, TALVORN_IDLE_TIMEOUT_MAX, 0},
        {TALVORN_CONN_ALL, TALVORN_IDLE_TIMEOUT_DEFAULT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dwKinds << " " << c.dwMs);
        EXPECT_EQ(IOCP_SetIdleTimeout(c.dwKinds, c.dwMs), c.nStatus);
        if (c.nStatus != 0) {
            EXPECT_EQ(IOCP_GetLastNetError(), WSAEINVAL);
        }
    }
    // A refused call changed nothing: the default still closes at its time.
    ASSERT_EQ(IOCP_SetIdleTimeout(TALVORN_CONN_ALL, 0x80000005u), 3);
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    EXPECT_TRUE(SweepAfter(IDLE_TIMEOUT - 1000).empty());
    EXPECT_EQ(SweepAfter(IDLE_TIMEOUT + 1000).size(), 1u);
}

}  // namespace
}  // namespace tvtest
