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

// A source buffer sized for IPv6 on an IPv4 socket: 16 bytes written and
// the length set to 16, the rest of the buffer left as it was (Wine clears
// it; what the length says is the same).
TEST_F(NetUdp, SourceBufferSizedForIpv6GetsTheIpv4Name) {
    for (bool bDataFirst : {true, false}) {
        SCOPED_TRACE(bDataFirst ? "datagram waiting" : "receive first");
        unsigned char from[sizeof(sockaddr_in6)];
        std::memset(from, 0xAA, sizeof(from));
        int nFromLen = sizeof(from);
        IoOp op;
        if (bDataFirst) {
            ASSERT_EQ(SendTo(peer.Get(), "x", epAddr), 1);
            ASSERT_EQ(PeekDatagram(), 1);
        }
        const int r = WSARecvFrom(ep.Get(), &op.wsaBuf, 1, &op.dwBytes, &op.dwFlags,
                                  reinterpret_cast<sockaddr*>(from), &nFromLen, &op.ov, nullptr);
        ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
        if (!bDataFirst) {
            ASSERT_EQ(SendTo(peer.Get(), "x", epAddr), 1);
        }
        Packet p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError;
        ASSERT_EQ(p.pOv, &op.ov);
        EXPECT_EQ(nFromLen, static_cast<int>(sizeof(sockaddr_in)));
        sockaddr_in got;
        std::memcpy(&got, from, sizeof(got));
        EXPECT_TRUE(SameAddr(got, peerAddr)) << AddrText(got);
        for (size_t k = sizeof(sockaddr_in); k < sizeof(from) && !IsWine(); ++k) {
            EXPECT_EQ(from[k], 0xAA) << "byte " << k << " past the IPv4 name was written";
        }
    }
}

// ---------------------------------------------------------------- IPv6

// An endpoint on [::1] (or, dual-stack, on [::] taking IPv4 as well),
// associated with the port, and its receives with a 28-byte source buffer.
class NetUdp6 : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(wsa.Result(), 0);
        ASSERT_NE(port.Get(), nullptr);
        SKIP_WITHOUT_IPV6_LOOPBACK();
    }

    void OpenEndpoint(bool bDualStack) {
        ep = NewUdp6();
        ASSERT_TRUE(ep.Valid());
        if (bDualStack) {
            ASSERT_TRUE(SetV6Only(ep.Get(), false)) << WSAGetLastError();
        }
        ASSERT_TRUE(Bind6(ep.Get(), bDualStack ? Any6() : Loopback6(0))) << WSAGetLastError();
        ASSERT_TRUE(port.Associate(ep.Get(), kEpKey));
        epName = SockName6(ep.Get()).addr;
    }

    struct RecvOp {
        IoOp io;
        sockaddr_in6 from;
        int nFromLen;
    };

    int PostRecv(RecvOp* pOp) {
        pOp->io.Reset();
        std::memset(&pOp->from, 0, sizeof(pOp->from));
        pOp->nFromLen = sizeof(pOp->from);
        return WSARecvFrom(ep.Get(), &pOp->io.wsaBuf, 1, &pOp->io.dwBytes, &pOp->io.dwFlags,
                           reinterpret_cast<sockaddr*>(&pOp->from), &pOp->nFromLen, &pOp->io.ov,
                           nullptr);
    }

    // An overlapped send of the endpoint; true when its packet is on its way.
    bool PostSendTo(IoOp* pOp, const std::string& data, const void* pTo, int nToLen) {
        pOp->Reset(static_cast<uint32_t>(data.size()));
        std::memcpy(pOp->data, data.data(), data.size());
        const int r = WSASendTo(ep.Get(), &pOp->wsaBuf, 1, &pOp->dwBytes, 0,
                                static_cast<const sockaddr*>(pTo), nToLen, &pOp->ov, nullptr);
        return r == 0 || WSAGetLastError() == WSA_IO_PENDING;
    }

    // A plain peer whose blocking receives end at a deadline: a datagram
    // that went astray fails the test instead of hanging it.
    static Sock NewPeer(bool bIpv6) {
        Sock s = bIpv6 ? NewUdp6() : NewUdp();
        const DWORD dwTimeout = kWaitMs;
        if (s.Valid()) {
            setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout),
                       sizeof(dwTimeout));
        }
        return s;
    }

    // Asserts that a send refused at once says nErr and owes no packet.
    void ExpectSendRefused(const void* pTo, int nToLen, int nErr) {
        IoOp op;
        EXPECT_FALSE(PostSendTo(&op, "x", pTo, nToLen));
        if (!IsWine()) {
            EXPECT_EQ(WSAGetLastError(), nErr);
        }
        EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
    }

    WsaSession wsa;
    Port port;
    Sock ep;
    sockaddr_in6 epName;
};

