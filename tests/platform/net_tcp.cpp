// SPDX-License-Identifier: MIT
// TCP through the completion port, as the library uses it: AcceptEx into a
// pre-created socket, receives and sends that finish at once or later, the
// peer's close and reset, closesocket with operations outstanding, sends
// larger than every buffer on the way, and the blocking calls of hosts and
// test peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/net_test_util.h"

using namespace nettest;

namespace {

const ULONG_PTR kListenKey = 0x11;
const ULONG_PTR kConnKey = 0x22;
// Small buffers on both ends, so that a few hundred KiB fill the way and a
// send of more than that has to wait for the peer.
const int kSmallBuf = 64 * 1024;

class NetTcp : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(wsa.Result(), 0);
        ASSERT_NE(port.Get(), nullptr);
    }

    // A listener associated with the port, and the AcceptEx it hands out.
    void OpenListener() {
        listener = NewListener();
        ASSERT_TRUE(listener.Valid());
        ASSERT_TRUE(port.Associate(listener.Get(), kListenKey));
        pfnAcceptEx = GetAcceptEx(listener.Get());
        ASSERT_NE(pfnAcceptEx, nullptr);
    }

    // An established connection: conn is associated with the port, peer is
    // the plain blocking other end.
    void OpenConnection(int nConnSndBuf = 0, int nPeerRcvBuf = 0) {
        TcpPair pair = NewTcpPair(nConnSndBuf, nPeerRcvBuf);
        ASSERT_TRUE(pair.client.Valid());
        ASSERT_TRUE(pair.server.Valid());
        conn = std::move(pair.client);
        peer = std::move(pair.server);
        ASSERT_TRUE(port.Associate(conn.Get(), kConnKey));
    }

    int PostRecv(SOCKET s, IoOp* pOp, uint32_t nLen = sizeof(IoOp::data)) {
        pOp->Reset(nLen);
        return WSARecv(s, &pOp->wsaBuf, 1, &pOp->dwBytes, &pOp->dwFlags, &pOp->ov, nullptr);
    }

    // Posts a receive that must wait (no data is on its way).
    void PostPendingRecv(SOCKET s, IoOp* pOp) {
        ASSERT_EQ(PostRecv(s, pOp), SOCKET_ERROR);
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }

    WsaSession wsa;
    Port port;
    Sock listener;
    LPFN_ACCEPTEX pfnAcceptEx = nullptr;
    Sock conn;
    Sock peer;
};

// The accepted connection is the pre-created socket itself: the same handle,
// with the addresses of the connection, and the accept completes with 0
// bytes on the listener's key, whether the client came before or after the
// post.
TEST_F(NetTcp, AcceptExPutsTheConnectionIntoThePreCreatedSocket) {
    OpenListener();
    for (bool bClientFirst : {false, true}) {
        SCOPED_TRACE(bClientFirst ? "client connected before the post" : "post first");
        Sock acceptSock = NewTcp();
        Sock client = NewTcp();
        ASSERT_TRUE(acceptSock.Valid());
        ASSERT_TRUE(client.Valid());
        const SOCKET hAccept = acceptSock.Get();
        if (bClientFirst) {
            ASSERT_TRUE(ConnectTo(client.Get(), SockName(listener.Get())));
        }

        IoOp op;
        DWORD dwBytes = 0;
        const BOOL bAtOnce =
            pfnAcceptEx(listener.Get(), hAccept, op.data, 0, sizeof(sockaddr_in) + 16,
                        sizeof(sockaddr_in) + 16, &dwBytes, &op.ov);
        if (!bAtOnce) {
            ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        }
        if (!bClientFirst) {
            EXPECT_FALSE(bAtOnce) << "nothing to accept yet";
            EXPECT_TRUE(PortStaysQuiet(port.Get(), 50));
            ASSERT_TRUE(ConnectTo(client.Get(), SockName(listener.Get())));
        }

        Packet p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError;
        EXPECT_EQ(p.pOv, &op.ov);
        EXPECT_EQ(p.key, kListenKey);
        EXPECT_EQ(p.dwBytes, 0u);
        EXPECT_EQ(acceptSock.Get(), hAccept);

        SOCKET hListen = listener.Get();
        EXPECT_EQ(setsockopt(hAccept, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                             reinterpret_cast<const char*>(&hListen), sizeof(hListen)),
                  0);
        const sockaddr_in peerAddr = PeerName(hAccept);
        const sockaddr_in localAddr = SockName(hAccept);
        EXPECT_TRUE(SameAddr(peerAddr, SockName(client.Get()))) << AddrText(peerAddr);
        EXPECT_TRUE(SameAddr(localAddr, SockName(listener.Get()))) << AddrText(localAddr);

        // Data flows both ways on the handle the caller already had.
        std::string got;
        ASSERT_TRUE(SendAll(client.Get(), "hello"));
        ASSERT_TRUE(RecvExactly(hAccept, 5, &got));
        EXPECT_EQ(got, "hello");
        ASSERT_TRUE(SendAll(hAccept, "back"));
        ASSERT_TRUE(RecvExactly(client.Get(), 4, &got));
        EXPECT_EQ(got, "back");
        EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
    }
}

// An operation that finishes within the call still queues its packet, and
// the call says so by returning 0; one that has to wait returns
// WSA_IO_PENDING. Either way exactly one packet comes.
TEST_F(NetTcp, OperationsFinishingAtOnceOrLaterEachQueueOnePacket) {
    OpenConnection();
    for (bool bDataFirst : {true, false}) {
        SCOPED_TRACE(bDataFirst ? "receive with data waiting" : "receive before the data");
        const std::string msg = Pattern(100, bDataFirst ? 1 : 2);
        IoOp op;
        if (bDataFirst) {
            ASSERT_TRUE(SendAll(peer.Get(), msg));
            // Wait until it is there, without taking it.
            char by;
            ASSERT_EQ(recv(conn.Get(), &by, 1, MSG_PEEK), 1);
            ASSERT_EQ(PostRecv(conn.Get(), &op), 0);
            EXPECT_EQ(op.dwBytes, msg.size());
        } else {
            PostPendingRecv(conn.Get(), &op);
            EXPECT_TRUE(PortStaysQuiet(port.Get(), 50));
            ASSERT_TRUE(SendAll(peer.Get(), msg));
        }
        Packet p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError;
        EXPECT_EQ(p.pOv, &op.ov);
        EXPECT_EQ(p.key, kConnKey);
        ASSERT_EQ(p.dwBytes, msg.size());
        EXPECT_EQ(std::string(op.data, p.dwBytes), msg);
        EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
    }

    // A small send is taken by the system within the call: 0, and a packet.
    // It is posted by a thread that never waited on the port: a waiter's
    // sends may be held until it waits again (see the test below).
    IoOp send;
    const std::string msg = Pattern(1000, 3);
    std::memcpy(send.data, msg.data(), msg.size());
    send.Reset(static_cast<uint32_t>(msg.size()));
    int nSendResult = -2;
    std::thread([&] {
        nSendResult = WSASend(conn.Get(), &send.wsaBuf, 1, &send.dwBytes, 0, &send.ov, nullptr);
    }).join();
    ASSERT_EQ(nSendResult, 0);
    EXPECT_EQ(send.dwBytes, msg.size());
    Packet p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << p.dwError;
    EXPECT_EQ(p.pOv, &send.ov);
    EXPECT_EQ(p.dwBytes, msg.size());
    std::string got;
    ASSERT_TRUE(RecvExactly(peer.Get(), msg.size(), &got));
    EXPECT_EQ(got, msg);
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
}

