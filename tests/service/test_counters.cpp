// SPDX-License-Identifier: MIT
// The service's counters (IOCP_GetNetCounters): the record's layout, the
// size check, exact counts after a scripted exchange (connections of every
// origin, closes of every cause, bytes and datagrams both ways, the pools),
// the total of bytes waiting to be sent, and the per-thread rows they are
// counted in.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service/NetCounters.h"
#include "support/host_fixture.h"

using namespace tvtest;

namespace {

// The layout a host compiled for either system relies on: the same offsets
// on 32-bit Windows and on Linux x86-64, no padding a compiler could differ on.
static_assert(sizeof(TalvornCounters) == TALVORN_COUNTERS_SIZE_V1, "size of the first version");
static_assert(offsetof(TalvornCounters, cbSize) == 0, "cbSize");
static_assert(offsetof(TalvornCounters, dwTcpConnsOpen) == 4, "dwTcpConnsOpen");
static_assert(offsetof(TalvornCounters, qwTcpAccepted) == 8, "qwTcpAccepted");
static_assert(offsetof(TalvornCounters, qwTcpConnectedOut) == 16, "qwTcpConnectedOut");
static_assert(offsetof(TalvornCounters, qwTcpAdopted) == 24, "qwTcpAdopted");
static_assert(offsetof(TalvornCounters, qwTcpClosedByPeer) == 32, "qwTcpClosedByPeer");
static_assert(offsetof(TalvornCounters, qwTcpClosedByHost) == 40, "qwTcpClosedByHost");
static_assert(offsetof(TalvornCounters, qwTcpClosedIdle) == 48, "qwTcpClosedIdle");
static_assert(offsetof(TalvornCounters, qwTcpBytesRecv) == 56, "qwTcpBytesRecv");
static_assert(offsetof(TalvornCounters, qwTcpBytesSent) == 64, "qwTcpBytesSent");
static_assert(offsetof(TalvornCounters, qwUdpDatagramsRecv) == 72, "qwUdpDatagramsRecv");
static_assert(offsetof(TalvornCounters, qwUdpDatagramsSent) == 80, "qwUdpDatagramsSent");
static_assert(offsetof(TalvornCounters, qwTcpSendPending) == 88, "qwTcpSendPending");
static_assert(offsetof(TalvornCounters, dwSockCtxtInUse) == 96, "dwSockCtxtInUse");
static_assert(offsetof(TalvornCounters, dwSockCtxtFree) == 100, "dwSockCtxtFree");
static_assert(offsetof(TalvornCounters, dwSockCtxtBlocks) == 104, "dwSockCtxtBlocks");
static_assert(offsetof(TalvornCounters, dwNetIoBufInUse) == 108, "dwNetIoBufInUse");
static_assert(offsetof(TalvornCounters, dwNetIoBufFree) == 112, "dwNetIoBufFree");
static_assert(offsetof(TalvornCounters, dwNetIoBufBlocks) == 116, "dwNetIoBufBlocks");

TalvornCounters ReadCounters() {
    TalvornCounters c;
    std::memset(&c, 0, sizeof(c));
    c.cbSize = sizeof(c);
    EXPECT_EQ(IOCP_GetNetCounters(&c), 0);
    return c;
}

class Counters : public HostTest {};

TEST_F(Counters, SizeIsCheckedAndOnlyThisVersionsFieldsAreWritten) {
    EXPECT_EQ(IOCP_GetNetCounters(nullptr), 3);

    // A record of a later version: this version's fields filled, cbSize and
    // the bytes behind them left as the host set them.
    const unsigned char kMark = 0xA5;
    struct Later {
        TalvornCounters v1;
        unsigned char byMore[24];
    } later;
    struct SizeCase {
        TALVORN_DWORD cbSize;
        int nStatus;
    };
    const SizeCase kCases[] = {
        {0, 3},
        {8, 3},
        {TALVORN_COUNTERS_SIZE_V1 - 1, 3},
        {TALVORN_COUNTERS_SIZE_V1, 0},
        {sizeof(Later), 0},
        {0xFFFFFFFFu, 0},  // trusted as the host's size: nothing past v1 is touched
    };
    for (const SizeCase& sc : kCases) {
        std::memset(&later, kMark, sizeof(later));
        later.v1.cbSize = sc.cbSize;
        EXPECT_EQ(IOCP_GetNetCounters(&later.v1), sc.nStatus) << "cbSize " << sc.cbSize;
        EXPECT_EQ(later.v1.cbSize, sc.cbSize) << "cbSize is the host's";
        for (unsigned char by : later.byMore) ASSERT_EQ(by, kMark) << "wrote past the record";
        if (sc.nStatus != 0) {
            // Refused: nothing written.
            const unsigned char* pb = reinterpret_cast<const unsigned char*>(&later.v1);
            for (size_t i = sizeof(later.v1.cbSize); i < sizeof(later.v1); ++i) {
                ASSERT_EQ(pb[i], kMark) << "cbSize " << sc.cbSize << ": byte " << i << " written";
            }
        } else {
            // A fresh service: nothing counted yet, the pools' first blocks.
            EXPECT_EQ(later.v1.qwTcpAccepted, 0u);
            EXPECT_EQ(later.v1.dwTcpConnsOpen, 0u);
            EXPECT_EQ(later.v1.dwSockCtxtBlocks, 1u);
            EXPECT_EQ(later.v1.dwSockCtxtInUse + later.v1.dwSockCtxtFree, 16u);
        }
    }
}

// N accepted connections, one outgoing and one adopted; M bytes each way on
// the accepted ones; K datagrams in, L out; then one accepted connection
// closed by its peer, one by the host, one by the idle check, the outgoing
// one by its peer. Every count must come out exact.
TEST_F(Counters, ScriptedExchangeIsCountedExactly) {
    constexpr int kAccepted = 3;
    constexpr size_t kBytesIn = 5000;   // per accepted connection, peer to library
    constexpr size_t kBytesOut = 3100;  // per accepted connection, library to peer: 3 pieces
    constexpr int kDatagramsIn = 5;
    constexpr int kDatagramsOut = 4;
    constexpr size_t kOutgoingBytes = 700;  // the outgoing connection's server sends these

    uint16_t wPort = 0;
    SockCtxt* pListener = OpenListener(&wPort);
    ASSERT_NE(pListener, nullptr);
    std::vector<Accepted> conns(kAccepted);
    for (Accepted& a : conns) ASSERT_TRUE(AcceptVia(wPort, &a));

    Sock outServer;
    SockCtxt* pOut = nullptr;
    ASSERT_TRUE(ConnectOut(0x0070u, &outServer, &pOut));

    uint16_t wPlainPort = 0;
    Sock plain = ListenLoopback(&wPlainPort);
    Sock adopted = ConnectLoopback(wPlainPort, true);
    ASSERT_TRUE(adopted.Valid());
    Sock adoptedPeer = AcceptOne(plain.Get());
    SockCtxt* pAdopted = nullptr;
    ASSERT_EQ(IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(adopted.Release()), 0x00AD, &pAdopted),
              0);