// Datagrams of 1 and 1472 bytes both ways over ::1: the receive, finished at
// once or later, names the sender in 28 bytes; the endpoint's overlapped
// send to that name reaches the sender from the endpoint's name.
TEST_F(NetUdp6, DatagramsOverLoopbackCarryTheIpv6Names) {
    OpenEndpoint(false);
    Sock peer = NewPeer(true);
    ASSERT_TRUE(peer.Valid());
    ASSERT_TRUE(Bind6(peer.Get(), Loopback6(0)));
    const sockaddr_in6 peerName = SockName6(peer.Get()).addr;
    for (size_t nSize : {size_t{1}, size_t{1472}}) {
        for (bool bDataFirst : {true, false}) {
            SCOPED_TRACE(std::to_string(nSize) +
                         (bDataFirst ? " bytes, datagram waiting" : " bytes, receive first"));
            const std::string msg = Pattern(nSize, static_cast<uint32_t>(nSize) + bDataFirst);
            auto send = [&] {
                ASSERT_EQ(sendto(peer.Get(), msg.data(), static_cast<int>(msg.size()), 0,
                                 reinterpret_cast<const sockaddr*>(&epName), sizeof(epName)),
                          static_cast<int>(msg.size()))
                    << WSAGetLastError();
            };
            RecvOp op;
            if (bDataFirst) send();
            const int r = PostRecv(&op);
            ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
            if (!bDataFirst) send();
            Packet p = Dequeue(port.Get());
            ASSERT_TRUE(p.bOk) << p.dwError;
            ASSERT_EQ(p.pOv, &op.io.ov);
            EXPECT_EQ(p.key, kEpKey);
            EXPECT_EQ(std::string(op.io.data, p.dwBytes), msg);
            EXPECT_EQ(op.nFromLen, static_cast<int>(sizeof(sockaddr_in6)));
            EXPECT_TRUE(SameAddr6(op.from, peerName)) << AddrText6(op.from);

            IoOp back;
            ASSERT_TRUE(PostSendTo(&back, msg, &op.from, op.nFromLen)) << WSAGetLastError();
            p = Dequeue(port.Get());
            ASSERT_TRUE(p.bOk) << p.dwError;
            EXPECT_EQ(p.pOv, &back.ov);
            EXPECT_EQ(p.dwBytes, msg.size());
            char buf[2048];
            sockaddr_in6 from;
            int nFromLen = sizeof(from);
            const int n = recvfrom(peer.Get(), buf, static_cast<int>(sizeof(buf)), 0,
                                   reinterpret_cast<sockaddr*>(&from), &nFromLen);
            ASSERT_EQ(n, static_cast<int>(msg.size())) << WSAGetLastError();
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), msg);
            EXPECT_EQ(nFromLen, static_cast<int>(sizeof(sockaddr_in6)));
            EXPECT_TRUE(SameAddr6(from, epName)) << AddrText6(from);
        }
    }
}