// Sends posted by a thread between two waits on the port, in many pieces:
// they reach the peer whole and in order, each completes once, and the
// thread need not come back to the port for them to leave. It waits for the
// peer's answer to them instead, as a handler that sends a request and then
// blocks for the reply would.
TEST_F(NetTcp, SendsOfAThreadBetweenWaitsLeaveWithoutItsNextWait) {
    OpenConnection();
    ASSERT_TRUE(PortStaysQuiet(port.Get(), 20));  // this thread is a waiter now
    const std::string msg = Pattern(40 * 1472, 9);
    std::vector<IoOp> ops(40);
    for (size_t i = 0; i < ops.size(); ++i) {
        std::memcpy(ops[i].data, msg.data() + i * 1472, 1472);
        ops[i].Reset(1472);
        const int r =
            WSASend(conn.Get(), &ops[i].wsaBuf, 1, &ops[i].dwBytes, 0, &ops[i].ov, nullptr);
        ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
    }
    // The peer answers once it has it all; this thread blocks for the answer
    // without waiting on the port.
    std::thread echo([&] {
        std::string got;
        EXPECT_TRUE(RecvExactly(peer.Get(), msg.size(), &got));
        EXPECT_TRUE(got == msg) << "bytes lost, doubled or reordered";
        EXPECT_TRUE(SendAll(peer.Get(), "done"));
    });
    const DWORD dwTimeoutMs = kWaitMs;
    ASSERT_EQ(setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO,
                         reinterpret_cast<const char*>(&dwTimeoutMs), sizeof(dwTimeoutMs)),
              0);
    char reply[4] = {0};
    int nGot = 0;
    while (nGot < 4) {
        const int r = recv(conn.Get(), reply + nGot, 4 - nGot, 0);
        ASSERT_GT(r, 0) << WSAGetLastError();
        nGot += r;
    }
    echo.join();
    EXPECT_EQ(std::string(reply, 4), "done");
    for (size_t i = 0; i < ops.size(); ++i) {
        Packet p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError;
        EXPECT_EQ(p.pOv, &ops[i].ov) << "completions out of posting order at " << i;
        EXPECT_EQ(p.dwBytes, 1472u);
    }
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
}

// Sends held or queued when the stream is shut down for sending still go
// out, and the end of the stream follows the last of them.
TEST_F(NetTcp, ShutdownForSendingComesAfterThePostedSends) {
    OpenConnection(kSmallBuf, kSmallBuf);
    ASSERT_TRUE(PortStaysQuiet(port.Get(), 20));  // this thread is a waiter now
    // More than the two small buffers hold, so some of it must wait for room.
    const size_t nEach = 32 * 1024;
    const std::string msg = Pattern(16 * nEach, 10);
    std::vector<IoOp> ops(16);
    std::vector<WSABUF> bufs(16);
    for (size_t i = 0; i < ops.size(); ++i) {
        bufs[i].buf = const_cast<char*>(msg.data() + i * nEach);
        bufs[i].len = static_cast<ULONG>(nEach);
        ops[i].Reset(0);
        const int r = WSASend(conn.Get(), &bufs[i], 1, &ops[i].dwBytes, 0, &ops[i].ov, nullptr);
        ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
    }
    ASSERT_EQ(shutdown(conn.Get(), SD_SEND), 0) << WSAGetLastError();
    const DWORD dwTimeoutMs = kWaitMs;
    ASSERT_EQ(setsockopt(peer.Get(), SOL_SOCKET, SO_RCVTIMEO,
                         reinterpret_cast<const char*>(&dwTimeoutMs), sizeof(dwTimeoutMs)),
              0);
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            const int r = recv(peer.Get(), buf, static_cast<int>(sizeof(buf)), 0);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
    });
    for (size_t i = 0; i < ops.size(); ++i) {
        Packet p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError;
        EXPECT_EQ(p.dwBytes, nEach);
    }
    reader.join();
    ASSERT_EQ(got.size(), msg.size()) << "the end of the stream came before the data";
    EXPECT_TRUE(got == msg);
}

// Threads that waited on the port and are now busy elsewhere (in long
// handlers) hold nothing back: with all but one of many threads away, the
// one still waiting gets the receives of every connection, whichever of the
// port's threads it would otherwise have gone to.
TEST_F(NetTcp, OneWaitingThreadServesEveryConnectionWhileTheOthersAreAway) {
    const int kThreads = 16;
    const int kConns = 16;
    // Every thread waits on the port once, then stays away until released.
    std::atomic<int> nAdopted{0};
    std::atomic<bool> bRelease{false};
    std::vector<std::thread> away;
    for (int i = 0; i < kThreads - 1; ++i) {
        away.emplace_back([&] {
            Dequeue(port.Get(), 0);
            nAdopted.fetch_add(1);
            while (!bRelease.load()) Sleep(5);
        });
    }
    while (nAdopted.load() < kThreads - 1) Sleep(1);
    ASSERT_TRUE(PortStaysQuiet(port.Get(), 0));  // this thread waits on it too

    std::vector<Sock> conns;
    std::vector<Sock> peers;
    std::vector<IoOp> ops(kConns);
    for (int i = 0; i < kConns; ++i) {
        TcpPair pair = NewTcpPair();
        ASSERT_TRUE(pair.client.Valid() && pair.server.Valid());
        ASSERT_TRUE(port.Associate(pair.client.Get(), static_cast<ULONG_PTR>(100 + i)));
        PostPendingRecv(pair.client.Get(), &ops[i]);
        conns.push_back(std::move(pair.client));
        peers.push_back(std::move(pair.server));
    }
    for (int i = 0; i < kConns; ++i) ASSERT_TRUE(SendAll(peers[i].Get(), "x"));
    std::set<ULONG_PTR> keys;
    for (int i = 0; i < kConns; ++i) {
        Packet p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError << " after " << i << " packets";
        EXPECT_EQ(p.dwBytes, 1u);
        keys.insert(p.key);
    }
    EXPECT_EQ(keys.size(), static_cast<size_t>(kConns));
    bRelease.store(true);
    for (std::thread& t : away) t.join();
}

TEST_F(NetTcp, PeerCloseCompletesTheReceiveWithZeroBytes) {
    OpenConnection();
    IoOp op;
    PostPendingRecv(conn.Get(), &op);
    peer.Close();
    Packet p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << p.dwError;
    EXPECT_EQ(p.pOv, &op.ov);
    EXPECT_EQ(p.dwBytes, 0u);

    // At the end of the stream, a receive finishes at once, again with 0.
    IoOp again;
    EXPECT_EQ(PostRecv(conn.Get(), &again), 0);
    p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << p.dwError;
    EXPECT_EQ(p.pOv, &again.ov);
    EXPECT_EQ(p.dwBytes, 0u);
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
}

