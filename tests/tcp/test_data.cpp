// SPDX-License-Identifier: MIT
// Data on TCP connections: what a peer sends reaches the host in order in
// pieces of at most 1472 bytes; what the host sends is cut into 1472-byte
// pieces, one send-complete callback each, byte-exact at the peer; the send
// refusals; a send that completes short; a receive that cannot be posted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/host_fixture.h"

using namespace tvtest;

namespace {

class TcpData : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        uint16_t wPort = 0;
        ASSERT_NE(OpenListener(&wPort), nullptr);
        ASSERT_TRUE(AcceptVia(wPort, &acc));
        conn = acc.pSockCtxt;
        serial = StateOf(conn).lUseSerial;
    }

    // A send buffer as PostSend leaves it when the send is outstanding, with
    // the connection's counts raised as the post raises them.
    NetIoBuf* FabricatedSend(const std::string& data) {
        NetIoBuf* pBuf = NetServiceTestAccess::BufPool(Svc())->Alloc();
        if (pBuf == nullptr) return nullptr;
        pBuf->Reset();
        std::memcpy(pBuf->byData, data.data(), data.size());
        pBuf->wsaBuf.len = static_cast<ULONG>(data.size());
        pBuf->nOperator = SEND_POSTED;
        pBuf->pSockCtxt = conn;
        pBuf->lCtxtSerial = serial;
        ContextLife::Hold(conn);
        InterlockedIncrement(&conn->lSendCount);
        InterlockedExchangeAdd(&conn->lSendBytes, static_cast<LONG>(data.size()));
        return pBuf;
    }

    Accepted acc;
    SockCtxt* conn = nullptr;
    LONG serial = 0;
};

}  // namespace

TEST_F(TcpData, PeerDataArrivesInOrderInPiecesOfAtMost1472) {
    for (size_t nSize : {size_t(5000), size_t(200000)}) {
        SCOPED_TRACE(nSize);
        rec.Clear();
        const std::string data = Pattern(nSize, static_cast<uint32_t>(nSize));
        ASSERT_TRUE(SendAll(acc.peer.Get(), data));
        ASSERT_TRUE(rec.WaitBytesFor(conn, data.size()));
        Events e = rec.Snapshot();
        EXPECT_TRUE(e.BytesFor(conn) == data) << "bytes differ or are out of order";
        EXPECT_GE(e.recvs.size(), (nSize + TALVORN_IO_SIZE - 1) / TALVORN_IO_SIZE);
        for (const RecvEvent& r : e.recvs) {
            EXPECT_LE(r.data.size(), static_cast<size_t>(TALVORN_IO_SIZE));
            EXPECT_EQ(r.dwSockParam, acc.dwParam);
        }
        EXPECT_EQ(e.nRecvOverlap, 0);
    }
}

// Each row is one IOCP_SendTcpData; a one-byte marker follows it, so that
// the peer's bytes show the message and nothing else, and the empty message
// shows no send of its own.
TEST_F(TcpData, PieceCuttingTable) {
    struct Row {
        const char* pszName;
        int nFirst;  // -1: no first descriptor at all
        int nSecond;
        int nPieces;
    } rows[] = {
        {"both empty", 0, 0, 0},
        {"1472", 1472, 0, 1},
        {"1473", 1473, 0, 2},
        {"1000+1000", 1000, 1000, 2},
        {"3000+100", 3000, 100, 3},
        {"first empty", 0, 2000, 2},
        {"second alone 1472", 0, 1472, 1},
        {"first descriptor null", -1, 1500, 2},
        {"2944 exactly", 2944, 0, 2},
    };
    uint32_t nSeed = 100;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszName);
        const std::string first = r.nFirst > 0 ? Pattern(r.nFirst, ++nSeed) : "";
        const std::string second = Pattern(r.nSecond, ++nSeed);
        WSABUF a;
        a.len = static_cast<ULONG>(first.size());
        // An empty part's pointer must not be read: give it none.
        a.buf = first.empty() ? nullptr : const_cast<char*>(first.data());
        WSABUF b;
        b.len = static_cast<ULONG>(second.size());
        b.buf = second.empty() ? nullptr : const_cast<char*>(second.data());
        const int nBefore = rec.Snapshot().SendsFor(conn);

        ASSERT_EQ(IOCP_SendTcpData(conn, r.nFirst < 0 ? nullptr : &a, &b), 0);
        ASSERT_TRUE(rec.WaitSendsFor(conn, nBefore + r.nPieces));
        ASSERT_EQ(SendTcp(conn, "|"), 0);
        std::string got;
        ASSERT_TRUE(RecvExactly(acc.peer.Get(), first.size() + second.size() + 1, &got));
        EXPECT_TRUE(got == first + second + "|") << "the peer's bytes differ";
        ASSERT_TRUE(WaitUntil([&] { return StateOf(conn).lIoCount == 1; }));
        Events e = rec.Snapshot();
        EXPECT_EQ(e.SendsFor(conn), nBefore + r.nPieces + 1);
        for (const SendEvent& s : e.sends) EXPECT_EQ(s.dwSockParam, acc.dwParam);
    }
}

