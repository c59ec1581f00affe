// SPDX-License-Identifier: MIT
// UDP through the completion port: the source address of each datagram,
// empty and oversized datagrams, the report of an ICMP port unreachable that
// an earlier datagram caused and switching that report off, and closesocket
// under outstanding receives.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "tests/platform/net_test_util.h"

using namespace nettest;

namespace {

const ULONG_PTR kEpKey = 0x33;

class NetUdp : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(wsa.Result(), 0);
        ASSERT_NE(port.Get(), nullptr);
        ep = NewUdp();
        peer = NewUdp();
        ASSERT_TRUE(ep.Valid());
        ASSERT_TRUE(peer.Valid());
        ASSERT_TRUE(BindLoopback(ep.Get()));
        ASSERT_TRUE(BindLoopback(peer.Get()));
        ASSERT_TRUE(port.Associate(ep.Get(), kEpKey));
        epAddr = SockName(ep.Get());
        peerAddr = SockName(peer.Get());
    }

    int PostRecv(IoOp* pOp, uint32_t nLen = sizeof(IoOp::data)) {
        pOp->Reset(nLen);
        return WSARecvFrom(ep.Get(), &pOp->wsaBuf, 1, &pOp->dwBytes, &pOp->dwFlags,
                           reinterpret_cast<sockaddr*>(&pOp->from), &pOp->nFromLen, &pOp->ov,
                           nullptr);
    }

    void PostPendingRecv(IoOp* pOp, uint32_t nLen = sizeof(IoOp::data)) {
        ASSERT_EQ(PostRecv(pOp, nLen), SOCKET_ERROR);
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }

    static int SendTo(SOCKET s, const std::string& data, const sockaddr_in& to) {
        return sendto(s, data.data(), static_cast<int>(data.size()), 0,
                      reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    // Waits for the next datagram to the endpoint without taking it; its size.
    int PeekDatagram() {
        char buf[2048];
        return recv(ep.Get(), buf, static_cast<int>(sizeof(buf)), MSG_PEEK);
    }

    // A loopback port with nobody on it.
    static sockaddr_in ClosedPort() {
        Sock probe = NewUdp();
        BindLoopback(probe.Get());
        return SockName(probe.Get());  // closed again on return
    }

    WsaSession wsa;
    Port port;
    Sock ep;    // associated with the port
    Sock peer;  // plain, blocking
    sockaddr_in epAddr;
    sockaddr_in peerAddr;
};

TEST_F(NetUdp, ReceiveFillsTheSourceAddressAtOnceOrLater) {
    for (bool bDataFirst : {true, false}) {
        SCOPED_TRACE(bDataFirst ? "datagram waiting" : "receive first");
        const std::string msg = Pattern(300, bDataFirst ? 1 : 2);
        IoOp op;
        if (bDataFirst) {
            ASSERT_EQ(SendTo(peer.Get(), msg, epAddr), static_cast<int>(msg.size()));
            ASSERT_EQ(PeekDatagram(), static_cast<int>(msg.size()));  // there, not taken
            ASSERT_EQ(PostRecv(&op), 0);
            EXPECT_EQ(op.dwBytes, msg.size());
        } else {
            PostPendingRecv(&op);
            EXPECT_TRUE(PortStaysQuiet(port.Get(), 50));
            ASSERT_EQ(SendTo(peer.Get(), msg, epAddr), static_cast<int>(msg.size()));
        }
        Packet p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError;
        EXPECT_EQ(p.pOv, &op.ov);
        EXPECT_EQ(p.key, kEpKey);
        ASSERT_EQ(p.dwBytes, msg.size());
        EXPECT_EQ(std::string(op.data, p.dwBytes), msg);
        EXPECT_TRUE(SameAddr(op.from, peerAddr)) << AddrText(op.from);
        EXPECT_EQ(op.nFromLen, static_cast<int>(sizeof(sockaddr_in)));
        EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
    }
}

TEST_F(NetUdp, EmptyDatagramCompletesWithZeroBytes) {
    IoOp op;
    PostPendingRecv(&op);
    ASSERT_EQ(SendTo(peer.Get(), std::string(), epAddr), 0);
    Packet p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << p.dwError;
    EXPECT_EQ(p.pOv, &op.ov);
    EXPECT_EQ(p.dwBytes, 0u);
    EXPECT_TRUE(SameAddr(op.from, peerAddr)) << AddrText(op.from);
}

// Receives pending, then a burst of datagrams already waiting when the port
// is next polled: each receive gets the next datagram in arrival order with
// its own source and size, an empty one included, and one too large for its
// buffer fails with ERROR_MORE_DATA while the others complete.
TEST_F(NetUdp, WaitingDatagramsFillThePendingReceivesInOrder) {
    Sock other = NewUdp();
    ASSERT_TRUE(other.Valid());
    ASSERT_TRUE(BindLoopback(other.Get()));
    const sockaddr_in otherAddr = SockName(other.Get());
    const std::string big = Pattern(300, 4);
    struct Row {
        const Sock* pFrom;
        const sockaddr_in* pFromAddr;
        std::string data;
        uint32_t nBuf;
    };
    const Row rows[] = {
        {&peer, &peerAddr, "one", 2048},  {&other, &otherAddr, "two", 2048},
        {&peer, &peerAddr, "", 2048},     {&other, &otherAddr, big, 100},
        {&peer, &peerAddr, "five", 2048},
    };
    const size_t kRows = sizeof(rows) / sizeof(rows[0]);
    IoOp ops[kRows];
    for (size_t i = 0; i < kRows; ++i) PostPendingRecv(&ops[i], rows[i].nBuf);
    for (const Row& r : rows) {
        ASSERT_EQ(SendTo(r.pFrom->Get(), r.data, epAddr), static_cast<int>(r.data.size()));
    }
    // All sent before the first wait, so one poll finds them all waiting.
    for (size_t i = 0; i < kRows; ++i) {
        Packet p = Dequeue(port.Get());
        ASSERT_NE(p.pOv, nullptr) << "only " << i << " receives completed";
        const size_t k = static_cast<size_t>(reinterpret_cast<IoOp*>(p.pOv) - ops);
        ASSERT_LT(k, kRows);
        SCOPED_TRACE(k);
        // Completions of one socket may be taken in any order; each receive
        // must hold the datagram of its own place in the arrival order.
        const Row& r = rows[k];
        EXPECT_TRUE(SameAddr(ops[k].from, *r.pFromAddr)) << AddrText(ops[k].from);
        if (r.data.size() > r.nBuf) {
            EXPECT_FALSE(p.bOk);
            EXPECT_EQ(p.dwError, static_cast<DWORD>(ERROR_MORE_DATA));
            ASSERT_EQ(p.dwBytes, r.nBuf);
            EXPECT_EQ(std::string(ops[k].data, p.dwBytes), r.data.substr(0, r.nBuf));
        } else {
            ASSERT_TRUE(p.bOk) << p.dwError;
            EXPECT_EQ(std::string(ops[k].data, p.dwBytes), r.data);
        }
    }
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
}

// The largest IPv4 datagram goes; one byte more is refused at once, with no
// packet.
TEST_F(NetUdp, DatagramLimitOnSend) {
    struct Case {
        size_t nSize;
        bool bSent;
    };
    for (const Case& c : {Case{65507, true}, Case{65508, false}}) {
        SCOPED_TRACE(c.nSize);
        std::string data = Pattern(c.nSize, 7);
        OVERLAPPED ov;
        std::memset(&ov, 0, sizeof(ov));
        WSABUF wb = {static_cast<uint32_t>(data.size()), &data[0]};
        DWORD dwSent = 0;
        const int r =
            WSASendTo(ep.Get(), &wb, 1, &dwSent, 0, reinterpret_cast<const sockaddr*>(&peerAddr),
                      sizeof(peerAddr), &ov, nullptr);
        if (!c.bSent) {
            EXPECT_EQ(r, SOCKET_ERROR);
            EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
            if (IsWine()) {
                // Wine queues a failure packet (ERROR_MORE_DATA) for the refused
                // send as well; take it, so it does not stand in for the next.
                Dequeue(port.Get(), 50);
                continue;
            }
            EXPECT_TRUE(PortStaysQuiet(port.Get(), 50));
            continue;
        }
        ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
        Packet p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError;
        EXPECT_EQ(p.pOv, &ov);
        EXPECT_EQ(p.dwBytes, c.nSize);
    }
}

// A datagram larger than the receive buffer fails the receive with
// ERROR_MORE_DATA, carrying the part that fitted. When the datagram already
// waits, the post itself says WSAEMSGSIZE, and the packet still comes: the
// receive is not over when the call returns (a caller that took it back then
// would meet its packet later).
TEST_F(NetUdp, DatagramLargerThanTheBufferFailsWithMoreData) {
    for (bool bDataFirst : {false, true}) {
        SCOPED_TRACE(bDataFirst ? "waiting datagram" : "pending receive");
        IoOp op;
        const std::string msg = Pattern(300, bDataFirst ? 9 : 8);
        if (bDataFirst) {
            ASSERT_EQ(SendTo(peer.Get(), msg, epAddr), 300);
            ASSERT_EQ(PeekDatagram(), 300);  // it waits at the endpoint
            ASSERT_EQ(PostRecv(&op, 100), SOCKET_ERROR);
            EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
        } else {
            PostPendingRecv(&op, 100);
            ASSERT_EQ(SendTo(peer.Get(), msg, epAddr), 300);
        }
        Packet p = Dequeue(port.Get());
        EXPECT_FALSE(p.bOk);
        EXPECT_EQ(p.pOv, &op.ov);
        EXPECT_EQ(p.dwError, static_cast<DWORD>(ERROR_MORE_DATA));
        ASSERT_EQ(p.dwBytes, 100u);
        EXPECT_EQ(std::string(op.data, 100), msg.substr(0, 100));
        EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
    }
}

TEST_F(NetUdp, CloseFailsEveryOutstandingReceiveOnce) {
    IoOp ops[3];
    for (IoOp& op : ops) PostPendingRecv(&op);
    ep.Close();
    std::set<OVERLAPPED*> got;
    for (int i = 0; i < 3; ++i) {
        Packet p = Dequeue(port.Get());
        ASSERT_NE(p.pOv, nullptr) << "only " << i << " receives completed";
        EXPECT_FALSE(p.bOk);
        EXPECT_EQ(p.key, kEpKey);
        EXPECT_TRUE(got.insert(p.pOv).second) << "a receive completed twice";
        if (!IsWine()) {  // Wine fails aborted operations with other error numbers
            EXPECT_EQ(p.dwError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        }
    }
    EXPECT_TRUE(PortStaysQuiet(port.Get()));
}

// A datagram to a closed port brings an ICMP port unreachable back. With a
// receive pending, that receive fails with ERROR_PORT_UNREACHABLE, and the
// endpoint goes on receiving.
TEST_F(NetUdp, PortUnreachableFailsThePendingReceive) {
    if (IsWine()) GTEST_SKIP() << "Wine reports no ICMP port unreachable on UDP";
    IoOp op;
    PostPendingRecv(&op);
    ASSERT_EQ(SendTo(ep.Get(), "lost", ClosedPort()), 4);
    Packet p = Dequeue(port.Get());
    EXPECT_FALSE(p.bOk);
    EXPECT_EQ(p.pOv, &op.ov);
    EXPECT_EQ(p.key, kEpKey);
    EXPECT_EQ(p.dwError, static_cast<DWORD>(ERROR_PORT_UNREACHABLE));

    IoOp next;
    PostPendingRecv(&next);
    ASSERT_EQ(SendTo(peer.Get(), "after", epAddr), 5);
    p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << p.dwError;
    EXPECT_EQ(p.pOv, &next.ov);
    EXPECT_EQ(std::string(next.data, p.dwBytes), "after");
}

// With no receive pending when the ICMP error comes back, the next receive
// post fails at once with WSAECONNRESET, and queues nothing.
TEST_F(NetUdp, PortUnreachableWithoutAReceiveFailsTheNextPost) {
    if (IsWine()) GTEST_SKIP() << "Wine reports no ICMP port unreachable on UDP";
    const sockaddr_in closed = ClosedPort();
    // The error may still be on its way when the post comes; then the post
    // waits and fails through the port instead, and the round is repeated.
    bool bFailedAtOnce = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!bFailedAtOnce && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(SendTo(ep.Get(), "lost", closed), 4);
        IoOp op;
        if (PostRecv(&op) == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET) {
            bFailedAtOnce = true;
            break;
        }
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        Packet p = Dequeue(port.Get());
        EXPECT_FALSE(p.bOk);
        EXPECT_EQ(p.pOv, &op.ov);
        EXPECT_EQ(p.dwError, static_cast<DWORD>(ERROR_PORT_UNREACHABLE));
    }
    EXPECT_TRUE(bFailedAtOnce);
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 50));

    // One report per error: the next post waits normally.
    IoOp next;
    PostPendingRecv(&next);
    ASSERT_EQ(SendTo(peer.Get(), "after", epAddr), 5);
    Packet p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << p.dwError;
    EXPECT_EQ(p.pOv, &next.ov);
}