    // TCP both ways.
    for (size_t i = 0; i < conns.size(); ++i) {
        ASSERT_TRUE(SendAll(conns[i].peer.Get(), Pattern(kBytesIn, static_cast<uint32_t>(i))));
        ASSERT_EQ(SendTcp(conns[i].pSockCtxt, Pattern(kBytesOut, 100 + static_cast<uint32_t>(i))),
                  0);
    }
    ASSERT_TRUE(SendAll(outServer.Get(), Pattern(kOutgoingBytes, 7)));
    for (Accepted& a : conns) {
        std::string got;
        ASSERT_TRUE(RecvExactly(a.peer.Get(), kBytesOut, &got));
    }

    // UDP both ways.
    SockCtxt* pEndpoint = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 0x0D6, &pEndpoint), 0);
    const sockaddr_in endpointAddr = Loopback(PortOf(pEndpoint->hSocket));
    uint16_t wUdpPort = 0;
    Sock udp = UdpLoopback(&wUdpPort);
    const std::string datagram = Pattern(64, 9);
    for (int i = 0; i < kDatagramsIn; ++i) {
        ASSERT_EQ(sendto(udp.Get(), datagram.data(), static_cast<int>(datagram.size()), 0,
                         reinterpret_cast<const sockaddr*>(&endpointAddr), sizeof(endpointAddr)),
                  static_cast<int>(datagram.size()));
    }
    const sockaddr_in udpAddr = Loopback(wUdpPort);
    for (int i = 0; i < kDatagramsOut; ++i) {
        ASSERT_EQ(IOCP_SendUdpData(pEndpoint, &udpAddr, datagram.data(),
                                   static_cast<TALVORN_DWORD>(datagram.size())),
                  0);
    }
    const size_t nPieces = kAccepted * ((kBytesOut + TALVORN_IO_SIZE - 1) / TALVORN_IO_SIZE);
    ASSERT_TRUE(rec.Wait([&](const Events& e) {
        size_t nUdpIn = 0;
        for (const RecvEvent& r : e.recvs) nUdpIn += r.dwSockType == SOCKTYPE_UDP ? 1 : 0;
        return nUdpIn == kDatagramsIn && e.sends.size() == nPieces + kDatagramsOut &&
               e.BytesFor(pOut).size() == kOutgoingBytes &&
               e.BytesFor(conns.back().pSockCtxt).size() == kBytesIn;
    }));
    for (Accepted& a : conns) {
        SockCtxt* p = a.pSockCtxt;
        ASSERT_TRUE(rec.Wait([p](const Events& e) { return e.BytesFor(p).size() == kBytesIn; }));
    }

    // Before any close: everything opened is open.
    TalvornCounters c = ReadCounters();
    EXPECT_EQ(c.dwTcpConnsOpen, static_cast<TALVORN_DWORD>(kAccepted + 2));
    EXPECT_EQ(c.qwTcpClosedByPeer + c.qwTcpClosedByHost + c.qwTcpClosedIdle, 0u);

    // The closes, one of each cause.
    conns[0].peer.Close();
    ASSERT_TRUE(rec.Wait([&](const Events& e) { return e.DisFor(conns[0].pSockCtxt) == 1; }));
    ASSERT_EQ(IOCP_CloseTcpConn(conns[1].pSockCtxt), 0);
    IOCP_CloseTcpConn(conns[1].pSockCtxt);  // closed already: must not count again
    Backdate(conns[2].pSockCtxt, IDLE_TIMEOUT + 1000);
    NetServiceTestAccess::SweepIdleConns(Svc());
    ASSERT_TRUE(rec.Wait([&](const Events& e) { return e.DisFor(conns[2].pSockCtxt) == 1; }));
    NetServiceTestAccess::SweepIdleConns(
        Svc());  // a closed connection met again by a sweep is not closed twice
    outServer.Close();
    ASSERT_TRUE(rec.Wait([&](const Events& e) { return e.DisFor(pOut) == 1; }));

    // The close of a peer is counted just after its callback: wait for it.
    ASSERT_TRUE(WaitUntil([] {
        const TalvornCounters now = ReadCounters();
        return now.qwTcpClosedByPeer == 2;
    }));
    c = ReadCounters();
    EXPECT_EQ(c.cbSize, sizeof(TalvornCounters));
    EXPECT_EQ(c.qwTcpAccepted, static_cast<uint64_t>(kAccepted));
    EXPECT_EQ(c.qwTcpConnectedOut, 1u);
    EXPECT_EQ(c.qwTcpAdopted, 1u);
    EXPECT_EQ(c.qwTcpClosedByPeer, 2u);
    EXPECT_EQ(c.qwTcpClosedByHost, 1u);
    EXPECT_EQ(c.qwTcpClosedIdle, 1u);
    EXPECT_EQ(c.dwTcpConnsOpen, 1u) << "the adopted connection";
    EXPECT_EQ(c.qwTcpBytesRecv, kAccepted * kBytesIn + kOutgoingBytes);
    EXPECT_EQ(c.qwTcpBytesSent, kAccepted * kBytesOut);
    EXPECT_EQ(c.qwUdpDatagramsRecv, static_cast<uint64_t>(kDatagramsIn));
    EXPECT_EQ(c.qwUdpDatagramsSent, static_cast<uint64_t>(kDatagramsOut));
    EXPECT_EQ(c.qwTcpSendPending, 0u);

    // The pools, against what their own counts say once they are quiet: a
    // listener with its 4 accepts, an endpoint with its receives, the
    // adopted connection's receive; nothing else holds a buffer.
    const int nBufInUse = 4 + UDP_RECV_COUNT + 1;
    ServiceCounts pc = CountsOnceFreeAre(Counts().nCtxtFree, Counts().nBufTotal - nBufInUse);
    c = ReadCounters();
    EXPECT_EQ(c.dwNetIoBufInUse, static_cast<TALVORN_DWORD>(nBufInUse));
    EXPECT_EQ(c.dwNetIoBufFree, static_cast<TALVORN_DWORD>(pc.nBufFree));
    EXPECT_EQ(c.dwNetIoBufBlocks, static_cast<TALVORN_DWORD>(pc.nBufTotal / 64));
    EXPECT_EQ(c.dwSockCtxtInUse, static_cast<TALVORN_DWORD>(pc.nCtxtTotal - pc.nCtxtFree));
    EXPECT_EQ(c.dwSockCtxtFree, static_cast<TALVORN_DWORD>(pc.nCtxtFree));
    EXPECT_EQ(c.dwSockCtxtBlocks, static_cast<TALVORN_DWORD>(pc.nCtxtTotal / 16));
    // Listener, endpoint, adopted connection, and the closed connections the
    // sweep has not released yet (each is held until then).
    EXPECT_GE(c.dwSockCtxtInUse, 3u);
}