// A dual-stack endpoint ([::], IPV6_V6ONLY 0) hears an IPv4 peer on
// 127.0.0.1 under its mapped name and answers it at that name.
TEST_F(NetUdp6, DualStackEndpointServesAnIpv4PeerByItsMappedName) {
    OpenEndpoint(true);
    Sock peer = NewPeer(false);
    ASSERT_TRUE(peer.Valid());
    ASSERT_TRUE(BindLoopback(peer.Get()));
    const sockaddr_in peerAddr = SockName(peer.Get());
    const sockaddr_in epAddr4 = Loopback(ntohs(epName.sin6_port));
    RecvOp op;
    const int r = PostRecv(&op);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
    ASSERT_EQ(sendto(peer.Get(), "four", 4, 0, reinterpret_cast<const sockaddr*>(&epAddr4),
                     sizeof(epAddr4)),
              4);
    Packet p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << p.dwError;
    ASSERT_EQ(p.pOv, &op.io.ov);
    EXPECT_EQ(std::string(op.io.data, p.dwBytes), "four");
    EXPECT_EQ(op.nFromLen, static_cast<int>(sizeof(sockaddr_in6)));
    EXPECT_TRUE(SameAddr6(op.from, Mapped6(peerAddr))) << AddrText6(op.from);

    const sockaddr_in6 to = Mapped6(peerAddr);
    IoOp back;
    ASSERT_TRUE(PostSendTo(&back, "six", &to, sizeof(to))) << WSAGetLastError();
    p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << p.dwError;
    EXPECT_EQ(p.pOv, &back.ov);
    char buf[16];
    sockaddr_in from;
    int nFromLen = sizeof(from);
    ASSERT_EQ(recvfrom(peer.Get(), buf, static_cast<int>(sizeof(buf)), 0,
                       reinterpret_cast<sockaddr*>(&from), &nFromLen),
              3);
    EXPECT_EQ(std::string(buf, 3), "six");
    EXPECT_EQ(nFromLen, static_cast<int>(sizeof(sockaddr_in)));
    EXPECT_TRUE(SameAddr(from, epAddr4)) << AddrText(from);
}

// The options and the ioctl the library sets on an endpoint take on an IPv6
// one and read back as set.
TEST_F(NetUdp6, EndpointOptionsOfTheLibraryTakeOnAnIpv6Socket) {
    OpenEndpoint(true);
    BOOL bReport = FALSE;
    DWORD dwBytes = 0;
    EXPECT_EQ(WSAIoctl(ep.Get(), SIO_UDP_CONNRESET, &bReport, sizeof(bReport), nullptr, 0, &dwBytes,
                       nullptr, nullptr),
              0)
        << WSAGetLastError();
    for (int nOpt : {SO_REUSEADDR, SO_RCVBUF, SO_SNDBUF}) {
        SCOPED_TRACE(nOpt);
        const int nSet = nOpt == SO_REUSEADDR ? 1 : 256 * 1024;
        ASSERT_EQ(setsockopt(ep.Get(), SOL_SOCKET, nOpt, reinterpret_cast<const char*>(&nSet),
                             sizeof(nSet)),
                  0)
            << WSAGetLastError();
        int nGot = 0;
        int nLen = sizeof(nGot);
        ASSERT_EQ(getsockopt(ep.Get(), SOL_SOCKET, nOpt, reinterpret_cast<char*>(&nGot), &nLen), 0);
        EXPECT_EQ(nGot, nSet);
    }
}

// Receives pending on a dual-stack endpoint, then datagrams from an IPv4
// and an IPv6 peer in turn, all waiting by the next poll: each receive gets
// the datagram of its place in the arrival order with its sender's name in
// 28 bytes, the IPv4 one mapped.
TEST_F(NetUdp6, PendingReceivesTakeWaitingDatagramsOfBothFamilies) {
    OpenEndpoint(true);
    Sock peer4 = NewPeer(false);
    Sock peer6 = NewPeer(true);
    ASSERT_TRUE(BindLoopback(peer4.Get()));
    ASSERT_TRUE(Bind6(peer6.Get(), Loopback6(0)));
    const sockaddr_in6 names[2] = {Mapped6(SockName(peer4.Get())), SockName6(peer6.Get()).addr};
    const sockaddr_in epAddr4 = Loopback(ntohs(epName.sin6_port));
    const sockaddr_in6 epAddr6 = Loopback6(ntohs(epName.sin6_port));
    const size_t kCount = 4;
    RecvOp ops[kCount];
    for (RecvOp& op : ops) {
        ASSERT_EQ(PostRecv(&op), SOCKET_ERROR);
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }
    for (size_t i = 0; i < kCount; ++i) {
        const char by = static_cast<char>('a' + i);
        const int r = i % 2 == 0
                          ? sendto(peer4.Get(), &by, 1, 0,
                                   reinterpret_cast<const sockaddr*>(&epAddr4), sizeof(epAddr4))
                          : sendto(peer6.Get(), &by, 1, 0,
                                   reinterpret_cast<const sockaddr*>(&epAddr6), sizeof(epAddr6));
        ASSERT_EQ(r, 1) << WSAGetLastError();
    }
    for (size_t i = 0; i < kCount; ++i) {
        Packet p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError;
        size_t k = 0;
        while (k < kCount && p.pOv != &ops[k].io.ov) ++k;
        ASSERT_LT(k, kCount);
        SCOPED_TRACE(k);
        ASSERT_EQ(p.dwBytes, 1u);
        EXPECT_EQ(ops[k].io.data[0], static_cast<char>('a' + k));
        EXPECT_EQ(ops[k].nFromLen, static_cast<int>(sizeof(sockaddr_in6)));
        EXPECT_TRUE(SameAddr6(ops[k].from, names[k % 2])) << AddrText6(ops[k].from);
    }
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
}