// SIO_UDP_CONNRESET FALSE: port unreachables no longer fail anything.
TEST_F(NetUdp, ConnResetOffIgnoresPortUnreachable) {
    BOOL bReport = FALSE;
    DWORD dwBytes = 0;
    ASSERT_EQ(WSAIoctl(ep.Get(), SIO_UDP_CONNRESET, &bReport, sizeof(bReport), nullptr, 0, &dwBytes,
                       nullptr, nullptr),
              0);
    const sockaddr_in closed = ClosedPort();
    // Once with a receive pending, once without.
    IoOp op;
    PostPendingRecv(&op);
    ASSERT_EQ(SendTo(ep.Get(), "lost", closed), 4);
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 100));
    ASSERT_EQ(SendTo(peer.Get(), "one", epAddr), 3);
    Packet p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << p.dwError;
    EXPECT_EQ(p.pOv, &op.ov);
    EXPECT_EQ(std::string(op.data, p.dwBytes), "one");

    ASSERT_EQ(SendTo(ep.Get(), "lost", closed), 4);
    ASSERT_EQ(SendTo(peer.Get(), "two", epAddr), 3);
    ASSERT_EQ(PeekDatagram(), 3);
    IoOp op2;
    const int r = PostRecv(&op2);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
    p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << p.dwError;
    EXPECT_EQ(p.pOv, &op2.ov);
    EXPECT_EQ(std::string(op2.data, p.dwBytes), "two");
}

}  // namespace
