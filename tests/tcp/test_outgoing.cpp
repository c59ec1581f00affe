// SPDX-License-Identifier: MIT
// Connections the host makes (IOCP_OpenTcpConn) or hands over connected
// (IOCP_BindTcpConn), and addresses the opens refuse before making a socket.
#include <gtest/gtest.h>

#include <string>

#include "support/host_fixture.h"

using namespace tvtest;

namespace {

class TcpOutgoing : public HostTest {};

}  // namespace

TEST_F(TcpOutgoing, OpenedConnectionGetsNoConnectCallbackAndAZeroPeerAddress) {
    Sock server;
    SockCtxt* p = nullptr;
    const DWORD dwBefore = GetTickCount();
    ASSERT_TRUE(ConnectOut(0x0BADCAFEu, &server, &p));
    const DWORD dwAfter = GetTickCount();
    CtxtState s = StateOf(p);
    EXPECT_EQ(s.bySockType, SOCKTYPE_TCP);
    EXPECT_EQ(s.byStatus, SOCKSTATUS_CONNECTED);
    EXPECT_EQ(s.dwSockParam, 0x0BADCAFEu);
    EXPECT_LE(s.dwLastRecvTick - dwBefore, dwAfter - dwBefore)
        << "the idle clock starts at the open";
    int32_t n = 0;
    EXPECT_EQ(IOCP_GetConnIOCount(p, &n), 0);
    EXPECT_EQ(n, 1);

    ASSERT_TRUE(SendAll(server.Get(), "from the server"));
    ASSERT_TRUE(rec.WaitBytesFor(p, 15));
    ASSERT_EQ(SendTcp(p, "from", " the host"), 0);
    std::string got;
    ASSERT_TRUE(RecvExactly(server.Get(), 13, &got));
    EXPECT_EQ(got, "from the host");
    server.Close();
    ASSERT_TRUE(rec.WaitDisFor(p));

    Events e = rec.Snapshot();
    EXPECT_TRUE(e.conns.empty());
    ASSERT_FALSE(e.recvs.empty());
    for (const RecvEvent& r : e.recvs) {
        EXPECT_TRUE(IsZeroAddr(r.peerAddr)) << AddrText(r.peerAddr);
        EXPECT_EQ(r.dwSockParam, 0x0BADCAFEu);
        EXPECT_EQ(r.dwSockType, static_cast<DWORD>(SOCKTYPE_TCP));
    }
    ASSERT_EQ(e.DisFor(p), 1);
    EXPECT_EQ(e.diss[0].dwSockParam, 0x0BADCAFEu);
}

