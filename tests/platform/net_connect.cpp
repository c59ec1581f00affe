// SPDX-License-Identifier: MIT
// ConnectEx through the completion port, as the library's connect that does
// not block uses it: fetched with WSAIoctl, posted on a socket bound to
// 0.0.0.0:0 and associated with the port, finished by exactly one packet
// whether the peer accepts, refuses or the socket is closed first.
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/net_test_util.h"

using namespace nettest;

namespace {

const ULONG_PTR kConnKey = 0x33;

LPFN_CONNECTEX GetConnectEx(SOCKET s) {
    GUID guid = WSAID_CONNECTEX;
    LPFN_CONNECTEX pfn = nullptr;
    DWORD dwBytes = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &pfn, sizeof(pfn),
                 &dwBytes, nullptr, nullptr) != 0) {
        return nullptr;
    }
    return pfn;
}

bool BindAny(SOCKET s) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    return bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

class NetConnect : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(wsa.Result(), 0);
        ASSERT_NE(port.Get(), nullptr);
        conn = NewTcp();
        ASSERT_TRUE(conn.Valid());
        pfnConnectEx = GetConnectEx(conn.Get());
        ASSERT_NE(pfnConnectEx, nullptr);
    }

    // Binds the connecting socket to 0.0.0.0:0, associates it and posts the
    // connect. True when it was posted (finished at once or pending): its
    // packet is then on its way.
    bool PostConnect(const sockaddr_in& to) {
        if (!BindAny(conn.Get()) || !port.Associate(conn.Get(), kConnKey)) return false;
        std::memset(&ov, 0, sizeof(ov));
        DWORD dwSent = 0;
        if (pfnConnectEx(conn.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to), nullptr, 0,
                         &dwSent, &ov)) {
            return true;
        }
        return WSAGetLastError() == WSA_IO_PENDING;
    }

    WsaSession wsa;
    Port port;
    Sock conn;
    LPFN_CONNECTEX pfnConnectEx = nullptr;
    OVERLAPPED ov;
};

}  // namespace

TEST_F(NetConnect, ConnectExConnectsThroughThePortAndTheSocketThenCarriesData) {
    Sock listener = NewListener();
    ASSERT_TRUE(listener.Valid());
    const sockaddr_in to = SockName(listener.Get());
    ASSERT_TRUE(PostConnect(to)) << WSAGetLastError();
    Packet p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << "error " << p.dwError;
    EXPECT_EQ(p.pOv, &ov);
    EXPECT_EQ(p.key, kConnKey);
    EXPECT_EQ(p.dwBytes, 0u);
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 50)) << "one connect, one packet";
    ASSERT_EQ(setsockopt(conn.Get(), SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0), 0)
        << WSAGetLastError();
    EXPECT_TRUE(SameAddr(PeerName(conn.Get()), to)) << AddrText(PeerName(conn.Get()));
    EXPECT_NE(SockName(conn.Get()).sin_port, 0);

    Sock server(accept(listener.Get(), nullptr, nullptr));
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(SendAll(server.Get(), "after the connect"));
    IoOp op;
    ASSERT_TRUE(WSARecv(conn.Get(), &op.wsaBuf, 1, &op.dwBytes, &op.dwFlags, &op.ov, nullptr) ==
                    0 ||
                WSAGetLastError() == WSA_IO_PENDING);
    p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << "error " << p.dwError;
    ASSERT_EQ(p.pOv, &op.ov);
    std::string got(op.data, p.dwBytes);
    if (got.size() < 17) {
        std::string rest;
        ASSERT_TRUE(RecvExactly(conn.Get(), 17 - got.size(), &rest));
        got += rest;
    }
    EXPECT_EQ(got, "after the connect");
    ASSERT_TRUE(SendAll(conn.Get(), "back"));
    std::string back;
    ASSERT_TRUE(RecvExactly(server.Get(), 4, &back));
    EXPECT_EQ(back, "back");
}

// A bound port on which nothing listens answers with a reset: the connect
// fails through the port, once, with the system's error for a refusal.
TEST_F(NetConnect, ConnectExToAPortNobodyListensOnFailsThroughThePort) {
    Sock reserved = NewTcp();
    ASSERT_TRUE(BindLoopback(reserved.Get()));
    ASSERT_TRUE(PostConnect(SockName(reserved.Get()))) << WSAGetLastError();
    Packet p = Dequeue(port.Get());
    ASSERT_EQ(p.pOv, &ov);
    EXPECT_FALSE(p.bOk);
    EXPECT_EQ(p.key, kConnKey);
    EXPECT_EQ(p.dwError, static_cast<DWORD>(ERROR_CONNECTION_REFUSED));
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 50));
}

// Windows connects with ConnectEx only on a bound socket; the refusal comes
// at once and owes no packet.
TEST_F(NetConnect, ConnectExOnAnUnboundSocketIsRefusedAtOnce) {
    Sock listener = NewListener();
    ASSERT_TRUE(listener.Valid());
    ASSERT_TRUE(port.Associate(conn.Get(), kConnKey));
    const sockaddr_in to = SockName(listener.Get());
    std::memset(&ov, 0, sizeof(ov));
    DWORD dwSent = 0;
    EXPECT_FALSE(pfnConnectEx(conn.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to),
                              nullptr, 0, &dwSent, &ov));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 50));
}

