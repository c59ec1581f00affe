// SPDX-License-Identifier: MIT
// UDP endpoints as a host sees them: datagrams of plain sockets of the test
// delivered with their source, the receives kept posted, and the endpoint's
// context given back to its pool once after its close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "udp/udp_test_util.h"

namespace udptest {
namespace {

class UdpEndpoint : public UdpTest {};

TEST_F(UdpEndpoint, DeliversEachDatagramWholeWithItsSourceAndTheEndpointsParam) {
    SockCtxt* pEp = Open(0xE1E1);
    ASSERT_NE(pEp, nullptr);
    Peer peer;
    ASSERT_TRUE(peer.sock.Valid());

    const size_t sizes[] = {1, 100, 1471, 1472};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        ASSERT_EQ(SendDatagram(peer.sock.Get(), AddrOf(pEp), Pattern(sizes[i], i)),
                  static_cast<int>(sizes[i]));
        // One at a time, so that the callbacks come in the order sent.
        ASSERT_TRUE(rec.Wait([&](const Events& e) { return e.recvs.size() > i; }))
            << "datagram of " << sizes[i] << " bytes";
    }
    const Events e = rec.Snapshot();
    ASSERT_EQ(e.recvs.size(), std::size(sizes));
    for (size_t i = 0; i < e.recvs.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        const RecvEvent& r = e.recvs[i];
        EXPECT_EQ(r.dwSockType, static_cast<DWORD>(SOCKTYPE_UDP));
        EXPECT_EQ(r.data, Pattern(sizes[i], i));
        EXPECT_TRUE(SameAddr(r.peerAddr, peer.Addr())) << AddrText(r.peerAddr);
        EXPECT_EQ(r.pSockCtxt, pEp);
        EXPECT_EQ(r.dwSockParam, 0xE1E1u);
    }
    // Every receive that delivered was replaced by a new one.
    EXPECT_TRUE(WaitUntil([&] { return IoCount(pEp) == UDP_RECV_COUNT; })) << IoCount(pEp);
}

TEST_F(UdpEndpoint, BindsTheGivenAddressOrEveryAddress) {
    struct Case {
        const char* pszAddr;
        const char* pszBound;
    } cases[] = {{nullptr, "0.0.0.0"}, {"127.0.0.1", "127.0.0.1"}};
    Peer peer;
    ASSERT_TRUE(peer.sock.Valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszAddr == nullptr ? "null address" : c.pszAddr);
        SockCtxt* pEp = Open(0x0B, c.pszAddr);
        ASSERT_NE(pEp, nullptr);
        const sockaddr_in bound = SockName(StateOf(pEp).hSocket);
        EXPECT_EQ(bound.sin_addr.s_addr, inet_addr(c.pszBound));
        EXPECT_NE(bound.sin_port, 0);
        // Fresh: all eight receives posted, none completed yet.
        EXPECT_EQ(IoCount(pEp), UDP_RECV_COUNT);
        ASSERT_EQ(SendDatagram(peer.sock.Get(), AddrOf(pEp), "hello"), 5);
        EXPECT_TRUE(rec.Wait(
            [&](const Events& e) { return !e.recvs.empty() && e.recvs.back().pSockCtxt == pEp; }));
        EXPECT_EQ(IOCP_CloseUdpListen(pEp), 0);
    }
}

TEST_F(UdpEndpoint, EmptyDatagramRaisesNoCallbackAndKeepsEightReceives) {
    SockCtxt* pEp = Open(0xE0);
    ASSERT_NE(pEp, nullptr);
    Peer peer;
    ASSERT_TRUE(peer.sock.Valid());
    LogLimit::Instance()->Reset();  // the line is written at most once a second
    const LogWatch log("DoRecvPosted SOCK_DGRAM Failed");

    ASSERT_EQ(SendDatagram(peer.sock.Get(), AddrOf(pEp), std::string()), 0);
    ASSERT_TRUE(WaitUntil([&] { return log.New() > 0; }));
    // A datagram behind it still arrives, and it is the only one delivered.
    ASSERT_EQ(SendDatagram(peer.sock.Get(), AddrOf(pEp), "after"), 5);
    ASSERT_TRUE(rec.Wait([](const Events& e) { return !e.recvs.empty(); }));
    EXPECT_TRUE(WaitUntil([&] { return IoCount(pEp) == UDP_RECV_COUNT; })) << IoCount(pEp);
    const Events e = rec.Snapshot();
    ASSERT_EQ(e.recvs.size(), 1u);
    EXPECT_EQ(e.recvs[0].data, "after");
    EXPECT_EQ(log.New(), 1);
}