// A connect that does not block counts as connected out when it connects;
// one that is refused never was a connection: neither opened nor closed.
TEST_F(Counters, AsyncConnectCountsOnlyWhenItConnects) {
    uint16_t wPort = 0;
    Sock server = ListenLoopback(&wPort);
    ASSERT_TRUE(server.Valid());
    SockCtxt* pConn = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConnAsync("127.0.0.1", wPort, 0xC0, 0, &pConn), 0);
    ASSERT_TRUE(rec.WaitResults(1));
    ASSERT_EQ(rec.Snapshot().results[0].dwError, 0u);
    Sock serverEnd = AcceptOne(server.Get());

    uint16_t wClosed = 0;
    { Sock gone = ListenLoopback(&wClosed); }  // a port nobody listens on now
    SockCtxt* pRefused = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConnAsync("127.0.0.1", wClosed, 0xC1, 0, &pRefused), 0);
    ASSERT_TRUE(rec.WaitResults(2));
    ASSERT_NE(rec.Snapshot().results[1].dwError, 0u);

    TalvornCounters c = ReadCounters();
    EXPECT_EQ(c.qwTcpConnectedOut, 1u);
    EXPECT_EQ(c.dwTcpConnsOpen, 1u);
    EXPECT_EQ(c.qwTcpClosedByPeer + c.qwTcpClosedByHost + c.qwTcpClosedIdle, 0u);

    ASSERT_EQ(IOCP_CloseTcpConn(pConn), 0);
    c = ReadCounters();
    EXPECT_EQ(c.qwTcpClosedByHost, 1u);
    EXPECT_EQ(c.dwTcpConnsOpen, 0u);
}