// The peer's last bytes and its close, in the orders a receiver can meet
// them: with the close already there when a short read takes the bytes
// (whether or not the port has looked at the socket since both arrived), or
// arriving alone after the bytes were taken. Each time, the receive after the
// bytes completes with 0; a close hidden behind a short read would leave it
// pending for good.
TEST_F(NetTcp, CloseBehindTheLastBytesIsNeverHiddenByAShortRead) {
    struct Case {
        const char* name;
        bool bCloseWithBytes;  // the close comes with the bytes, before any receive
        bool bPortLooks;       // the port waits once after they arrived
    };
    const Case cases[] = {
        {"close with the bytes, port looked", true, true},
        {"close with the bytes, port did not look", true, false},
        {"close after the bytes were read", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenConnection();
        ASSERT_TRUE(SendAll(peer.Get(), "tail"));
        if (c.bCloseWithBytes) peer.Close();
        if (c.bPortLooks) {
            ASSERT_TRUE(PortStaysQuiet(port.Get(), 50));
        }

        IoOp first;
        const int r = PostRecv(conn.Get(), &first);
        ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
        Packet p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError;
        ASSERT_EQ(p.pOv, &first.ov);
        ASSERT_EQ(std::string(first.data, p.dwBytes), "tail");

        IoOp last;
        const int r2 = PostRecv(conn.Get(), &last);
        ASSERT_TRUE(r2 == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
        if (!c.bCloseWithBytes) peer.Close();
        p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError;
        EXPECT_EQ(p.pOv, &last.ov);
        EXPECT_EQ(p.dwBytes, 0u);
        EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
        conn.Close();
    }
}

// A stream far larger than one receive, already waiting when the receives
// come: every byte arrives once and in order through 1472-byte overlapped
// receives, a peek and a blocking receive in between see the next bytes of
// the same stream, and the peer's close is reported only after the last byte.
TEST_F(NetTcp, StreamWaitingInFullReachesSmallReceivesInOrderBeforeTheClose) {
    OpenConnection();
    const std::string data = Pattern(300000, 11);
    std::thread sender([&] {
        EXPECT_TRUE(SendAll(peer.Get(), data));
        peer.Close();
    });
    std::string got;
    IoOp op;
    bool bPeeked = false;
    for (;;) {
        const int r = PostRecv(conn.Get(), &op, 1472);
        ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
        Packet p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError;
        ASSERT_EQ(p.pOv, &op.ov);
        if (p.dwBytes == 0) break;
        ASSERT_LE(p.dwBytes, 1472u);
        got.append(op.data, p.dwBytes);
        if (!bPeeked && got.size() > 100000) {
            // Midway: a peek shows what comes next and takes nothing; a
            // blocking receive then takes it.
            bPeeked = true;
            char peek[16] = {0};
            ASSERT_EQ(recv(conn.Get(), peek, static_cast<int>(sizeof(peek)), MSG_PEEK), 16);
            char take[16] = {0};
            ASSERT_EQ(recv(conn.Get(), take, static_cast<int>(sizeof(take)), 0), 16);
            EXPECT_EQ(std::string(peek, 16), std::string(take, 16));
            got.append(take, 16);
        }
    }
    sender.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes lost, doubled or reordered";
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
}

TEST_F(NetTcp, PeerResetFailsTheReceive) {
    OpenConnection();
    IoOp op;
    PostPendingRecv(conn.Get(), &op);
    LINGER abortive = {1, 0};
    ASSERT_EQ(setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER,
                         reinterpret_cast<const char*>(&abortive), sizeof(abortive)),
              0);
    peer.Close();
    Packet p = Dequeue(port.Get());
    EXPECT_FALSE(p.bOk);
    EXPECT_EQ(p.pOv, &op.ov);
    EXPECT_EQ(p.key, kConnKey);
    EXPECT_EQ(p.dwError, static_cast<DWORD>(ERROR_NETNAME_DELETED));
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
}

// closesocket with receives and a send outstanding: each fails exactly once,
// and nothing else arrives.
TEST_F(NetTcp, CloseFailsEveryOutstandingOperationOnce) {
    OpenConnection(kSmallBuf, kSmallBuf);
    IoOp recvs[3];
    for (IoOp& op : recvs) PostPendingRecv(conn.Get(), &op);
    // More than every buffer between here and the peer, which does not read.
    std::string big = Pattern(4 << 20, 4);
    OVERLAPPED sendOv;
    std::memset(&sendOv, 0, sizeof(sendOv));
    WSABUF wb = {static_cast<uint32_t>(big.size()), &big[0]};
    DWORD dwSent = 0;
    ASSERT_EQ(WSASend(conn.Get(), &wb, 1, &dwSent, 0, &sendOv, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    // No wait on the port before the close: Wine then never completes the
    // operations of a socket closed with a send pending.

    std::set<OVERLAPPED*> expected = {&recvs[0].ov, &recvs[1].ov, &recvs[2].ov, &sendOv};
    std::set<OVERLAPPED*> got;
    std::vector<DWORD> errors;
    conn.Close();
    for (size_t i = 0; i < expected.size(); ++i) {
        Packet p = Dequeue(port.Get());
        ASSERT_NE(p.pOv, nullptr) << "only " << i << " of the operations completed";
        EXPECT_FALSE(p.bOk);
        EXPECT_EQ(p.key, kConnKey);
        EXPECT_TRUE(got.insert(p.pOv).second) << "an operation completed twice";
        errors.push_back(p.dwError);
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(PortStaysQuiet(port.Get()));
    if (IsWine()) GTEST_SKIP() << "Wine fails aborted operations with other error numbers";
    for (DWORD dwError : errors) EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// CancelIoEx ends what waits on a socket without closing it: one operation
// by its OVERLAPPED or all of them, each failing once, a send that had begun
// too. The socket then carries new operations as before; with nothing left
// the call fails with ERROR_NOT_FOUND. (Wine completes the operations of a
// socket closed with a send half done only once they are cancelled.)
TEST_F(NetTcp, CancelIoExAbortsWhatWaitsAndTheSocketLivesOn) {
    OpenConnection(kSmallBuf, kSmallBuf);
    const HANDLE hConn = reinterpret_cast<HANDLE>(conn.Get());
    std::vector<DWORD> errors;
    IoOp recvs[2];
    for (IoOp& op : recvs) PostPendingRecv(conn.Get(), &op);
    ASSERT_TRUE(CancelIoEx(hConn, &recvs[0].ov));
    Packet p = Dequeue(port.Get());
    EXPECT_EQ(p.pOv, &recvs[0].ov);
    EXPECT_FALSE(p.bOk);
    errors.push_back(p.dwError);
    EXPECT_TRUE(PortStaysQuiet(port.Get()));
    // The other receive is next in line and receives as ever.
    ASSERT_TRUE(SendAll(peer.Get(), "ok"));
    p = Dequeue(port.Get());
    EXPECT_EQ(p.pOv, &recvs[1].ov);
    EXPECT_TRUE(p.bOk);
    EXPECT_EQ(p.dwBytes, 2u);

    // All of them: a receive, and a send larger than every buffer on the way
    // of which the peer has taken a part.
    PostPendingRecv(conn.Get(), &recvs[0]);
    std::string big = Pattern(4 << 20, 9);
    OVERLAPPED sendOv;
    std::memset(&sendOv, 0, sizeof(sendOv));
    WSABUF wb = {static_cast<uint32_t>(big.size()), &big[0]};
    DWORD dwSent = 0;
    ASSERT_EQ(WSASend(conn.Get(), &wb, 1, &dwSent, 0, &sendOv, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    std::string part;
    ASSERT_TRUE(RecvExactly(peer.Get(), 64 * 1024, &part));
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
    ASSERT_TRUE(CancelIoEx(hConn, nullptr));
    std::set<OVERLAPPED*> expected = {&recvs[0].ov, &sendOv};
    std::set<OVERLAPPED*> got;
    for (size_t i = 0; i < expected.size(); ++i) {
        p = Dequeue(port.Get());
        ASSERT_NE(p.pOv, nullptr) << "only " << i << " of the operations completed";
        EXPECT_FALSE(p.bOk);
        EXPECT_EQ(p.key, kConnKey);
        EXPECT_TRUE(got.insert(p.pOv).second) << "an operation completed twice";
        errors.push_back(p.dwError);
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(PortStaysQuiet(port.Get()));
    SetLastError(0);
    const BOOL bNothingLeft = CancelIoEx(hConn, nullptr);
    const DWORD dwNothingLeft = GetLastError();
    conn.Close();
    EXPECT_TRUE(PortStaysQuiet(port.Get()));
    if (IsWine()) {
        GTEST_SKIP() << "Wine fails cancelled operations with other error numbers, and "
                        "reports a cancel that found nothing as a success";
    }
    EXPECT_FALSE(bNothingLeft);
    EXPECT_EQ(dwNothingLeft, static_cast<DWORD>(ERROR_NOT_FOUND));
    for (DWORD dwError : errors) EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// The number of a closed socket is soon given to a new one. The old
// socket's aborted operations keep the old key and OVERLAPPED; nothing of
// the old socket reaches the new one, and the new one works normally.
TEST_F(NetTcp, NothingOfAClosedSocketReachesANewOneWithItsNumber) {
    Sock newListener = NewListener();
    ASSERT_TRUE(newListener.Valid());
    int nReused = 0;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const ULONG_PTR oldKey = 1000 + 2 * static_cast<ULONG_PTR>(i);
        const ULONG_PTR newKey = oldKey + 1;
        TcpPair old;
        old.client = NewTcp();
        ASSERT_TRUE(ConnectTo(old.client.Get(), SockName(newListener.Get())));
        old.server = Sock(accept(newListener.Get(), nullptr, nullptr));
        ASSERT_TRUE(old.server.Valid());
        ASSERT_TRUE(port.Associate(old.client.Get(), oldKey));
        IoOp oldOps[2];
        for (IoOp& op : oldOps) {
            PostPendingRecv(old.client.Get(), &op);
            std::memset(op.data, 0, sizeof(op.data));
        }
        const SOCKET hOld = old.client.Get();
        old.client.Close();

        Sock fresh = NewTcp();  // before any other socket, so it may get the old number
        ASSERT_TRUE(fresh.Valid());
        if (fresh.Get() == hOld) ++nReused;
        ASSERT_TRUE(port.Associate(fresh.Get(), newKey));
        ASSERT_TRUE(ConnectTo(fresh.Get(), SockName(newListener.Get())));
        Sock freshPeer(accept(newListener.Get(), nullptr, nullptr));
        ASSERT_TRUE(freshPeer.Valid());
        IoOp newOp;
        PostPendingRecv(fresh.Get(), &newOp);
        // The old socket's peer writes too: into a closed connection.
        send(old.server.Get(), "old", 3, 0);
        ASSERT_TRUE(SendAll(freshPeer.Get(), "new"));

        int nAborts = 0;
        bool bNewDone = false;
        while (nAborts < 2 || !bNewDone) {
            Packet p = Dequeue(port.Get());
            ASSERT_NE(p.pOv, nullptr) << "missing completions";
            if (p.pOv == &newOp.ov) {
                EXPECT_FALSE(bNewDone) << "the new receive completed twice";
                bNewDone = true;
                EXPECT_TRUE(p.bOk) << p.dwError;
                EXPECT_EQ(p.key, newKey);
                ASSERT_EQ(p.dwBytes, 3u);
                EXPECT_EQ(std::string(newOp.data, 3), "new");
            } else {
                ASSERT_TRUE(p.pOv == &oldOps[0].ov || p.pOv == &oldOps[1].ov);
                ++nAborts;
                EXPECT_FALSE(p.bOk);
                EXPECT_EQ(p.key, oldKey);
            }
        }
        EXPECT_EQ(nAborts, 2);
        for (IoOp& op : oldOps) {
            EXPECT_EQ(std::string(op.data, 3), std::string(3, '\0')) << "old buffer written";
        }
        EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
    }
#ifndef _WIN32
    // Descriptors are reused lowest first: the case this test is about came up.
    EXPECT_GT(nReused, 0);
#endif
}

// A send larger than every buffer on the way completes only once the peer
// has taken nearly all of it, with all of its bytes, in order.
TEST_F(NetTcp, LargeSendCompletesOnlyWithAllItsBytes) {
    OpenConnection(kSmallBuf, kSmallBuf);
    const size_t kSize = 4 << 20;
    std::string big = Pattern(kSize, 5);
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof(ov));
    WSABUF wb = {static_cast<uint32_t>(big.size()), &big[0]};
    DWORD dwSent = 0;
    ASSERT_EQ(WSASend(conn.Get(), &wb, 1, &dwSent, 0, &ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);

    // A worker waits for the completion while this thread plays the peer.
    std::atomic<size_t> nRead{0};
    size_t nReadAtCompletion = 0;
    Packet done;
    std::thread worker([&] {
        done = Dequeue(port.Get(), kWaitMs * 3);
        nReadAtCompletion = nRead.load();
    });
    std::string got;
    got.reserve(kSize);
    std::string chunk;
    while (got.size() < kSize) {
        const size_t n = std::min<size_t>(16 * 1024, kSize - got.size());
        if (!RecvExactly(peer.Get(), n, &chunk)) break;
        got += chunk;
        nRead = got.size();
    }
    worker.join();
    ASSERT_EQ(got.size(), kSize);
    EXPECT_TRUE(got == big) << "the stream differs from what was sent";
    ASSERT_TRUE(done.bOk) << done.dwError;
    EXPECT_EQ(done.pOv, &ov);
    EXPECT_EQ(done.dwBytes, kSize);
    // Whatever the buffers on the way hold, they hold far less than 1 MiB.
    EXPECT_GE(nReadAtCompletion, kSize - (1 << 20));
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
}

// Sends posted one after another while earlier ones still wait arrive in
// posting order, and complete in that order, each with all its bytes.
TEST_F(NetTcp, QueuedSendsArriveAndCompleteInPostingOrder) {
    OpenConnection(kSmallBuf, kSmallBuf);
    const int kSends = 32;
    const size_t kPiece = 64 * 1024;
    std::vector<std::string> pieces;
    std::vector<OVERLAPPED> ovs(kSends);
    std::vector<WSABUF> bufs(kSends);
    std::string all;
    for (int i = 0; i < kSends; ++i) pieces.push_back(Pattern(kPiece, 100 + i));
    for (int i = 0; i < kSends; ++i) {
        all += pieces[static_cast<size_t>(i)];
        std::memset(&ovs[static_cast<size_t>(i)], 0, sizeof(OVERLAPPED));
        bufs[static_cast<size_t>(i)] = {static_cast<uint32_t>(kPiece),
                                        &pieces[static_cast<size_t>(i)][0]};
        DWORD dwSent = 0;
        const int r = WSASend(conn.Get(), &bufs[static_cast<size_t>(i)], 1, &dwSent, 0,
                              &ovs[static_cast<size_t>(i)], nullptr);
        ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
    }
    std::vector<Packet> packets;
    std::thread worker([&] {
        for (int i = 0; i < kSends; ++i) {
            Packet p = Dequeue(port.Get(), kWaitMs * 3);
            if (p.pOv == nullptr) return;
            packets.push_back(p);
        }
    });
    std::string got;
    const bool bRead = RecvExactly(peer.Get(), all.size(), &got);
    worker.join();
    ASSERT_TRUE(bRead);
    EXPECT_TRUE(got == all) << "the stream differs from the sends in posting order";
    ASSERT_EQ(packets.size(), static_cast<size_t>(kSends));
    for (int i = 0; i < kSends; ++i) {
        const Packet& p = packets[static_cast<size_t>(i)];
        EXPECT_TRUE(p.bOk) << p.dwError;
        EXPECT_EQ(p.pOv, &ovs[static_cast<size_t>(i)]) << "completion " << i << " out of order";
        EXPECT_EQ(p.dwBytes, kPiece);
    }
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
}

// Sends posted while older ones still wait and the peer keeps making room,
// 1 KiB at a time: a new send is written behind the queued ones, never past
// them, whatever room the system has when it is posted. Small buffers on
// both ends keep a queue in front of most posts; the peer pauses too, after
// every 2 KiB, against the poster's pause after some 10 KiB, so the queue
// stays however the two threads are scheduled.
TEST_F(NetTcp, SendsPostedWhileTheQueueDrainsKeepTheirOrder) {
    const int kTinyBuf = 4096;
    OpenConnection(kTinyBuf, kTinyBuf);
    const int kSends = 400;
    std::vector<std::string> msgs;
    std::string all;
    for (int i = 0; i < kSends; ++i) {
        msgs.push_back(Pattern(1000 + static_cast<size_t>(i) * 7919 % 3100, 500 + i));
        all += msgs.back();
    }
    std::vector<OVERLAPPED> ovs(kSends);
    std::vector<WSABUF> bufs(kSends);

    std::string got;
    std::thread reader([&] {
        const DWORD dwTimeout = kWaitMs;
        setsockopt(peer.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout),
                   sizeof(dwTimeout));
        char buf[1024];
        for (int nReads = 1; got.size() < all.size(); ++nReads) {
            const int n = recv(peer.Get(), buf, static_cast<int>(sizeof(buf)), 0);
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
            if (nReads % 2 == 0) Sleep(1);
        }
    });
    std::vector<Packet> packets;
    std::thread worker([&] {
        for (int i = 0; i < kSends; ++i) {
            Packet p = Dequeue(port.Get(), kWaitMs * 3);
            if (p.pOv == nullptr) return;
            packets.push_back(p);
        }
    });
    int nPending = 0;
    for (int i = 0; i < kSends; ++i) {
        const size_t k = static_cast<size_t>(i);
        std::memset(&ovs[k], 0, sizeof(OVERLAPPED));
        bufs[k] = {static_cast<uint32_t>(msgs[k].size()), &msgs[k][0]};
        DWORD dwSent = 0;
        const int r = WSASend(conn.Get(), &bufs[k], 1, &dwSent, 0, &ovs[k], nullptr);
        if (r != 0) {
            const int nError = WSAGetLastError();
            EXPECT_EQ(nError, WSA_IO_PENDING) << "send " << i;
            if (nError != WSA_IO_PENDING) break;  // the threads end at their time-outs
            ++nPending;
        }
        if (i % 4 == 3) Sleep(1);
    }
    reader.join();
    worker.join();
    ASSERT_EQ(got.size(), all.size()) << "the stream ended early";
    EXPECT_TRUE(got == all) << "the stream differs from the sends in posting order";
    ASSERT_EQ(packets.size(), static_cast<size_t>(kSends));
    for (int i = 0; i < kSends; ++i) {
        const Packet& p = packets[static_cast<size_t>(i)];
        ASSERT_TRUE(p.bOk) << p.dwError;
        ASSERT_EQ(p.pOv, &ovs[static_cast<size_t>(i)]) << "completion " << i << " out of order";
        EXPECT_EQ(p.dwBytes, msgs[static_cast<size_t>(i)].size());
    }
    // Posts met a queue often enough for the case to have come up.
    EXPECT_GT(nPending, kSends / 10);
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
}

// A peer that reads nothing cannot make a socket hold unsent data without
// end: once the sends waiting on it reach the layer's bound (4 MiB, beside
// what the kernel buffers), a further send is refused at once with
// WSAENOBUFS and queues nothing. The sends taken before still arrive in
// full and in order, and once the peer has read them the socket sends again.
TEST_F(NetTcp, SendPastTheQueueBoundIsRefusedAtOnce) {
    if (IsWine()) {
        GTEST_SKIP() << "Wine queues every overlapped send it is given; Windows refuses one only "
                        "when the system runs short of memory, far past a bound a test can reach";
    }
    OpenConnection(kSmallBuf, kSmallBuf);
    const size_t kPiece = 64 * 1024;
    const size_t kBound = 4 << 20;
    // 32 MiB: far past the bound and every buffer on the way together.
    const int kMaxSends = 512;
    std::vector<std::string> pieces(kMaxSends + 1);
    std::vector<OVERLAPPED> ovs(kMaxSends + 1);
    std::vector<WSABUF> bufs(kMaxSends + 1);
    auto post = [&](int i) {
        const size_t k = static_cast<size_t>(i);
        pieces[k] = Pattern(kPiece, 300 + static_cast<uint32_t>(i));
        std::memset(&ovs[k], 0, sizeof(OVERLAPPED));
        bufs[k] = {static_cast<uint32_t>(kPiece), &pieces[k][0]};
        DWORD dwSent = 0;
        if (WSASend(conn.Get(), &bufs[k], 1, &dwSent, 0, &ovs[k], nullptr) == 0) return 0;
        return WSAGetLastError() == WSA_IO_PENDING ? 0 : WSAGetLastError();
    };
    int nTaken = 0;
    int nError = 0;
    while (nTaken < kMaxSends && (nError = post(nTaken)) == 0) ++nTaken;
    ASSERT_EQ(nError, WSAENOBUFS) << "after " << nTaken << " sends of " << kPiece << " bytes";
    EXPECT_GE(static_cast<size_t>(nTaken) * kPiece, kBound) << "refused before the bound";
    EXPECT_EQ(post(nTaken), WSAENOBUFS) << "the queue is still full";

    std::vector<Packet> packets;
    std::thread worker([&] {
        for (int i = 0; i < nTaken; ++i) {
            Packet p = Dequeue(port.Get(), kWaitMs * 3);
            if (p.pOv == nullptr) return;
            packets.push_back(p);
        }
    });
    std::string got;
    const bool bRead = RecvExactly(peer.Get(), static_cast<size_t>(nTaken) * kPiece, &got);
    worker.join();
    ASSERT_TRUE(bRead);
    ASSERT_EQ(packets.size(), static_cast<size_t>(nTaken));
    for (int i = 0; i < nTaken; ++i) {
        const size_t k = static_cast<size_t>(i);
        EXPECT_TRUE(got.compare(k * kPiece, kPiece, pieces[k]) == 0) << "send " << i;
        EXPECT_TRUE(packets[k].bOk && packets[k].pOv == &ovs[k]) << "completion " << i;
    }
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 20)) << "a refused send completed";

    // Drained: the socket takes sends again.
    ASSERT_EQ(post(kMaxSends), 0);
    ASSERT_TRUE(RecvExactly(peer.Get(), kPiece, &got));
    EXPECT_TRUE(got == pieces[kMaxSends]);
    Packet last = Dequeue(port.Get());
    EXPECT_TRUE(last.bOk && last.pOv == &ovs[kMaxSends]) << last.dwError;
}

// A socket the host made itself with socket(), connected with the blocking
// connect and only then handed over, works with the port like one of
// WSASocket's (the library adopts such sockets).
TEST_F(NetTcp, HostSocketFromSocketWorksWithThePort) {
    Sock hostListener = NewListener();
    ASSERT_TRUE(hostListener.Valid());
    Sock hostSock(static_cast<SOCKET>(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    ASSERT_TRUE(hostSock.Valid());
    ASSERT_TRUE(ConnectTo(hostSock.Get(), SockName(hostListener.Get())));
    Sock other(accept(hostListener.Get(), nullptr, nullptr));
    ASSERT_TRUE(other.Valid());
    ASSERT_TRUE(port.Associate(hostSock.Get(), kConnKey));

    IoOp op;
    PostPendingRecv(hostSock.Get(), &op);
    ASSERT_TRUE(SendAll(other.Get(), "adopted"));
    Packet p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << p.dwError;
    EXPECT_EQ(p.pOv, &op.ov);
    EXPECT_EQ(p.key, kConnKey);
    EXPECT_EQ(std::string(op.data, p.dwBytes), "adopted");

    // Blocking calls on it still block (the system's mode is not the
    // caller's): with nothing to read, a receive waits out its time-out.
    const DWORD dwTimeout = 100;
    ASSERT_EQ(setsockopt(hostSock.Get(), SOL_SOCKET, SO_RCVTIMEO,
                         reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout)),
              0);
    char buf[8];
    EXPECT_EQ(recv(hostSock.Get(), buf, static_cast<int>(sizeof(buf)), 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
}

// ---------------------------------------------------------------- blocking calls

// Another thread closes a socket while a thread blocks in a receive on it:
// the receive fails. A later socket that gets the same number is a socket of
// its own: closed with a receive outstanding, that receive fails as any
// aborted one (a close that thought a thread still blocked there shut the
// connection first, which completed the receive as the peer's end).
TEST_F(NetTcp, CloseUnderABlockedReceiveLeavesNothingToTheNextSocket) {
    Sock listenSock = NewListener();
    ASSERT_TRUE(listenSock.Valid());
    const sockaddr_in addr = SockName(listenSock.Get());
    Sock blocked = NewTcp();
    ASSERT_TRUE(ConnectTo(blocked.Get(), addr));
    Sock blockedPeer(accept(listenSock.Get(), nullptr, nullptr));
    ASSERT_TRUE(blockedPeer.Valid());
    const SOCKET sOld = blocked.Get();
    std::atomic<bool> bInRecv{false};
    std::atomic<int> nRecv{1};
    std::thread reader([&] {
        char by;
        bInRecv = true;
        nRecv = recv(sOld, &by, 1, 0);
    });
    while (!bInRecv.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the wait
    blocked.Close();
    reader.join();
    EXPECT_EQ(nRecv.load(), SOCKET_ERROR);

    // New sockets until one has the old number (the system gives out the
    // lowest free one); kept open meanwhile.
    std::vector<Sock> tries;
    for (int i = 0; i < 64; ++i) {
        tries.push_back(NewTcp());
        if (tries.back().Get() == sOld) break;
    }
    Sock& fresh = tries.back();
    ASSERT_TRUE(fresh.Valid());
    ASSERT_TRUE(ConnectTo(fresh.Get(), addr));
    Sock freshPeer(accept(listenSock.Get(), nullptr, nullptr));
    ASSERT_TRUE(freshPeer.Valid());
    ASSERT_TRUE(port.Associate(fresh.Get(), kConnKey));
    IoOp op;
    PostPendingRecv(fresh.Get(), &op);
    fresh.Close();
    Packet p = Dequeue(port.Get());
    ASSERT_EQ(p.pOv, &op.ov);
    EXPECT_FALSE(p.bOk) << "the outstanding receive completed with " << p.dwBytes << " bytes";
    EXPECT_TRUE(PortStaysQuiet(port.Get()));
}

TEST_F(NetTcp, ConnectToAPortNobodyListensOnIsRefused) {
    Sock probe = NewTcp();
    ASSERT_TRUE(BindLoopback(probe.Get()));
    const sockaddr_in closed = SockName(probe.Get());
    probe.Close();  // bound, never listening: connections are refused
    Sock s = NewTcp();
    ASSERT_EQ(connect(s.Get(), reinterpret_cast<const sockaddr*>(&closed), sizeof(closed)),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

// A new listener may take a port that only a connection in TIME_WAIT still
// holds, but not one that another socket listens on.
TEST_F(NetTcp, ListenerBindsOverTimeWaitButNotOverAListener) {
    Sock first = NewListener();
    ASSERT_TRUE(first.Valid());
    const sockaddr_in addr = SockName(first.Get());
    {
        Sock client = NewTcp();
        ASSERT_TRUE(ConnectTo(client.Get(), addr));
        Sock server(accept(first.Get(), nullptr, nullptr));
        ASSERT_TRUE(server.Valid());
        first.Close();
        // The server end closes first, so it is the one left in TIME_WAIT,
        // on the listener's port; the client sees the end, then closes too.
        server.Close();
        char by;
        const DWORD dwTimeout = kWaitMs;
        setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout),
                   sizeof(dwTimeout));
        ASSERT_EQ(recv(client.Get(), &by, 1, 0), 0);
    }
    Sock second = NewTcp();
    ASSERT_EQ(bind(second.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0)
        << WSAGetLastError();
    ASSERT_EQ(listen(second.Get(), 16), 0);

    Sock third = NewTcp();
    EXPECT_EQ(bind(third.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

// A blocking receive honours SO_RCVTIMEO (DWORD milliseconds) and the
// nonblocking mode of FIONBIO; the options read back as set.
TEST_F(NetTcp, BlockingReceiveHonoursTimeoutAndNonBlockingMode) {
    TcpPair pair = NewTcpPair();
    ASSERT_TRUE(pair.client.Valid());
    ASSERT_TRUE(pair.server.Valid());
    const SOCKET s = pair.client.Get();
    char buf[16];

    const DWORD dwTimeout = 100;
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout),
                         sizeof(dwTimeout)),
              0);
    DWORD dwRead = 0;
    int nLen = sizeof(dwRead);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&dwRead), &nLen), 0);
    EXPECT_EQ(dwRead, dwTimeout);
    EXPECT_EQ(nLen, static_cast<int>(sizeof(DWORD)));
    EXPECT_EQ(recv(s, buf, static_cast<int>(sizeof(buf)), 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);

    ULONG ulOn = 1;
    ASSERT_EQ(ioctlsocket(s, FIONBIO_WIN, &ulOn), 0);
    EXPECT_EQ(recv(s, buf, static_cast<int>(sizeof(buf)), 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ulOn = 0;
    ASSERT_EQ(ioctlsocket(s, FIONBIO_WIN, &ulOn), 0);
    ASSERT_TRUE(SendAll(pair.server.Get(), "ok"));
    std::string got;
    ASSERT_TRUE(RecvExactly(s, 2, &got));
    EXPECT_EQ(got, "ok");

    LINGER lingerSet = {1, 7};
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerSet),
                         sizeof(lingerSet)),
              0);
    LINGER lingerGot = {0, 0};
    nLen = sizeof(lingerGot);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lingerGot), &nLen), 0);
    EXPECT_EQ(nLen, static_cast<int>(sizeof(LINGER)));
    EXPECT_EQ(lingerGot.l_onoff, 1);
    EXPECT_EQ(lingerGot.l_linger, 7);
}

// ---------------------------------------------------------------- IPv6

// What one AcceptEx on an IPv6 listener gives: the accepted socket's names
// (28 bytes each, as getpeername and getsockname report them after
// SO_UPDATE_ACCEPT_CONTEXT) and data both ways. The client is any socket
// the test connects with the blocking connect.
struct Accepted6 {
    Sock sock;
    Name6 peer;
    Name6 local;
};

class NetTcp6 : public NetTcp {
  protected:
    void SetUp() override {
        NetTcp::SetUp();
        SKIP_WITHOUT_IPV6_LOOPBACK();
    }

    void OpenListener6(bool bDualStack) {
        listener = NewListener6(bDualStack);
        ASSERT_TRUE(listener.Valid()) << WSAGetLastError();
        ASSERT_TRUE(port.Associate(listener.Get(), kListenKey));
        pfnAcceptEx = GetAcceptEx(listener.Get());
        ASSERT_NE(pfnAcceptEx, nullptr);
    }

    // Posts an AcceptEx with address blocks sized for IPv6 (into an IPv6
    // socket, or bIpv4Socket an IPv4 one), lets connect() make the client's
    // connection, and takes the accept's packet.
    template <typename Connect>
    void AcceptOne(Connect connect, Accepted6* pOut, bool bIpv4Socket = false) {
        pOut->sock = bIpv4Socket ? NewTcp() : NewTcp6();
        ASSERT_TRUE(pOut->sock.Valid());
        IoOp op;
        DWORD dwBytes = 0;
        const DWORD dwBlock = sizeof(sockaddr_in6) + 16;
        if (!pfnAcceptEx(listener.Get(), pOut->sock.Get(), op.data, 0, dwBlock, dwBlock, &dwBytes,
                         &op.ov)) {
            ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        }
        connect();
        Packet p = Dequeue(port.Get());
        ASSERT_TRUE(p.bOk) << p.dwError;
        ASSERT_EQ(p.pOv, &op.ov);
        EXPECT_EQ(p.key, kListenKey);
        SOCKET hListen = listener.Get();
        ASSERT_EQ(setsockopt(pOut->sock.Get(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                             reinterpret_cast<const char*>(&hListen), sizeof(hListen)),
                  0);
        pOut->peer = PeerName6(pOut->sock.Get());
        pOut->local = SockName6(pOut->sock.Get());
    }

    static void ExpectDataBothWays(SOCKET a, SOCKET b) {
        std::string got;
        ASSERT_TRUE(SendAll(a, "over v6"));
        ASSERT_TRUE(RecvExactly(b, 7, &got));
        EXPECT_EQ(got, "over v6");
        ASSERT_TRUE(SendAll(b, "back"));
        ASSERT_TRUE(RecvExactly(a, 4, &got));
        EXPECT_EQ(got, "back");
    }
};

// An IPv6 socket starts IPv6-only, as on Windows; the option reads back as set.
TEST_F(NetTcp6, V6OnlyIsOnByDefaultAndReadsBackAsSet) {
    for (bool bStream : {true, false}) {
        SCOPED_TRACE(bStream ? "TCP" : "UDP");
        Sock s = bStream ? NewTcp6() : NewUdp6();
        ASSERT_TRUE(s.Valid());
        for (int nWant : {-1, 0, 1}) {
            if (nWant >= 0) {
                ASSERT_TRUE(SetV6Only(s.Get(), nWant != 0)) << WSAGetLastError();
            }
            // Wine writes one byte of it (and says 1): the rest stays 0.
            int nOn = 0;
            int nLen = sizeof(nOn);
            ASSERT_EQ(getsockopt(s.Get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&nOn),
                                 &nLen),
                      0)
                << WSAGetLastError();
            EXPECT_EQ(nOn, nWant < 0 ? 1 : nWant);
        }
    }
}

// AcceptEx over ::1: the pre-created socket is the connection, and its names
// are the client's and the listener's, 28 bytes each; a buffer sized for
// IPv4 is too short for them. A pre-created IPv4 socket takes the
// connection as well and is then the listener's family (so Wine does too).
TEST_F(NetTcp6, AcceptExOverLoopbackGivesTheIpv6Names) {
    OpenListener6(false);
    const Name6 listenName = SockName6(listener.Get());
    ASSERT_EQ(listenName.nLen, static_cast<int>(sizeof(sockaddr_in6)));
    for (bool bIpv4Socket : {false, true}) {
        SCOPED_TRACE(bIpv4Socket ? "into an IPv4 socket" : "into an IPv6 socket");
        Sock client = NewTcp6();
        ASSERT_TRUE(client.Valid());
        Accepted6 acc;
        AcceptOne(
            [&] { ASSERT_TRUE(ConnectTo6(client.Get(), listenName.addr)) << WSAGetLastError(); },
            &acc, bIpv4Socket);
        ASSERT_TRUE(acc.sock.Valid());
        const Name6 clientName = SockName6(client.Get());
        EXPECT_EQ(acc.peer.nLen, static_cast<int>(sizeof(sockaddr_in6)));
        EXPECT_EQ(acc.local.nLen, static_cast<int>(sizeof(sockaddr_in6)));
        EXPECT_TRUE(SameAddr6(acc.peer.addr, clientName.addr)) << AddrText6(acc.peer.addr);
        EXPECT_TRUE(SameAddr6(acc.local.addr, listenName.addr)) << AddrText6(acc.local.addr);
        EXPECT_TRUE(SameAddr6(PeerName6(client.Get()).addr, listenName.addr));

        sockaddr_in small;
        int nLen = sizeof(small);
        EXPECT_EQ(getpeername(acc.sock.Get(), reinterpret_cast<sockaddr*>(&small), &nLen),
                  SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
        ExpectDataBothWays(client.Get(), acc.sock.Get());
        EXPECT_TRUE(PortStaysQuiet(port.Get(), 20));
    }
}

// A dual-stack listener ([::], IPV6_V6ONLY 0) takes an IPv4 client from
// 127.0.0.1 and names both ends by their IPv4-mapped addresses.
TEST_F(NetTcp6, DualStackListenerNamesAnIpv4ClientByItsMappedAddress) {
    OpenListener6(true);
    const Name6 listenName = SockName6(listener.Get());
    Sock client = NewTcp();
    ASSERT_TRUE(client.Valid());
    Accepted6 acc;
    AcceptOne(
        [&] {
            ASSERT_TRUE(ConnectTo(client.Get(), Loopback(ntohs(listenName.addr.sin6_port))))
                << WSAGetLastError();
        },
        &acc);
    ASSERT_TRUE(acc.sock.Valid());
    EXPECT_EQ(acc.peer.nLen, static_cast<int>(sizeof(sockaddr_in6)));
    EXPECT_TRUE(SameAddr6(acc.peer.addr, Mapped6(SockName(client.Get()))))
        << AddrText6(acc.peer.addr);
    EXPECT_TRUE(SameAddr6(acc.local.addr, Mapped6(Loopback(ntohs(listenName.addr.sin6_port)))))
        << AddrText6(acc.local.addr);
    ExpectDataBothWays(client.Get(), acc.sock.Get());
    // The end of the stream reaches the IPv4 client.
    ASSERT_EQ(shutdown(acc.sock.Get(), SD_SEND), 0) << WSAGetLastError();
    char by;
    EXPECT_EQ(recv(client.Get(), &by, 1, 0), 0);
}

// An IPv6 listener refuses AcceptEx address blocks sized for IPv4 names:
// each block is the address and 16 bytes more.
TEST_F(NetTcp6, AcceptExBlocksTooShortForIpv6AreRefused) {
    if (IsWine()) {
        GTEST_SKIP() << "Wine takes any block its own record of the address fits (32 bytes)";
    }
    OpenListener6(false);
    Sock acceptSock = NewTcp6();
    ASSERT_TRUE(acceptSock.Valid());
    IoOp op;
    DWORD dwBytes = 0;
    const DWORD dwBlock4 = sizeof(sockaddr_in) + 16;
    EXPECT_FALSE(pfnAcceptEx(listener.Get(), acceptSock.Get(), op.data, 0, dwBlock4, dwBlock4,
                             &dwBytes, &op.ov));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_TRUE(PortStaysQuiet(port.Get(), 50)) << "a refusal owes no packet";
}

// Names of the wrong length or family, for each family's socket: WSAEFAULT
// for a name shorter than the socket's family's, WSAEAFNOSUPPORT for one of
// the other family, as Windows documents them. Wine refuses them all but
// with numbers of its own (WSAEINVAL for an IPv4 name on an IPv6 socket,
// WSAEOPNOTSUPP for the reverse) and takes a 27-byte IPv6 name in connect
// as the old form without the scope (then WSAEADDRNOTAVAIL for port 0), so
// there only the refusal is checked. An IPv4 socket's name fits a buffer
// sized for IPv6 and is reported at its own length.
TEST_F(NetTcp6, NamesOfTheWrongLengthOrFamilyAreRefused) {
    Sock s6 = NewTcp6();
    Sock s4 = NewTcp();
    ASSERT_TRUE(s6.Valid());
    ASSERT_TRUE(s4.Valid());
    sockaddr_in6 v6 = Loopback6(0);
    // An IPv4 name in a buffer as long as an IPv6 one.
    sockaddr_in6 v4In28;
    std::memset(&v4In28, 0, sizeof(v4In28));
    const sockaddr_in v4 = Loopback(0);
    std::memcpy(&v4In28, &v4, sizeof(v4));
    struct Case {
        const char* pszWhat;
        SOCKET s;
        const void* pName;
        int nLen;
        int nError;
    };
    const Case cases[] = {
        {"IPv6 socket, IPv6 name one byte short", s6.Get(), &v6, sizeof(v6) - 1, WSAEFAULT},
        {"IPv6 socket, IPv4 name", s6.Get(), &v4, sizeof(v4), WSAEFAULT},
        {"IPv6 socket, IPv4 name in 28 bytes", s6.Get(), &v4In28, sizeof(v4In28), WSAEAFNOSUPPORT},
        {"IPv4 socket, IPv6 name", s4.Get(), &v6, sizeof(v6), WSAEAFNOSUPPORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        const sockaddr* pName = static_cast<const sockaddr*>(c.pName);
        EXPECT_EQ(bind(c.s, pName, c.nLen), SOCKET_ERROR);
        if (!IsWine()) {
            EXPECT_EQ(WSAGetLastError(), c.nError);
        }
        EXPECT_EQ(connect(c.s, pName, c.nLen), SOCKET_ERROR);
        if (!IsWine()) {
            EXPECT_EQ(WSAGetLastError(), c.nError);
        }
    }

    ASSERT_TRUE(BindLoopback(s4.Get()));
    const Name6 name4 = SockName6(s4.Get());
    EXPECT_EQ(name4.nLen, static_cast<int>(sizeof(sockaddr_in)));
    sockaddr_in got4;
    std::memcpy(&got4, &name4.addr, sizeof(got4));
    EXPECT_TRUE(SameAddr(got4, SockName(s4.Get()))) << AddrText(got4);

    ASSERT_TRUE(Bind6(s6.Get(), Loopback6(0))) << WSAGetLastError();
    sockaddr_in small;
    int nLen = sizeof(small);
    EXPECT_EQ(getsockname(s6.Get(), reinterpret_cast<sockaddr*>(&small), &nLen), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    const Name6 name6 = SockName6(s6.Get());
    EXPECT_EQ(name6.nLen, static_cast<int>(sizeof(sockaddr_in6)));
    EXPECT_TRUE(SameAddr6(name6.addr, Loopback6(ntohs(name6.addr.sin6_port))))
        << AddrText6(name6.addr);
    EXPECT_NE(name6.addr.sin6_port, 0);
}

// A connected IPv6 socket the host made with socket() is adopted with the
// port as the library adopts one: its type, its peer in 28 bytes, and data
// through the port. The options the library sets work on it and read back.
TEST_F(NetTcp6, HostIpv6SocketFromSocketWorksWithThePort) {
    Sock hostListener = NewListener6();
    ASSERT_TRUE(hostListener.Valid());
    Sock hostSock(static_cast<SOCKET>(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP)));
    ASSERT_TRUE(hostSock.Valid());
    const Name6 listenName = SockName6(hostListener.Get());
    ASSERT_TRUE(ConnectTo6(hostSock.Get(), listenName.addr)) << WSAGetLastError();
    Sock other(accept(hostListener.Get(), nullptr, nullptr));
    ASSERT_TRUE(other.Valid());

    int nType = 0;
    int nLen = sizeof(nType);
    ASSERT_EQ(
        getsockopt(hostSock.Get(), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&nType), &nLen), 0);
    EXPECT_EQ(nType, SOCK_STREAM);
    const Name6 peerName = PeerName6(hostSock.Get());
    EXPECT_EQ(peerName.nLen, static_cast<int>(sizeof(sockaddr_in6)));
    EXPECT_TRUE(SameAddr6(peerName.addr, listenName.addr)) << AddrText6(peerName.addr);
    ASSERT_TRUE(port.Associate(hostSock.Get(), kConnKey));
    const int nOn = 1;
    EXPECT_EQ(setsockopt(hostSock.Get(), IPPROTO_TCP, TCP_NODELAY,
                         reinterpret_cast<const char*>(&nOn), sizeof(nOn)),
              0);
    const LINGER lin = {1, 3};
    EXPECT_EQ(setsockopt(hostSock.Get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lin),
                         sizeof(lin)),
              0);
    LINGER linGot = {0, 0};
    nLen = sizeof(linGot);
    ASSERT_EQ(
        getsockopt(hostSock.Get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&linGot), &nLen),
        0);
    EXPECT_EQ(linGot.l_onoff, 1);
    EXPECT_EQ(linGot.l_linger, 3);

    IoOp op;
    PostPendingRecv(hostSock.Get(), &op);
    ASSERT_TRUE(SendAll(other.Get(), "adopted"));
    Packet p = Dequeue(port.Get());
    ASSERT_TRUE(p.bOk) << p.dwError;
    EXPECT_EQ(p.pOv, &op.ov);
    EXPECT_EQ(std::string(op.data, p.dwBytes), "adopted");
}

}  // namespace