TEST_F(UdpEndpoint, KeepsReceivingAfterADatagramToAClosedPort) {
    if (IsWine()) {
        GTEST_SKIP() << "Wine does not report the ICMP port unreachable answer on UDP sockets";
    }
    SockCtxt* pEp = Open(0xDEAD);
    ASSERT_NE(pEp, nullptr);
    const sockaddr_in dead = Loopback(ClosedPort());
    // The answer fails one of the pending receives with ERROR_PORT_UNREACHABLE.
    const LogWatch log("NetIoThreadProcess GQCS UDP SOCKET Failed(SockCtxt:" + Hex(pEp) +
                       ", SOCKET:" + std::to_string(static_cast<int>(StateOf(pEp).hSocket)) +
                       ", OPERATOR:0, ERROR:1234)");

    ASSERT_EQ(IOCP_SendUdpData(pEp, &dead, "x", 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return log.New() > 0; })) << log.Text();
    EXPECT_TRUE(rec.WaitSendsFor(pEp, 1));

    Peer peer;
    ASSERT_TRUE(peer.sock.Valid());
    ASSERT_EQ(SendDatagram(peer.sock.Get(), AddrOf(pEp), "still here"), 10);
    ASSERT_TRUE(rec.Wait([](const Events& e) { return !e.recvs.empty(); }));
    EXPECT_EQ(rec.Snapshot().recvs[0].data, "still here");
    // The failed receive was replaced: as many outstanding as at the open.
    EXPECT_TRUE(WaitUntil([&] { return IoCount(pEp) == UDP_RECV_COUNT; })) << IoCount(pEp);
}

// A peer floods an endpoint with datagrams that each cause a log line (empty
// ones; oversized ones, which fail their receive): each line is written at
// most once a second, and the ones left out are counted in the line written
// next, so that the lines written and the counts add up to every datagram.
// The endpoint keeps its receives throughout.
TEST_F(UdpEndpoint, FloodOfDatagramsThatEachLogIsLoggedOnceASecondWithACount) {
    struct Row {
        const char* pszName;
        size_t nSize;
        bool bWholeText;  // the line's whole text is known (no context in it)
    };
    const Row rows[] = {{"empty datagrams", 0, true}, {"oversized datagrams", 2000, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszName);
        SockCtxt* pEp = Open(0xF10);
        ASSERT_NE(pEp, nullptr);
        Peer peer;
        ASSERT_TRUE(peer.sock.Valid());
        LogLimit::Instance()->Reset();
        const std::string text =
            r.bWholeText ? std::string("DoRecvPosted SOCK_DGRAM Failed")
                         : "NetIoThreadProcess GQCS UDP SOCKET Failed(SockCtxt:" + Hex(pEp) + ", ";
        const LogWatch lines(text);
        const LogWatch counted(" left out");
        const int kFlood = 2000;
        const std::string datagram(r.nSize, 'o');
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kFlood; ++i) SendDatagram(peer.sock.Get(), AddrOf(pEp), datagram);
        // A datagram behind the flood: once it is in, the flood was handled.
        // The kernel may drop it with the flood's tail, so it is sent again
        // until one arrives.
        bool bAfter = false;
        for (int i = 0; i < 50 && !bAfter; ++i) {
            ASSERT_EQ(SendDatagram(peer.sock.Get(), AddrOf(pEp), "after"), 5);
            bAfter = rec.WaitBytesFor(pEp, 5, 200);
        }
        ASSERT_TRUE(bAfter) << "no datagram arrived after the flood";
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
                .count();
        EXPECT_LE(lines.New(), 1 + static_cast<int>(seconds)) << "one line per datagram";
        // The counts come out at the flush (or with the next line a second on).
        LogLimit::Instance()->Flush();
        // Each line stands for one datagram and the ones it counts, but for
        // a line that only counts.
        int nAccounted = 0;
        for (const std::string& line : lines.Lines()) {
            const size_t pos = line.rfind(" (");
            const bool bCountOnly = line.find(", counted here)") != std::string::npos;
            if (!bCountOnly) ++nAccounted;
            if (pos != std::string::npos && line.find("left out", pos) != std::string::npos) {
                nAccounted += std::atoi(line.c_str() + pos + 2);
            }
        }
        EXPECT_GT(counted.New(), 0) << "no count of the lines left out";
        // The kernel may drop datagrams of a flood: at most all of them.
        EXPECT_LE(nAccounted, kFlood);
        EXPECT_GE(nAccounted, kFlood / 10) << "the datagrams left out were not counted";
        EXPECT_TRUE(WaitUntil([&] { return IoCount(pEp) == UDP_RECV_COUNT; })) << IoCount(pEp);
        EXPECT_EQ(IOCP_CloseUdpListen(pEp), 0);
    }
}