// A port that is bound but does not listen refuses the connect: 2, a null
// handle, the context back in the pool with its socket closed.
TEST_F(TcpOutgoing, RefusedConnectGives2AndLeavesNoSocketOpen) {
    Sock reserved = TcpSocket();
    sockaddr_in addr = Loopback(0);
    ASSERT_EQ(bind(reserved.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const uint16_t wPort = PortOf(reserved.Get());
    const ServiceCounts before = Counts();
    // A socket made and closed just before: the open's socket takes its
    // number again, and must not leave it a socket.
    SOCKET hProbe;
    {
        Sock probe = TcpSocket();
        hProbe = probe.Get();
    }

    SockCtxt* p = reinterpret_cast<SockCtxt*>(&reserved);  // anything but null
    EXPECT_EQ(IOCP_OpenTcpConn("127.0.0.1", wPort, 5, &p), 2);
    EXPECT_EQ(p, nullptr);
    ServiceCounts after = Counts();
    EXPECT_EQ(after.nCtxtFree, before.nCtxtFree);
    EXPECT_EQ(after.nConns, before.nConns);
    SockCtxt* pBack = NextOut(NetServiceTestAccess::CtxtPool(Svc()));
    ASSERT_NE(pBack, nullptr);
    CtxtState s = StateOf(pBack);
    EXPECT_EQ(s.hSocket, INVALID_SOCKET);
    EXPECT_EQ(s.bUsing, 0);
    EXPECT_TRUE(rec.Snapshot().diss.empty());
    // Asked directly rather than by making another socket: a descriptor
    // freed meanwhile by anything else in the process would hand that one
    // out first.
    sockaddr_in name = {};
    int nLen = sizeof(name);
    EXPECT_EQ(getsockname(hProbe, reinterpret_cast<sockaddr*>(&name), &nLen), SOCKET_ERROR)
        << "a socket of the failed open stayed open";
}

// Addresses that are no dotted IPv4 address fail every open with 2 before a
// socket is made; the context goes back to the pool.
TEST_F(TcpOutgoing, UnparsableAddressTable) {
    const char* rows[] = {"300.1.1.1", "abc", ""};
    struct Open {
        const char* pszName;
        int (*open)(const char* pszAddr, SockCtxt** pp);
    } opens[] = {
        {"IOCP_OpenTcpListen",
         [](const char* a, SockCtxt** pp) { return IOCP_OpenTcpListen(a, 0, 2, 1, pp); }},
        {"IOCP_OpenTcpConn",
         [](const char* a, SockCtxt** pp) { return IOCP_OpenTcpConn(a, 9, 1, pp); }},
        {"IOCP_OpenUdpListen",
         [](const char* a, SockCtxt** pp) { return IOCP_OpenUdpListen(a, 0, 1, pp); }},
    };
    const ServiceCounts before = Counts();
    for (const Open& o : opens) {
        for (const char* pszAddr : rows) {
            SockCtxt* p = reinterpret_cast<SockCtxt*>(&rows);
            EXPECT_EQ(o.open(pszAddr, &p), 2) << o.pszName << " \"" << pszAddr << "\"";
            EXPECT_EQ(p, nullptr) << o.pszName << " \"" << pszAddr << "\"";
        }
    }
    SockCtxt* p = reinterpret_cast<SockCtxt*>(&rows);
    EXPECT_EQ(IOCP_OpenTcpConn(nullptr, 9, 1, &p), 2) << "no address";
    EXPECT_EQ(p, nullptr);
    ServiceCounts after = Counts();
    EXPECT_EQ(after.nCtxtFree, before.nCtxtFree);
    EXPECT_EQ(after.nCtxtTotal, before.nCtxtTotal);
    EXPECT_EQ(after.nBufFree, before.nBufFree);
    EXPECT_EQ(after.nConns, before.nConns);
    EXPECT_EQ(after.nListens, before.nListens);
}

TEST_F(TcpOutgoing, AdoptedSocketBehavesAsAConnection) {
    uint16_t wPort = 0;
    Sock listener = ListenLoopback(&wPort);
    Sock mine = ConnectLoopback(wPort, true);
    ASSERT_TRUE(mine.Valid());
    Sock server = AcceptOne(listener.Get());
    ASSERT_TRUE(server.Valid());

    SockCtxt* p = nullptr;
    ASSERT_EQ(IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(mine.Release()), 0x00AD0B7Eu, &p), 0);
    ASSERT_NE(p, nullptr);
    CtxtState s = StateOf(p);
    EXPECT_EQ(s.byStatus, SOCKSTATUS_CONNECTED);
    EXPECT_EQ(s.dwSockParam, 0x00AD0B7Eu);
    EXPECT_EQ(s.lIoCount, 1);

    const std::string data = Pattern(4000, 11);
    ASSERT_TRUE(SendAll(server.Get(), data));
    ASSERT_TRUE(rec.WaitBytesFor(p, data.size()));
    EXPECT_TRUE(rec.Snapshot().BytesFor(p) == data);
    ASSERT_EQ(SendTcp(p, data), 0);
    std::string got;
    ASSERT_TRUE(RecvExactly(server.Get(), data.size(), &got));
    EXPECT_TRUE(got == data);
    ASSERT_TRUE(rec.WaitSendsFor(p, 3));

    server.Close();
    ASSERT_TRUE(rec.WaitDisFor(p));
    Events e = rec.Snapshot();
    EXPECT_TRUE(e.conns.empty());
    EXPECT_TRUE(IsZeroAddr(e.recvs[0].peerAddr));
    EXPECT_EQ(e.recvs[0].dwSockParam, 0x00AD0B7Eu);
    ASSERT_EQ(e.DisFor(p), 1);
    EXPECT_EQ(e.diss[0].dwSockParam, 0x00AD0B7Eu);
}

// With no context to be had the adoption is refused with 6 and the socket
// stays the host's, to use or close.
TEST_F(TcpOutgoing, AdoptionWithNoContextLeavesTheSocketToTheHost) {
    uint16_t wPort = 0;
    Sock listener = ListenLoopback(&wPort);
    Sock mine = ConnectLoopback(wPort, true);
    ASSERT_TRUE(mine.Valid());
    Sock server = AcceptOne(listener.Get());
    SockCtxt* p = reinterpret_cast<SockCtxt*>(&wPort);
    SockCtxt* const pSentinel = p;
    {
        SockCtxtDrain drain(NetServiceTestAccess::CtxtPool(Svc()));
        EXPECT_EQ(IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(mine.Get()), 1, &p), 6);
    }
    EXPECT_EQ(p, pSentinel);
    ASSERT_TRUE(SendAll(mine.Get(), "mine still"));
    std::string got;
    ASSERT_TRUE(RecvExactly(server.Get(), 10, &got));
    EXPECT_EQ(got, "mine still");
}