// Buffers and names an IPv6 endpoint cannot take are refused at once, with
// no packet: a source buffer shorter than an IPv6 name (WSAEFAULT), a
// destination shorter than one (WSAEFAULT) or of the other family
// (WSAEAFNOSUPPORT), as Windows documents them. An IPv4 socket refuses an
// IPv6 destination. Wine is plainly wrong on two: it takes the short source
// buffer and completes the receive with a length of -1, and it hands an
// IPv4 destination of an IPv6 socket to Linux, which says WSAENETUNREACH
// (WSAEOPNOTSUPP for the reverse); there only the refusals of the sends are
// checked.
TEST_F(NetUdp6, NamesOfTheWrongLengthOrFamilyAreRefusedAtOnce) {
    OpenEndpoint(false);
    if (!IsWine()) {
        RecvOp op;
        op.io.Reset();
        int nShort = sizeof(sockaddr_in);
        EXPECT_EQ(WSARecvFrom(ep.Get(), &op.io.wsaBuf, 1, &op.io.dwBytes, &op.io.dwFlags,
                              reinterpret_cast<sockaddr*>(&op.from), &nShort, &op.io.ov, nullptr),
                  SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
        EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
        char by;
        EXPECT_EQ(recvfrom(ep.Get(), &by, 1, 0, reinterpret_cast<sockaddr*>(&op.from), &nShort),
                  SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    }

    const sockaddr_in v4 = Loopback(9);
    sockaddr_in6 v4In28;
    std::memset(&v4In28, 0, sizeof(v4In28));
    std::memcpy(&v4In28, &v4, sizeof(v4));
    const sockaddr_in6 v6 = Loopback6(9);
    ExpectSendRefused(&v4, sizeof(v4), WSAEFAULT);
    ExpectSendRefused(&v6, sizeof(v6) - 1, WSAEFAULT);
    ExpectSendRefused(&v4In28, sizeof(v4In28), WSAEAFNOSUPPORT);

    Sock s4 = NewUdp();
    ASSERT_TRUE(s4.Valid());
    ASSERT_TRUE(BindLoopback(s4.Get()));
    EXPECT_EQ(sendto(s4.Get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&v6), sizeof(v6)),
              SOCKET_ERROR);
    if (!IsWine()) {
        EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    }
}

// A port unreachable comes back to an IPv6 endpoint for a closed port on
// ::1 and, dual-stack, for one on 127.0.0.1 sent to by its mapped name.
TEST_F(NetUdp6, PortUnreachableFailsThePendingReceive) {
    if (IsWine()) GTEST_SKIP() << "Wine reports no ICMP port unreachable on UDP";
    for (bool bMapped : {false, true}) {
        SCOPED_TRACE(bMapped ? "IPv4 port by its mapped name" : "IPv6 port");
        OpenEndpoint(bMapped);
        sockaddr_in6 closed;
        {
            Sock probe = bMapped ? NewUdp() : NewUdp6();
            ASSERT_TRUE(bMapped ? BindLoopback(probe.Get()) : Bind6(probe.Get(), Loopback6(0)));
            closed = bMapped ? Mapped6(SockName(probe.Get())) : SockName6(probe.Get()).addr;
        }
        RecvOp op;
        ASSERT_EQ(PostRecv(&op), SOCKET_ERROR);
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        IoOp lost;
        ASSERT_TRUE(PostSendTo(&lost, "lost", &closed, sizeof(closed))) << WSAGetLastError();
        Packet p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError;
        ASSERT_EQ(p.pOv, &lost.ov);
        p = Dequeue(port.Get());
        EXPECT_FALSE(p.bOk);
        EXPECT_EQ(p.pOv, &op.io.ov);
        EXPECT_EQ(p.dwError, static_cast<DWORD>(ERROR_PORT_UNREACHABLE));
        ep.Close();
    }
}

}  // namespace