TEST_F(UdpEndpoint, OpenCloseLoopLeavesPoolsAndListsAsTheyWere) {
    const InUse before = Used();
    Peer peer;
    ASSERT_TRUE(peer.sock.Valid());
    for (int i = 0; i < 40; ++i) {
        SockCtxt* pEp = Open(static_cast<DWORD>(i + 1));
        ASSERT_NE(pEp, nullptr);
        // Every other endpoint has a datagram in flight when it closes.
        if (i % 2 == 0) SendDatagram(peer.sock.Get(), AddrOf(pEp), Pattern(64, i));
        ASSERT_EQ(IOCP_CloseUdpListen(pEp), 0);
    }
    EXPECT_TRUE(SettlesTo(before)) << "now " << Used() << ", before " << before;

    // Each context went back once: one freed twice would be handed out twice
    // by the opens below.
    std::vector<SockCtxt*> open;
    for (int i = 0; i < 16; ++i) {
        SockCtxt* pEp = Open(0x100 + i);
        ASSERT_NE(pEp, nullptr);
        open.push_back(pEp);
    }
    EXPECT_EQ(std::set<SockCtxt*>(open.begin(), open.end()).size(), open.size());
    for (SockCtxt* pEp : open) EXPECT_EQ(IOCP_CloseUdpListen(pEp), 0);
    EXPECT_TRUE(SettlesTo(before)) << "now " << Used() << ", before " << before;
}

// Holds the workers that enter a data callback until they are let go, one
// by one or all at once, so that completions queue up on the port meanwhile.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    int nHolding = 0;  // workers inside Hold now
    int nPermits = 0;  // workers that may leave before the gate opens
    bool bOpen = false;

    void Hold() {
        std::unique_lock<std::mutex> lock(mutex);
        ++nHolding;
        cv.notify_all();
        // Bounded, so that a failing test cannot keep a worker for good.
        cv.wait_for(lock, std::chrono::milliseconds(2 * kWaitMs),
                    [&] { return bOpen || nPermits > 0; });
        if (!bOpen && nPermits > 0) --nPermits;
        --nHolding;
        cv.notify_all();
    }
    bool WaitHolding(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                           [&] { return nHolding == n && nPermits == 0; });
    }
    void LetOneGo() {
        std::lock_guard<std::mutex> lock(mutex);
        ++nPermits;
        cv.notify_all();
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        bOpen = true;
        cv.notify_all();
    }
};