TEST_F(TcpData, SendStatusTable) {
    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListener(&wPort);
    ASSERT_NE(pListen, nullptr);
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 0, &pUdp), 0);
    Accepted gone;
    ASSERT_TRUE(AcceptVia(wPort, &gone));
    const LONG lGone = StateOf(gone.pSockCtxt).lUseSerial;
    ASSERT_EQ(IOCP_CloseTcpConn(gone.pSockCtxt), 0);
    ASSERT_TRUE(WaitUntil([&] { return ReleasedSince(gone.pSockCtxt, lGone); }));

    struct Row {
        const char* pszName;
        SockCtxt* p;
        int nExpected;
    } rows[] = {
        {"null handle", nullptr, 9},
        {"listener", pListen, 3},
        {"UDP endpoint", pUdp, 3},
        {"released connection", gone.pSockCtxt, 3},
    };
    for (const Row& r : rows) EXPECT_EQ(SendTcp(r.p, "data"), r.nExpected) << r.pszName;
    EXPECT_EQ(StateOf(pListen).bUsing, 1);
    EXPECT_EQ(StateOf(pUdp).bUsing, 1);
    EXPECT_TRUE(rec.Snapshot().sends.empty());
}

// The total of the two parts is taken in 64 bits: parts adding up to 4 GiB
// are a message to send, not an empty one. With the buffer pool emptied the
// first piece finds no buffer, so no byte of the parts is ever read.
TEST_F(TcpData, PartsAddingUpPast4GiBAreNoEmptyMessage) {
    char byDummy = 0;
    WSABUF half = {0x80000000u, &byDummy};
    WSABUF all = {0xFFFFFFFFu, &byDummy};
    WSABUF one = {1u, &byDummy};
    {
        NetIoBufDrain drain(NetServiceTestAccess::BufPool(Svc()));
        EXPECT_EQ(IOCP_SendTcpData(conn, &half, &half), 6);
        EXPECT_EQ(IOCP_SendTcpData(conn, &all, &one), 6);
    }
    EXPECT_EQ(StateOf(conn).lIoCount, 1);
    EXPECT_EQ(SendTcp(conn, "ok"), 0);
    std::string got;
    ASSERT_TRUE(RecvExactly(acc.peer.Get(), 2, &got));
    EXPECT_EQ(got, "ok");
}

// A piece that finds no buffer stops the message there: the pieces before it
// go out and complete, the connection stays open.
TEST_F(TcpData, NoBufferForAPieceSendsTheEarlierOnes) {
    const std::string msg = Pattern(4000, 7);
    {
        NetIoBufDrain drain(NetServiceTestAccess::BufPool(Svc()));
        drain.GiveBack(2);
        {
            // No completion may give a buffer back before the third piece.
            // The locks are taken in the library's order: connection, pool.
            AutoLock connLock(&conn->csLock);
            AutoLock poolLock(PoolLock(NetServiceTestAccess::BufPool(Svc())));
            EXPECT_EQ(SendTcp(conn, msg), 6);
        }
        std::string got;
        ASSERT_TRUE(RecvExactly(acc.peer.Get(), 2 * TALVORN_IO_SIZE, &got));
        EXPECT_TRUE(got == msg.substr(0, 2 * TALVORN_IO_SIZE));
        ASSERT_TRUE(rec.WaitSendsFor(conn, 2));
    }
    EXPECT_EQ(rec.Snapshot().diss.size(), 0u);
    ASSERT_TRUE(SendAll(acc.peer.Get(), "still open"));
    ASSERT_TRUE(rec.WaitBytesFor(conn, 10));
}