// A listener whose backlog is full never answers a new connect: closing the
// socket is what ends it, with one failed packet.
TEST_F(NetConnect, CloseAbortsAConnectInProgressWithOnePacket) {
    Sock listener = NewTcp();
    ASSERT_TRUE(BindLoopback(listener.Get()));
    ASSERT_EQ(listen(listener.Get(), 0), 0);
    Sock filler = NewTcp();
    ASSERT_TRUE(ConnectTo(filler.Get(), SockName(listener.Get())));  // the backlog's one place
    ASSERT_TRUE(PostConnect(SockName(listener.Get()))) << WSAGetLastError();
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 100)) << "the connect finished against a full backlog";
    conn.Close();
    Packet p = Dequeue(port.Get());
    ASSERT_EQ(p.pOv, &ov);
    EXPECT_FALSE(p.bOk);
    EXPECT_EQ(p.key, kConnKey);
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 50));
    if (IsWine()) GTEST_SKIP() << "Wine fails aborted operations with other error numbers";
    EXPECT_EQ(p.dwError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// ---------------------------------------------------------------- IPv6

namespace {

// The connecting socket is an IPv6 one, bound to [::]:0.
class NetConnect6 : public NetConnect {
  protected:
    void SetUp() override {
        ASSERT_EQ(wsa.Result(), 0);
        ASSERT_NE(port.Get(), nullptr);
        SKIP_WITHOUT_IPV6_LOOPBACK();
        conn = NewTcp6();
        ASSERT_TRUE(conn.Valid());
        pfnConnectEx = GetConnectEx(conn.Get());
        ASSERT_NE(pfnConnectEx, nullptr);
        ASSERT_TRUE(Bind6(conn.Get(), Any6())) << WSAGetLastError();
        ASSERT_TRUE(port.Associate(conn.Get(), kConnKey));
    }

    // Posts the connect; 0 when it was posted (its packet is on its way),
    // else the error it was refused with.
    int PostConnect6(const void* pTo, int nToLen) {
        std::memset(&ov, 0, sizeof(ov));
        DWORD dwSent = 0;
        if (pfnConnectEx(conn.Get(), static_cast<const sockaddr*>(pTo), nToLen, nullptr, 0, &dwSent,
                         &ov)) {
            return 0;
        }
        const int nErr = WSAGetLastError();
        return nErr == WSA_IO_PENDING ? 0 : nErr;
    }
};

}  // namespace

TEST_F(NetConnect6, ConnectExToLoopbackConnectsWithTheIpv6Names) {
    Sock listener = NewListener6();
    ASSERT_TRUE(listener.Valid());
    const sockaddr_in6 to = SockName6(listener.Get()).addr;
    ASSERT_EQ(PostConnect6(&to, sizeof(to)), 0);
    Packet p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << "error " << p.dwError;
    EXPECT_EQ(p.pOv, &ov);
    EXPECT_EQ(p.key, kConnKey);
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 50)) << "one connect, one packet";
    ASSERT_EQ(setsockopt(conn.Get(), SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0), 0)
        << WSAGetLastError();
    const Name6 peerName = PeerName6(conn.Get());
    const Name6 localName = SockName6(conn.Get());
    EXPECT_EQ(peerName.nLen, static_cast<int>(sizeof(sockaddr_in6)));
    EXPECT_TRUE(SameAddr6(peerName.addr, to)) << AddrText6(peerName.addr);
    EXPECT_TRUE(SameAddr6(localName.addr, Loopback6(ntohs(localName.addr.sin6_port))))
        << AddrText6(localName.addr);
    EXPECT_NE(localName.addr.sin6_port, 0);

    Sock server(accept(listener.Get(), nullptr, nullptr));
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(SendAll(conn.Get(), "v6 connect"));
    std::string got;
    ASSERT_TRUE(RecvExactly(server.Get(), 10, &got));
    EXPECT_EQ(got, "v6 connect");
}

TEST_F(NetConnect6, ConnectExToAClosedLoopbackPortFailsThroughThePort) {
    sockaddr_in6 closed;
    {
        Sock reserved = NewTcp6();
        ASSERT_TRUE(Bind6(reserved.Get(), Loopback6(0)));
        closed = SockName6(reserved.Get()).addr;
    }
    ASSERT_EQ(PostConnect6(&closed, sizeof(closed)), 0);
    Packet p = Dequeue(port.Get());
    ASSERT_EQ(p.pOv, &ov);
    EXPECT_FALSE(p.bOk);
    EXPECT_EQ(p.key, kConnKey);
    EXPECT_EQ(p.dwError, static_cast<DWORD>(ERROR_CONNECTION_REFUSED));
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 50));
}

// A name the IPv6 socket cannot connect to is refused at once, owing no
// packet: WSAEFAULT for one shorter than an IPv6 name, WSAEAFNOSUPPORT for
// one of the other family, as connect refuses them. Wine says WSAEINVAL for
// both; there only the refusal is checked.
TEST_F(NetConnect6, ConnectExToANameOfTheWrongLengthOrFamilyIsRefusedAtOnce) {
    const sockaddr_in v4 = Loopback(9);
    sockaddr_in6 v4In28;
    std::memset(&v4In28, 0, sizeof(v4In28));
    std::memcpy(&v4In28, &v4, sizeof(v4));
    const int nShort = PostConnect6(&v4, sizeof(v4));
    const int nFamily = PostConnect6(&v4In28, sizeof(v4In28));
    EXPECT_NE(nShort, 0);
    EXPECT_NE(nFamily, 0);
    if (!IsWine()) {
        EXPECT_EQ(nShort, WSAEFAULT);
        EXPECT_EQ(nFamily, WSAEAFNOSUPPORT);
    }
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 50));
}
