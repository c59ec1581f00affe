// SPDX-License-Identifier: MIT
// IOCP_GetLocalAddr: the local address and port of every kind of handle, as
// the system gave it (the real port of a port-0 open), checked against what
// the peer's own socket sees; and the refusals the other queries make.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/host_fixture.h"

namespace tvtest {
namespace {

class LocalAddr : public HostTest {
  protected:
    static sockaddr_in LocalOf(SockCtxt* p) {
        sockaddr_in addr;
        std::memset(&addr, 0xA5, sizeof(addr));
        EXPECT_EQ(IOCP_GetLocalAddr(p, &addr), 0);
        return addr;
    }
};

// Each kind of handle tells the address its peer sees (for a connection) or
// at which a peer reaches it (for a listener or endpoint opened on port 0).
TEST_F(LocalAddr, EveryKindTellsTheAddressItWasGiven) {
    // A listener on port 0: a plain client reaches it at the port told.
    SockCtxt* pListener = nullptr;
    ASSERT_EQ(IOCP_OpenTcpListen("127.0.0.1", 0, 4, kListenParam, &pListener), 0);
    const sockaddr_in listenAddr = LocalOf(pListener);
    EXPECT_EQ(listenAddr.sin_family, AF_INET);
    EXPECT_EQ(listenAddr.sin_addr.s_addr, inet_addr("127.0.0.1"));
    ASSERT_NE(listenAddr.sin_port, 0) << "port 0 shown, not the one the system chose";
    Accepted acc;
    ASSERT_TRUE(AcceptVia(ntohs(listenAddr.sin_port), &acc));
    // The accepted connection: the address the client is connected to.
    EXPECT_TRUE(SameAddr(LocalOf(acc.pSockCtxt), PeerName(acc.peer.Get())))
        << AddrText(LocalOf(acc.pSockCtxt));

    // A listener on every address.
    SockCtxt* pAny = nullptr;
    ASSERT_EQ(IOCP_OpenTcpListen(nullptr, 0, 1, 0, &pAny), 0);
    const sockaddr_in anyAddr = LocalOf(pAny);
    EXPECT_EQ(anyAddr.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_NE(anyAddr.sin_port, 0);

    // Outgoing, both ways, and adopted: the address the server's end sees.
    uint16_t wPort = 0;
    Sock server = ListenLoopback(&wPort);
    SockCtxt* pOut = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConn("127.0.0.1", wPort, 7, &pOut), 0);
    Sock outPeer = AcceptOne(server.Get());
    EXPECT_TRUE(SameAddr(LocalOf(pOut), PeerName(outPeer.Get()))) << AddrText(LocalOf(pOut));

    SockCtxt* pAsync = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConnAsync("127.0.0.1", wPort, 8, 0, &pAsync), 0);
    ASSERT_TRUE(rec.WaitResultForParam(8));
    ASSERT_EQ(rec.Snapshot().ResultForParam(8)->dwError, 0u);
    Sock asyncPeer = AcceptOne(server.Get());
    EXPECT_TRUE(SameAddr(LocalOf(pAsync), PeerName(asyncPeer.Get()))) << AddrText(LocalOf(pAsync));

    Sock mine = ConnectLoopback(wPort, true);
    ASSERT_TRUE(mine.Valid());
    const sockaddr_in mineAddr = SockName(mine.Get());
    Sock minePeer = AcceptOne(server.Get());
    SockCtxt* pAdopted = nullptr;
    ASSERT_EQ(IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(mine.Release()), 9, &pAdopted), 0);
    EXPECT_TRUE(SameAddr(LocalOf(pAdopted), mineAddr)) << AddrText(LocalOf(pAdopted));

    // A UDP endpoint on port 0: a datagram sent to the port told arrives.
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 0x0D9, &pUdp), 0);
    const sockaddr_in udpAddr = LocalOf(pUdp);
    ASSERT_NE(udpAddr.sin_port, 0);
    uint16_t wFrom = 0;
    Sock sender = UdpLoopback(&wFrom);
    ASSERT_EQ(sendto(sender.Get(), "hi", 2, 0, reinterpret_cast<const sockaddr*>(&udpAddr),
                     sizeof(udpAddr)),
              2);
    ASSERT_TRUE(rec.WaitBytesFor(pUdp, 2));
    EXPECT_EQ(IOCP_CloseUdpListen(pUdp), 0);
}

// Refused as the other queries refuse: no handle, no place for the answer,
// an endpoint closed, a connection released, a pointer that is no handle,
// no service. A connection closed but still held tells its address.
TEST_F(LocalAddr, RefusedLikeTheOtherQueries) {
    uint16_t wPort = 0;
    SockCtxt* pListener = OpenListener(&wPort);
    ASSERT_NE(pListener, nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    const sockaddr_in connAddr = LocalOf(acc.pSockCtxt);
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 0, &pUdp), 0);
    ASSERT_EQ(IOCP_CloseUdpListen(pUdp), 0);
    char szStack[sizeof(SockCtxt)] = {};

    sockaddr_in addr;
    EXPECT_EQ(IOCP_GetLocalAddr(nullptr, &addr), 3);
    EXPECT_EQ(IOCP_GetLocalAddr(pListener, nullptr), 3);
    EXPECT_EQ(IOCP_GetLastNetError(), WSAEFAULT);
    EXPECT_EQ(IOCP_GetLocalAddr(pUdp, &addr), 3) << "a closed endpoint";
    EXPECT_EQ(IOCP_GetLocalAddr(reinterpret_cast<SockCtxt*>(szStack), &addr), 3);
    EXPECT_EQ(IOCP_GetLastNetError(), WSAENOTSOCK);

    // Closed by the host but held by its reference: still its address.
    ASSERT_EQ(IOCP_AddConnReg(acc.pSockCtxt), 0);
    ASSERT_EQ(IOCP_CloseTcpConn(acc.pSockCtxt), 0);
    ASSERT_TRUE(rec.WaitDisFor(acc.pSockCtxt));
    EXPECT_TRUE(SameAddr(LocalOf(acc.pSockCtxt), connAddr));
    const LONG lSerial = StateOf(acc.pSockCtxt).lUseSerial;
    ASSERT_EQ(IOCP_DelConnReg(acc.pSockCtxt), 0);
    ASSERT_TRUE(WaitUntil([&] { return BackInPoolSince(acc.pSockCtxt, lSerial); }));
    EXPECT_EQ(IOCP_GetLocalAddr(acc.pSockCtxt, &addr), 3) << "a released connection";

    EXPECT_EQ(IOCP_CloseTcpListen(pListener), 0);
    StopService();
    EXPECT_EQ(IOCP_GetLocalAddr(pListener, &addr), 9);
    StartService();
}

}  // namespace
}  // namespace tvtest