// A send that completes short while nothing later is in flight sends its
// rest again: the peer gets every byte once, in order.
TEST_F(TcpData, ShortSendWithNothingLaterInFlightSendsTheRest) {
    const std::string msg = Pattern(1000, 8);
    NetIoBuf* pBuf = FabricatedSend(msg);
    ASSERT_NE(pBuf, nullptr);
    const std::string shortLine =
        WithCtxt("DoSendPosted(", conn, ") dwIoSize < pNetIoBuf->wsaBuf.len");
    const int nLines = CountInLog(shortLine);
    // As if the system had taken the first 400 bytes only.
    NetServiceTestAccess::HandleCompletion(Svc(), TRUE, 0, 400, conn, pBuf);
    std::string got;
    ASSERT_TRUE(RecvExactly(acc.peer.Get(), 600, &got));
    EXPECT_TRUE(got == msg.substr(400)) << "the rest differs";
    ASSERT_TRUE(rec.WaitSendsFor(conn, 2));  // the short one, then the rest
    ASSERT_TRUE(WaitUntil([&] { return StateOf(conn).lIoCount == 1; }));
    EXPECT_EQ(StateOf(conn).lSendCount, 0);
    EXPECT_EQ(LoadAcquire(conn->lSendBytes), 0) << "the rest was counted once, then taken off";
    EXPECT_EQ(CountInLog(shortLine), nLines + 1);
    EXPECT_TRUE(rec.Snapshot().diss.empty());

    // The stream goes on behind it.
    ASSERT_EQ(SendTcp(conn, "next"), 0);
    ASSERT_TRUE(RecvExactly(acc.peer.Get(), 4, &got));
    EXPECT_EQ(got, "next");
}

// A send that completes short while a later piece is in flight cannot have
// its rest sent in order: the connection is closed instead of handing the
// peer a stream with a hole.
TEST_F(TcpData, ShortSendWithALaterPieceInFlightClosesTheConnection) {
    const ServiceCounts before = Counts();
    NetIoBuf* pShort = FabricatedSend(Pattern(1000, 9));
    NetIoBuf* pLater = FabricatedSend(Pattern(1000, 10));
    ASSERT_NE(pShort, nullptr);
    ASSERT_NE(pLater, nullptr);
    NetServiceTestAccess::HandleCompletion(Svc(), TRUE, 0, 400, conn, pShort);
    EXPECT_EQ(rec.Snapshot().DisFor(conn), 1);
    std::string extra;
    EXPECT_NE(WaitPeerEnd(acc.peer.Get(), kWaitMs, &extra), PeerEnd::kStillOpen);
    EXPECT_TRUE(extra.empty()) << extra.size() << " bytes reached the peer";
    // The later piece then fails, as closing the socket makes it fail.
    NetServiceTestAccess::HandleCompletion(Svc(), FALSE, ERROR_OPERATION_ABORTED, 0, conn, pLater);
    ASSERT_TRUE(WaitUntil([&] { return ReleasedSince(conn, serial); }));
    EXPECT_EQ(rec.Snapshot().DisFor(conn), 1);
    ServiceCounts after = CountsOnceFreeAre(before.nCtxtFree + 1, before.nBufFree + 1);
    EXPECT_EQ(after.nCtxtFree, before.nCtxtFree + 1);
    EXPECT_EQ(after.nBufFree, before.nBufFree + 1) << "the receive's buffer is back too";
}