TEST_F(UdpEndpoint, DatagramsQueuedBeforeTheCloseAreDeliveredWithParamZero) {
    const InUse before = Used();
    const int nWorkers = static_cast<int>(NetServiceTestAccess::WorkerCount(Svc()));
    ASSERT_GT(nWorkers, 0);
    const DWORD dwParam = 0xC105ED;
    Peer peer;
    ASSERT_TRUE(peer.sock.Valid());
    SockCtxt* pEp = Open(dwParam);
    ASSERT_NE(pEp, nullptr);

    // Blockers: endpoints whose data callbacks hold one worker each, at most
    // eight per endpoint (the receives it has posted).
    std::vector<SockCtxt*> blockers;
    for (int i = 0; i < (nWorkers + UDP_RECV_COUNT - 1) / UDP_RECV_COUNT; ++i) {
        SockCtxt* pBlocker = Open(0xB10C);
        ASSERT_NE(pBlocker, nullptr);
        blockers.push_back(pBlocker);
    }
    auto gate = std::make_shared<Gate>();
    // Opened on every way out of the test, before the service stops.
    struct Opener {
        std::shared_ptr<Gate> pGate;
        ~Opener() { pGate->Open(); }
    } opener{gate};
    auto pFirstSeen = std::make_shared<std::atomic<bool>>(false);
    rec.onRecv = [gate, pEp, pFirstSeen](const RecvEvent& ev) {
        // Every blocker's callback, and the endpoint's first one, stay.
        if (ev.pSockCtxt != pEp || !pFirstSeen->exchange(true)) gate->Hold();
    };
    for (int i = 0; i < nWorkers; ++i) {
        SendDatagram(peer.sock.Get(), AddrOf(blockers[static_cast<size_t>(i / UDP_RECV_COUNT)]),
                     "hold");
    }
    ASSERT_TRUE(gate->WaitHolding(nWorkers));

    // All workers busy: the datagrams wait, their receives not yet taken.
    const int kQueued = 3;
    for (int i = 0; i < kQueued; ++i) {
        ASSERT_EQ(SendDatagram(peer.sock.Get(), AddrOf(pEp), Pattern(10, i)), 10);
    }
    // Loopback hands a datagram over within the send: once this one has
    // arrived, so have the three before it.
    Peer probe;
    ASSERT_EQ(SendDatagram(peer.sock.Get(), probe.Addr(), "probe"), 5);
    std::string got;
    ASSERT_TRUE(RecvDatagram(probe.sock.Get(), &got));
    // One worker goes back to the port and takes the first datagram's
    // completion (it stays in that callback); the other two are queued.
    gate->LetOneGo();
    ASSERT_TRUE(rec.Wait([&](const Events& e) {
        return std::any_of(e.recvs.begin(), e.recvs.end(),
                           [&](const RecvEvent& r) { return r.pSockCtxt == pEp; });
    }));
    ASSERT_TRUE(gate->WaitHolding(nWorkers));

    ASSERT_EQ(IOCP_CloseUdpListen(pEp), 0);
    for (SockCtxt* pBlocker : blockers) ASSERT_EQ(IOCP_CloseUdpListen(pBlocker), 0);
    gate->Open();

    auto countOf = [pEp](const Events& e) {
        return std::count_if(e.recvs.begin(), e.recvs.end(),
                             [&](const RecvEvent& r) { return r.pSockCtxt == pEp; });
    };
    ASSERT_TRUE(rec.Wait([&](const Events& e) { return countOf(e) >= kQueued; }))
        << countOf(rec.Snapshot()) << " delivered";
    std::vector<std::string> delivered;
    std::vector<DWORD> params;
    for (const RecvEvent& r : rec.Snapshot().recvs) {
        if (r.pSockCtxt != pEp) continue;
        delivered.push_back(r.data);
        params.push_back(r.dwSockParam);
    }
    // The first was handed over before the close, the queued ones after it.
    const std::vector<DWORD> expectedParams = {dwParam, 0, 0};
    EXPECT_EQ(params, expectedParams);
    std::vector<std::string> sent;
    for (int i = 0; i < kQueued; ++i) sent.push_back(Pattern(10, i));
    std::sort(delivered.begin(), delivered.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(delivered, sent);
    // The closed endpoints went back to the pool once their last completions ran.
    EXPECT_TRUE(SettlesTo(before)) << "now " << Used() << ", before " << before;
}

}  // namespace
}  // namespace udptest