// A context last used as a UDP endpoint, handed out again for an adopted
// socket, is a TCP connection in every way.
TEST_F(TcpOutgoing, ContextOnceAUdpEndpointServesAnAdoptedConnection) {
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 3, &pUdp), 0);
    const LONG lSerial = StateOf(pUdp).lUseSerial;
    ASSERT_EQ(IOCP_CloseUdpListen(pUdp), 0);
    ASSERT_TRUE(WaitUntil([&] { return BackInPoolSince(pUdp, lSerial); }));

    uint16_t wPort = 0;
    Sock listener = ListenLoopback(&wPort);
    Sock mine = ConnectLoopback(wPort, true);
    ASSERT_TRUE(mine.Valid());
    Sock server = AcceptOne(listener.Get());
    SockCtxt* p = nullptr;
    ASSERT_EQ(IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(mine.Release()), 4, &p), 0);
    ASSERT_EQ(p, pUdp);
    EXPECT_EQ(StateOf(p).bySockType, SOCKTYPE_TCP);

    ASSERT_TRUE(SendAll(server.Get(), "tcp now"));
    ASSERT_TRUE(rec.WaitBytesFor(p, 7));
    Events e = rec.Snapshot();
    EXPECT_EQ(e.recvs[0].dwSockType, static_cast<DWORD>(SOCKTYPE_TCP));
    EXPECT_EQ(e.recvs[0].dwSockParam, 4u);
    EXPECT_EQ(SendTcp(p, "ack"), 0);
    std::string got;
    ASSERT_TRUE(RecvExactly(server.Get(), 3, &got));
    EXPECT_EQ(got, "ack");
    const LONG lTcpSerial = StateOf(p).lUseSerial;
    EXPECT_EQ(IOCP_CloseTcpConn(p), 0);
    ASSERT_TRUE(rec.WaitDisFor(p));
    // At once, or by the idle check when the close met the re-post of the
    // receive that brought "tcp now".
    ASSERT_TRUE(SweepAllConns(Svc()));
    EXPECT_TRUE(ReleasedSince(p, lTcpSerial));
    EXPECT_EQ(rec.Snapshot().DisFor(p), 1);
    EXPECT_NE(WaitPeerEnd(server.Get()), PeerEnd::kStillOpen);
}