// The bytes a connection has posted and not yet sent: what a peer that reads
// nothing has not taken stays counted, each piece's completion takes its
// bytes off, and once the peer has read everything the count is 0 again.
// Only a connection in use has such a count.
TEST_F(TcpData, SendBytesCountWhatThePeerHasNotTaken) {
    DWORD dwBytes = 1;
    ASSERT_EQ(IOCP_GetConnSendBytes(conn, &dwBytes), 0);
    EXPECT_EQ(dwBytes, 0u);
    // Small buffers on the way, so that little of the message can leave.
    const int nSmall = 4096;
    setsockopt(conn->hSocket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&nSmall),
               sizeof(nSmall));
    setsockopt(acc.peer.Get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nSmall),
               sizeof(nSmall));
    const std::string msg = Pattern(64 * TALVORN_IO_SIZE + 100, 41);
    const int kMsgs = 16;
    const int kPiecesPerMsg = 65;
    const DWORD dwTotal = static_cast<DWORD>(kMsgs * msg.size());
    for (int i = 0; i < kMsgs; ++i) ASSERT_EQ(SendTcp(conn, msg), 0) << "message " << i;

    // Every completed piece took exactly its own bytes off: the count and
    // the send-complete callbacks agree once the peer's window is full.
    int nDone = 0;
    EXPECT_TRUE(WaitUntil([&] {
        const int nBefore = rec.Snapshot().SendsFor(conn);
        if (IOCP_GetConnSendBytes(conn, &dwBytes) != 0) return false;
        nDone = rec.Snapshot().SendsFor(conn);
        if (nBefore != nDone) return false;
        const int nFullMsgs = nDone / kPiecesPerMsg;
        const int nInMsg = nDone % kPiecesPerMsg;
        const DWORD dwLeft = dwTotal - static_cast<DWORD>(nFullMsgs * msg.size()) -
                             static_cast<DWORD>(nInMsg * TALVORN_IO_SIZE);
        return dwBytes == dwLeft;
    })) << dwBytes
        << " bytes counted after " << nDone << " pieces";
    EXPECT_GT(dwBytes, dwTotal / 2) << "the peer read nothing, yet most of it left";

    // Room again on the way (a window of a few KiB meets the delayed ACK at
    // every turn), then the peer reads it all.
    const int nLarge = 1 << 20;
    setsockopt(conn->hSocket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&nLarge),
               sizeof(nLarge));
    setsockopt(acc.peer.Get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nLarge),
               sizeof(nLarge));
    std::string got;
    ASSERT_TRUE(RecvExactly(acc.peer.Get(), dwTotal, &got));
    ASSERT_TRUE(rec.WaitSendsFor(conn, kMsgs * kPiecesPerMsg));
    EXPECT_TRUE(WaitUntil([&] {
        return IOCP_GetConnSendBytes(conn, &dwBytes) == 0 && dwBytes == 0;
    })) << dwBytes;

    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListener(&wPort);
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 7, &pUdp), 0);
    struct Row {
        const char* pszWhat;
        SockCtxt* p;
        DWORD* pdwOut;
    } rows[] = {
        {"null handle", nullptr, &dwBytes},
        {"no out pointer", conn, nullptr},
        {"listener", pListen, &dwBytes},
        {"UDP endpoint", pUdp, &dwBytes},
    };
    for (const Row& r : rows) {
        dwBytes = 0xABCDu;
        EXPECT_EQ(IOCP_GetConnSendBytes(r.p, r.pdwOut), 3) << r.pszWhat;
        EXPECT_EQ(dwBytes, 0xABCDu) << r.pszWhat << ": the out value was written";
    }
    ASSERT_EQ(IOCP_CloseTcpConn(conn), 0);
    ASSERT_TRUE(WaitUntil([&] { return ReleasedSince(conn, serial); }) || SweepAllConns(Svc()));
    ASSERT_TRUE(ReleasedSince(conn, serial));
    EXPECT_EQ(IOCP_GetConnSendBytes(conn, &dwBytes), 3) << "released";
}

// A receive that cannot get a buffer leaves the count as it was and closes
// the connection; the outstanding receive's failure then releases it.
TEST_F(TcpData, ReceiveWithNoBufferClosesTheConnection) {
    const ServiceCounts before = Counts();
    {
        NetIoBufDrain drain(NetServiceTestAccess::BufPool(Svc()));
        EXPECT_EQ(Svc()->Connections().PostTcpRecv(conn), 1);
        Events e = rec.Snapshot();
        ASSERT_EQ(e.DisFor(conn), 1);
        EXPECT_EQ(e.diss[0].dwThread, GetCurrentThreadId()) << "raised inside the call";
        EXPECT_EQ(StateOf(conn).hSocket, INVALID_SOCKET);
    }
    EXPECT_NE(WaitPeerEnd(acc.peer.Get()), PeerEnd::kStillOpen);
    ASSERT_TRUE(WaitUntil([&] { return ReleasedSince(conn, serial); }));
    ServiceCounts after = CountsOnceFreeAre(before.nCtxtFree + 1, before.nBufFree + 1);
    EXPECT_EQ(after.nCtxtFree, before.nCtxtFree + 1);
    EXPECT_EQ(after.nBufFree, before.nBufFree + 1);
    EXPECT_EQ(rec.Snapshot().DisFor(conn), 1);
}

