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