// Bytes posted and not yet sent, over all connections, are the sum of what
// IOCP_GetConnSendBytes tells for each: checked while a peer that does not
// read keeps them waiting.
TEST_F(Counters, SendPendingIsTheSumOverConnections) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    // The peer's small receive window keeps most of the message in the sender.
    Sock slow = TcpSocket();
    int nRcvBuf = 4096;
    setsockopt(slow.Get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nRcvBuf),
               sizeof(nRcvBuf));
    sockaddr_in to = Loopback(wPort);
    ASSERT_EQ(connect(slow.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    ASSERT_TRUE(rec.WaitConns(1));
    SockCtxt* pSlow = rec.Snapshot().conns[0].pSockCtxt;
    Accepted quiet;
    ASSERT_TRUE(AcceptVia(wPort, &quiet));

    ASSERT_EQ(SendTcp(quiet.pSockCtxt, Pattern(100, 4)), 0);
    std::string got;
    ASSERT_TRUE(RecvExactly(quiet.peer.Get(), 100, &got));

    // The total and the connections' figures agree once the kernel has taken
    // what it will take from the slow one for now.
    uint64_t qwTotal = 0;
    DWORD dwSlow = 0;
    DWORD dwQuiet = 0;
    auto settled = [&] {
        EXPECT_EQ(IOCP_GetConnSendBytes(pSlow, &dwSlow), 0);
        EXPECT_EQ(IOCP_GetConnSendBytes(quiet.pSockCtxt, &dwQuiet), 0);
        qwTotal = ReadCounters().qwTcpSendPending;
        DWORD dwSlowAgain = 0;
        EXPECT_EQ(IOCP_GetConnSendBytes(pSlow, &dwSlowAgain), 0);
        return dwSlow == dwSlowAgain && dwQuiet == 0 && qwTotal == dwSlow;
    };
    // Sent a mebibyte at a time until some stays posted once settled: the
    // kernel's send buffer grows as it is filled, by more under load (the
    // layer of the posix build refuses a send that would keep more than
    // 4 MiB waiting in it: one at a time stays below).
    const size_t kChunk = 1024 * 1024;
    const std::string chunk = Pattern(kChunk, 3);
    size_t kBytes = 0;
    for (int i = 0; i < 16 && qwTotal == 0; ++i) {
        ASSERT_EQ(SendTcp(pSlow, chunk), 0);
        kBytes += kChunk;
        ASSERT_TRUE(WaitUntil(settled))
            << "total " << qwTotal << ", connections " << dwSlow << " + " << dwQuiet;
    }
    EXPECT_GT(qwTotal, 0u) << "nothing left waiting: the case proves nothing";
    EXPECT_LE(qwTotal, kBytes);

    // Once the peer has read it all, nothing waits any more.
    std::string all;
    ASSERT_TRUE(RecvExactly(slow.Get(), kBytes, &all, 4 * kWaitMs));
    EXPECT_TRUE(WaitUntil([] { return ReadCounters().qwTcpSendPending == 0; }));
    EXPECT_EQ(ReadCounters().qwTcpBytesSent, kBytes + 100);
}

// The rows behind the counts: threads with a row of their own and threads
// that share the fallback row, more threads than there are rows, all adding
// at once; no update may be lost.
TEST(NetCountersRows, SumsAreExactAcrossOwnAndSharedRows) {
    NetCounters counters;
    constexpr int kThreads = NetCounters::kThreadSlots + 8;
    constexpr int kAdds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&counters, t] {
            const bool bAttach = t % 4 != 3;  // every fourth one counts as a host thread
            if (bAttach) counters.AttachThread();
            for (int i = 0; i < kAdds; ++i) {
                counters.Add(NetCounters::kTcpBytesSent, 3);
                counters.Add(NetCounters::kAccepted, 1);
            }
            if (bAttach) counters.DetachThread();
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(counters.Sum(NetCounters::kAccepted), static_cast<uint64_t>(kThreads) * kAdds);
    EXPECT_EQ(counters.Sum(NetCounters::kTcpBytesSent), 3u * kThreads * kAdds);
    EXPECT_EQ(counters.Sum(NetCounters::kClosedIdle), 0u);
}

}  // namespace