// Host threads sending on one connection at once: the pieces of each call
// go out contiguously, so every message reaches the peer whole.
TEST_F(TcpData, ConcurrentSendersKeepEveryMessageWhole) {
    const int nThreads = 4;
    const int nMessages = 40;
    auto message = [](int t, int m) {
        const size_t nBody = 1 + static_cast<size_t>((t * 7919 + m * 104729) % 5000);
        std::string head(8, '\0');
        head[0] = static_cast<char>(t);
        head[1] = static_cast<char>(m);
        const uint32_t nLen = static_cast<uint32_t>(nBody);
        std::memcpy(&head[4], &nLen, 4);
        return std::make_pair(head, Pattern(nBody, static_cast<uint32_t>(t * 1000 + m)));
    };
    size_t nTotal = 0;
    for (int t = 0; t < nThreads; ++t) {
        for (int m = 0; m < nMessages; ++m) {
            auto msg = message(t, m);
            nTotal += msg.first.size() + msg.second.size();
        }
    }
    std::vector<std::thread> senders;
    std::atomic<int> nFailed{0};
    for (int t = 0; t < nThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int m = 0; m < nMessages; ++m) {
                auto msg = message(t, m);
                if (SendTcp(conn, msg.first, msg.second) != 0) ++nFailed;
            }
        });
    }
    std::string got;
    const bool bAll = RecvExactly(acc.peer.Get(), nTotal, &got);
    for (std::thread& t : senders) t.join();
    ASSERT_EQ(nFailed.load(), 0);
    ASSERT_TRUE(bAll) << got.size() << " of " << nTotal;

    int nNext[nThreads] = {};
    size_t pos = 0;
    while (pos + 8 <= got.size()) {
        const int t = static_cast<unsigned char>(got[pos]);
        const int m = static_cast<unsigned char>(got[pos + 1]);
        ASSERT_LT(t, nThreads) << "at " << pos;
        ASSERT_EQ(m, nNext[t]) << "thread " << t << " out of order at " << pos;
        auto msg = message(t, m);
        ASSERT_EQ(got.compare(pos, msg.first.size() + msg.second.size(), msg.first + msg.second), 0)
            << "message " << t << "/" << m << " broken at " << pos;
        pos += msg.first.size() + msg.second.size();
        ++nNext[t];
    }
    EXPECT_EQ(pos, got.size());
    for (int t = 0; t < nThreads; ++t) EXPECT_EQ(nNext[t], nMessages);
}

// Messages sent one after another while pieces of earlier ones still wait
// for room, and the peer takes 1 KiB at a time: every piece goes out behind
// the ones before it, whatever room the system has when it is posted, and
// each gets its send-complete callback. Small buffers on both ends keep
// pieces waiting; the pauses let the peer make room between the sends.
TEST_F(TcpData, MessagesSentWhilePiecesWaitKeepTheirOrder) {
    const int kTinyBuf = 4096;
    Sock server = TcpSocket();
    ASSERT_TRUE(server.Valid());
    ASSERT_EQ(setsockopt(server.Get(), SOL_SOCKET, SO_RCVBUF,
                         reinterpret_cast<const char*>(&kTinyBuf), sizeof(kTinyBuf)),
              0);
    sockaddr_in addr = Loopback(0);
    ASSERT_EQ(bind(server.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(server.Get(), 4), 0);
    SockCtxt* p = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConn("127.0.0.1", PortOf(server.Get()), 0x0BDEu, &p), 0);
    Sock peer = AcceptOne(server.Get());
    ASSERT_TRUE(peer.Valid());
    ASSERT_EQ(setsockopt(StateOf(p).hSocket, SOL_SOCKET, SO_SNDBUF,
                         reinterpret_cast<const char*>(&kTinyBuf), sizeof(kTinyBuf)),
              0);

    const int kMessages = 300;
    std::vector<std::string> msgs;
    std::string all;
    int nPieces = 0;
    for (int i = 0; i < kMessages; ++i) {
        msgs.push_back(Pattern(1000 + static_cast<size_t>(i) * 7919 % 3500, 900 + i));
        all += msgs.back();
        nPieces += static_cast<int>((msgs.back().size() + TALVORN_IO_SIZE - 1) / TALVORN_IO_SIZE);
    }
    std::string got;
    std::thread reader([&] {
        SetRecvTimeout(peer.Get(), kWaitMs);
        char buf[1024];
        while (got.size() < all.size()) {
            const int n = recv(peer.Get(), buf, static_cast<int>(sizeof(buf)), 0);
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    for (int i = 0; i < kMessages; ++i) {
        const int nStatus = SendTcp(p, msgs[static_cast<size_t>(i)]);
        EXPECT_EQ(nStatus, 0) << "message " << i;
        if (nStatus != 0) break;  // the reader ends at its time-out
        if (i % 4 == 3) Sleep(1);
    }
    reader.join();
    ASSERT_EQ(got.size(), all.size()) << "the stream ended early";
    EXPECT_TRUE(got == all) << "the stream differs from the messages in sending order";
    EXPECT_TRUE(rec.WaitSendsFor(p, nPieces));
    EXPECT_EQ(rec.Snapshot().SendsFor(p), nPieces);
}
