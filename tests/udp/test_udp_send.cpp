// SPDX-License-Identifier: MIT
// Datagram sends as a host makes them: copied, or built in a buffer lent by
// the library; every refusal as one table; sends racing a close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "udp/udp_test_util.h"

namespace udptest {
namespace {

class UdpSend : public UdpTest {};

TEST_F(UdpSend, CopiedDatagramsArriveWholeWithOneCompletionEach) {
    const DWORD dwParam = 0x5E11;
    SockCtxt* pEp = Open(dwParam);
    ASSERT_NE(pEp, nullptr);
    Peer peer;
    ASSERT_TRUE(peer.sock.Valid());
    const sockaddr_in to = peer.Addr();

    const size_t sizes[] = {1, 1000, 1472};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        const std::string sent = Pattern(sizes[i], 40 + i);
        std::string host = sent;
        ASSERT_EQ(IOCP_SendUdpData(pEp, &to, host.data(), static_cast<DWORD>(host.size())), 0);
        // The bytes were copied: the host's memory is its own again.
        std::fill(host.begin(), host.end(), 'X');
        std::string got;
        sockaddr_in from;
        ASSERT_TRUE(RecvDatagram(peer.sock.Get(), &got, &from));
        EXPECT_EQ(got, sent);
        EXPECT_TRUE(SameAddr(from, AddrOf(pEp))) << AddrText(from);
    }
    ASSERT_TRUE(rec.WaitSendsFor(pEp, static_cast<int>(std::size(sizes))));
    // The count drops after each completion's handler, callback included.
    ASSERT_TRUE(WaitUntil([&] { return IoCount(pEp) == UDP_RECV_COUNT; })) << IoCount(pEp);
    const Events e = rec.Snapshot();
    EXPECT_EQ(e.sends.size(), std::size(sizes));
    for (const SendEvent& s : e.sends) {
        EXPECT_EQ(s.pSockCtxt, pEp);
        EXPECT_EQ(s.dwSockParam, dwParam);
    }
}

TEST_F(UdpSend, LentBufferComesCleanAndIsSentInPlace) {
    const DWORD dwParam = 0x1E47;
    SockCtxt* pEp = Open(dwParam);
    ASSERT_NE(pEp, nullptr);
    Peer peer;
    ASSERT_TRUE(peer.sock.Valid());
    const sockaddr_in to = peer.Addr();
    const int nFree = FreeCountOf(NetServiceTestAccess::BufPool(Svc()));

    NetSendBuf first = {};
    ASSERT_EQ(IOCP_GetNetSendBuf(&first), 0);
    ASSERT_NE(first.pNetIoBuf, nullptr);
    EXPECT_EQ(first.wBufSize, TALVORN_IO_SIZE);
    EXPECT_EQ(first.pBuf, first.pNetIoBuf->byData);
    EXPECT_EQ(FreeCountOf(NetServiceTestAccess::BufPool(Svc())), nFree - 1);
    // Left as an earlier use could leave a buffer: data, flags, lengths.
    std::memset(first.pBuf, 0xA5, first.wBufSize);
    first.pNetIoBuf->dwFlags = 0x1;
    first.pNetIoBuf->wsaBuf.len = 7;
    first.pNetIoBuf->nOperator = ACCEPT_POSTED;
    NetIoBuf* const pFirst = first.pNetIoBuf;
    EXPECT_EQ(IOCP_FreeNetSendBuf(&first), 0);
    EXPECT_EQ(FreeCountOf(NetServiceTestAccess::BufPool(Svc())), nFree);
    EXPECT_EQ(first.pNetIoBuf, nullptr);  // the descriptor lends nothing any more
    EXPECT_EQ(first.pBuf, nullptr);

    // The pool hands the same buffer out again, brought back to its reset state.
    ASSERT_EQ(NextOut(NetServiceTestAccess::BufPool(Svc())), pFirst);
    NetSendBuf lent = {};
    ASSERT_EQ(IOCP_GetNetSendBuf(&lent), 0);
    ASSERT_EQ(lent.pNetIoBuf, pFirst);
    EXPECT_EQ(lent.wBufSize, TALVORN_IO_SIZE);
    EXPECT_EQ(std::count(lent.pBuf, lent.pBuf + TALVORN_IO_SIZE, 0), TALVORN_IO_SIZE);
    EXPECT_EQ(lent.pNetIoBuf->dwFlags, 0u);
    EXPECT_EQ(lent.pNetIoBuf->wsaBuf.len, static_cast<ULONG>(TALVORN_IO_SIZE));
    EXPECT_EQ(lent.pNetIoBuf->nOperator, RECV_POSTED);
    EXPECT_EQ(lent.pNetIoBuf->hAcceptSocket, INVALID_SOCKET);

    for (size_t nLen : {size_t{TALVORN_IO_SIZE}, size_t{300}}) {
        SCOPED_TRACE(nLen);
        if (nLen != TALVORN_IO_SIZE) {
            ASSERT_EQ(IOCP_GetNetSendBuf(&lent), 0);
        }
        const std::string sent = Pattern(nLen, static_cast<uint32_t>(nLen));
        std::memcpy(lent.pBuf, sent.data(), nLen);
        ASSERT_EQ(IOCP_SendUdpDataEx(pEp, &to, &lent, static_cast<DWORD>(nLen)), 0);
        std::string got;
        ASSERT_TRUE(RecvDatagram(peer.sock.Get(), &got));
        EXPECT_EQ(got, sent);
    }
    ASSERT_TRUE(rec.WaitSendsFor(pEp, 2));
    // Each completion gave its buffer back: none stays lent.
    ASSERT_TRUE(WaitUntil([&] { return IoCount(pEp) == UDP_RECV_COUNT; })) << IoCount(pEp);
    EXPECT_EQ(FreeCountOf(NetServiceTestAccess::BufPool(Svc())), nFree);
    const Events e = rec.Snapshot();
    EXPECT_EQ(e.sends.size(), 2u);
    for (const SendEvent& s : e.sends) EXPECT_EQ(s.dwSockParam, dwParam);
}

// A host's address often lives only for its call: the source handed to the
// receive callback, or a slot the next send fills in. Sends posted at once
// from several threads do not all leave within their call (under Wine they
// are queued), and each must still reach the address it was given then.
TEST_F(UdpSend, ConcurrentSendsReachTheAddressOfTheirCallAfterTheHostReusesIt) {
    SockCtxt* pEp = Open(0x5E12);
    ASSERT_NE(pEp, nullptr);
    uint16_t wPort = 0;
    Sock peer = UdpLoopback(&wPort, true);  // its receives time out under Wine too
    ASSERT_TRUE(peer.Valid());
    const int nRecvBuf = 1 << 20;
    setsockopt(peer.Get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nRecvBuf),
               sizeof(nRecvBuf));
    const sockaddr_in to = Loopback(wPort);

    const int kThreads = 8;
    const int kPerThread = 40;
    std::atomic<bool> bGo{false};
    std::atomic<bool> bDone{false};
    std::atomic<int> nRefused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            while (!bGo.load()) std::this_thread::yield();
            sockaddr_in slot;
            for (int i = 0; i < kPerThread; ++i) {
                const std::string data = std::to_string(t * kPerThread + i);
                slot = to;
                int nResult;
                if (i % 2 == 0) {
                    nResult =
                        IOCP_SendUdpData(pEp, &slot, data.data(), static_cast<DWORD>(data.size()));
                } else {
                    NetSendBuf lent = {};
                    nResult = IOCP_GetNetSendBuf(&lent);
                    if (nResult == 0) {
                        std::memcpy(lent.pBuf, data.data(), data.size());
                        nResult =
                            IOCP_SendUdpDataEx(pEp, &slot, &lent, static_cast<DWORD>(data.size()));
                    }
                }
                if (nResult != 0) ++nRefused;
                // Through volatile: a store to a dead local may otherwise go.
                volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(&slot);
                for (size_t b = 0; b < sizeof(slot); ++b) p[b] = 0;
            }
            // Under Wine a send still queued when its thread ends never
            // leaves: the senders stay until everything has arrived.
            while (!bDone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }
    bGo = true;
    const int kTotal = kThreads * kPerThread;
    std::vector<bool> seen(kTotal, false);
    int nSeen = 0;
    std::string got;
    while (nSeen < kTotal && RecvDatagram(peer.Get(), &got, nullptr, 3000)) {
        const int n = std::atoi(got.c_str());
        if (n >= 0 && n < kTotal && !seen[n]) {
            seen[n] = true;
            ++nSeen;
        }
    }
    bDone = true;
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(nRefused.load(), 0);
    EXPECT_EQ(nSeen, kTotal);
    // A send that failed on its way raises no completion.
    EXPECT_TRUE(rec.WaitSendsFor(pEp, kTotal, 3000)) << rec.Snapshot().SendsFor(pEp);
}

TEST_F(UdpSend, EmptyDatagramIsSentButRaisesNoCompletion) {
    SockCtxt* pEp = Open(0xE5);
    ASSERT_NE(pEp, nullptr);
    Peer peer;
    ASSERT_TRUE(peer.sock.Valid());
    const sockaddr_in to = peer.Addr();
    const LogWatch log("DoSendPosted(" + Hex(pEp) + ") Failed dwIoSize Empty, Socket:" +
                       std::to_string(static_cast<int>(StateOf(pEp).hSocket)));

    // Copied and lent, each of 0 bytes.
    ASSERT_EQ(IOCP_SendUdpData(pEp, &to, "", 0), 0);
    NetSendBuf lent = {};
    ASSERT_EQ(IOCP_GetNetSendBuf(&lent), 0);
    ASSERT_EQ(IOCP_SendUdpDataEx(pEp, &to, &lent, 0), 0);
    for (int i = 0; i < 2; ++i) {
        std::string got = "unset";
        ASSERT_TRUE(RecvDatagram(peer.sock.Get(), &got));
        EXPECT_EQ(got, "");
    }
    ASSERT_TRUE(WaitUntil([&] { return log.New() == 2; })) << log.New() << " lines";

    // A datagram behind them completes as usual, and alone.
    ASSERT_EQ(IOCP_SendUdpData(pEp, &to, "z", 1), 0);
    ASSERT_TRUE(rec.WaitSendsFor(pEp, 1));
    ASSERT_TRUE(WaitUntil([&] { return IoCount(pEp) == UDP_RECV_COUNT; })) << IoCount(pEp);
    EXPECT_EQ(rec.Snapshot().sends.size(), 1u);
}

// What every row of the status table can reach.
struct Env {
    SockCtxt* pOpen = nullptr;
    SockCtxt* pClosed = nullptr;
    SockCtxt* pTcp = nullptr;
    uint16_t wTakenPort = 0;  // bound by a plain socket of the test
    sockaddr_in to = {};
    sockaddr_in noPort = {};   // 127.0.0.1 at port 0, where no datagram can go
    SockCtxt* pOut = nullptr;  // what an open handed back
    NetSendBuf lent = {};      // lent by the row, when it uses one
};

// A row's status that is some Windows Sockets error number.
constexpr int kWsaError = -1;

TEST_F(UdpSend, StatusTableOfRefusedCalls) {
    Env env;
    env.pOpen = Open(0x0E);
    env.pClosed = Open(0x0C);
    ASSERT_NE(env.pOpen, nullptr);
    ASSERT_NE(env.pClosed, nullptr);
    ASSERT_EQ(IOCP_CloseUdpListen(env.pClosed), 0);
    uint16_t wTcpPort = 0;
    env.pTcp = OpenListener(&wTcpPort, 2);
    ASSERT_NE(env.pTcp, nullptr);
    Peer taken;
    ASSERT_TRUE(taken.sock.Valid());
    env.wTakenPort = taken.wPort;
    env.to = taken.Addr();
    env.noPort = Loopback(0);
    // Settled: the closed endpoint is back in the pool, and only the open
    // endpoint's eight receives and the listener's two accepts hold buffers.
    ASSERT_TRUE(WaitUntil([&] {
        const ServiceCounts c = Counts();
        return c.nListens == 2 && c.nBufTotal - c.nBufFree == UDP_RECV_COUNT + 2;
    })) << Used();

    auto lend = [](Env& e) {
        EXPECT_EQ(IOCP_GetNetSendBuf(&e.lent), 0);
        return &e.lent;
    };
    const char kData[TALVORN_IO_SIZE + 1] = {};
    struct Row {
        const char* pszWhat;
        std::function<int(Env&)> call;
        int nStatus;
        int nBufsWithHost;  // lent buffers the host still owns after the call
    } rows[] = {
        {"close: closed endpoint", [](Env& e) { return IOCP_CloseUdpListen(e.pClosed); }, 3, 0},
        {"close: TCP listener", [](Env& e) { return IOCP_CloseUdpListen(e.pTcp); }, 3, 0},
        {"close: null handle", [](Env&) { return IOCP_CloseUdpListen(nullptr); }, 3, 0},
        {"open: port taken by another socket",
         [](Env& e) { return IOCP_OpenUdpListen("127.0.0.1", e.wTakenPort, 1, &e.pOut); }, 2, 0},
        {"open: malformed address",
         [](Env& e) { return IOCP_OpenUdpListen("127.0.0.256", 0, 1, &e.pOut); }, 2, 0},
        {"send: closed endpoint",
         [&](Env& e) { return IOCP_SendUdpData(e.pClosed, &e.to, kData, 1); }, 3, 0},
        {"send: TCP listener", [&](Env& e) { return IOCP_SendUdpData(e.pTcp, &e.to, kData, 1); }, 3,
         0},
        {"send: null handle", [&](Env& e) { return IOCP_SendUdpData(nullptr, &e.to, kData, 1); }, 9,
         0},
        {"send: 1473 bytes",
         [&](Env& e) { return IOCP_SendUdpData(e.pOpen, &e.to, kData, TALVORN_IO_SIZE + 1); },
         WSAEMSGSIZE, 0},
        {"send: no destination",
         [&](Env& e) { return IOCP_SendUdpData(e.pOpen, nullptr, kData, 1); }, WSAEFAULT, 0},
        {"lent send: closed endpoint",
         [&](Env& e) { return IOCP_SendUdpDataEx(e.pClosed, &e.to, lend(e), 1); }, 3, 1},
        {"lent send: TCP listener",
         [&](Env& e) { return IOCP_SendUdpDataEx(e.pTcp, &e.to, lend(e), 1); }, 3, 1},
        {"lent send: null handle",
         [&](Env& e) { return IOCP_SendUdpDataEx(nullptr, &e.to, lend(e), 1); }, 9, 1},
        {"lent send: no descriptor",
         [](Env& e) { return IOCP_SendUdpDataEx(e.pOpen, &e.to, nullptr, 1); }, 3, 0},
        {"lent send: descriptor without a buffer",
         [](Env& e) { return IOCP_SendUdpDataEx(e.pOpen, &e.to, &e.lent, 1); }, 3, 0},
        // Refused by the size or the address, the buffer is back in the pool.
        {"lent send: 1473 bytes",
         [&](Env& e) { return IOCP_SendUdpDataEx(e.pOpen, &e.to, lend(e), TALVORN_IO_SIZE + 1); },
         WSAEMSGSIZE, 0},
        {"lent send: no destination",
         [&](Env& e) { return IOCP_SendUdpDataEx(e.pOpen, nullptr, lend(e), 1); }, WSAEFAULT, 0},
        {"lend: no descriptor", [](Env&) { return IOCP_GetNetSendBuf(nullptr); }, 3, 0},
        // Refused by WSASendTo itself: its error comes back, the lent buffer
        // is back in the pool and the count of the endpoint is as it was.
        {"send: Winsock refuses port 0",
         [&](Env& e) { return IOCP_SendUdpData(e.pOpen, &e.noPort, kData, 1); }, kWsaError, 0},
        {"lent send: Winsock refuses port 0",
         [&](Env& e) { return IOCP_SendUdpDataEx(e.pOpen, &e.noPort, lend(e), 1); }, kWsaError, 0},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.pszWhat);
        const InUse before = Used();
        env.pOut = reinterpret_cast<SockCtxt*>(&env);  // any value an open must overwrite
        env.lent = NetSendBuf{};
        const int nStatus = row.call(env);
        if (row.nStatus == kWsaError) {
            // Which number is the system's own choice; the range is what counts.
            EXPECT_GE(nStatus, 10000) << nStatus;  // the first Windows Sockets error
            EXPECT_NE(nStatus, WSA_IO_PENDING);
        } else {
            EXPECT_EQ(nStatus, row.nStatus);
        }
        EXPECT_EQ(IoCount(env.pOpen), UDP_RECV_COUNT);
        if (row.nStatus == 2) {
            EXPECT_EQ(env.pOut, nullptr);
        }
        // Nothing was posted or kept: only a buffer the host still owns is out.
        InUse expected = before;
        expected.nBufs += row.nBufsWithHost;
        EXPECT_EQ(Used(), expected);
        if (row.nBufsWithHost > 0) {
            EXPECT_EQ(IOCP_FreeNetSendBuf(&env.lent), 0);
        }
        EXPECT_EQ(Used(), before);
    }
    // No callback came of any of it.
    const Events e = rec.Snapshot();
    EXPECT_TRUE(e.sends.empty());
    EXPECT_TRUE(e.recvs.empty());
}

// Without a started service: none at all, or one whose start did not
// succeed (a service object that was never started stands for it).
TEST(UdpWithoutService, EveryCallIsRefusedAndNothingIsTouched) {
    for (bool bFailedStart : {false, true}) {
        SCOPED_TRACE(bFailedStart ? "service not started" : "no service");
        ASSERT_EQ(g_pNetService, nullptr);
        if (bFailedStart) g_pNetService = new NetService();
        // Addresses that must not be followed: any use would crash.
        SockCtxt* pBogus = reinterpret_cast<SockCtxt*>(uintptr_t{0x10});
        NetIoBuf* pBogusBuf = reinterpret_cast<NetIoBuf*>(uintptr_t{0x20});
        const sockaddr_in to = Loopback(9);

        SockCtxt* pOut = pBogus;
        EXPECT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 1, &pOut), 2);
        EXPECT_EQ(pOut, pBogus);
        EXPECT_EQ(IOCP_CloseUdpListen(pBogus), 9);
        EXPECT_EQ(IOCP_SendUdpData(pBogus, &to, "x", 1), 9);
        NetSendBuf desc;
        std::memset(&desc, 0x5C, sizeof(desc));
        desc.pNetIoBuf = pBogusBuf;
        const NetSendBuf copy = desc;
        EXPECT_EQ(IOCP_SendUdpDataEx(pBogus, &to, &desc, 1), 9);
        EXPECT_EQ(IOCP_GetNetSendBuf(&desc), 9);
        EXPECT_EQ(std::memcmp(&desc, &copy, sizeof(desc)), 0) << "descriptor written";
        EXPECT_EQ(IOCP_FreeNetSendBuf(&desc), 0);
        EXPECT_EQ(IOCP_FreeNetSendBuf(nullptr), 0);
        IOCP_StopNetService();
    }
}

// A stale handle's send may knock at a record's gate at the very moment the
// record is opened as an endpoint again, or reset for a connection. The
// knock (a count taken, the gate found shut, the count given back) must
// leave the word as it found it: otherwise the endpoint's close waits for a
// post that is not there, or a connection's record carries an open gate.
// The knock is made here by hand at exactly those moments.
TEST_F(UdpSend, StaleKnockAcrossAnOpenOrAResetLeavesTheGateWhole) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    SockCtxt* pEp = Open(0x61);
    ASSERT_NE(pEp, nullptr);
    LONG lSerial = StateOf(pEp).lUseSerial;
    ASSERT_EQ(IOCP_CloseUdpListen(pEp), 0);
    ASSERT_TRUE(WaitUntil([&] { return ReleasedSince(pEp, lSerial); }));
    auto gate = [pEp] { return __atomic_load_n(&pEp->lUdpGate, __ATOMIC_SEQ_CST); };

    // Across an open (the pool hands out the record freed last).
    InterlockedIncrement(&pEp->lUdpGate);
    SockCtxt* pAgain = Open(0x62);
    ASSERT_EQ(pAgain, pEp) << "the pool handed out another record";
    InterlockedDecrement(&pEp->lUdpGate);
    EXPECT_EQ(gate(), UDP_GATE_OPEN) << "the knock left the open endpoint's gate broken";
    if (gate() != UDP_GATE_OPEN) {
        __atomic_store_n(&pEp->lUdpGate, UDP_GATE_OPEN, __ATOMIC_SEQ_CST);  // so the close ends
    }
    lSerial = StateOf(pEp).lUseSerial;
    ASSERT_EQ(IOCP_CloseUdpListen(pEp), 0);
    EXPECT_EQ(gate(), 0);
    ASSERT_TRUE(WaitUntil([&] { return ReleasedSince(pEp, lSerial); }));

    // Across a reset: the record becomes an accepted connection.
    InterlockedIncrement(&pEp->lUdpGate);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    ASSERT_EQ(acc.pSockCtxt, pEp) << "the pool handed out another record";
    InterlockedDecrement(&pEp->lUdpGate);
    EXPECT_EQ(gate(), 0) << "the knock left a connection's gate open";
    const sockaddr_in to = Loopback(9);
    EXPECT_EQ(IOCP_SendUdpData(pEp, &to, "x", 1), 3);
    EXPECT_EQ(IOCP_CloseTcpConn(pEp), 0);
    EXPECT_TRUE(rec.WaitDisFor(pEp));
}

TEST_F(UdpSend, ManyThreadsSendWhileAnotherCloses) {
    const InUse before = Used();
    const DWORD dwParam = 0x7777;
    SockCtxt* pEp = Open(dwParam);
    ASSERT_NE(pEp, nullptr);
    // A sink nobody reads: what its buffer cannot hold is dropped.
    Peer sink;
    ASSERT_TRUE(sink.sock.Valid());
    const sockaddr_in to = sink.Addr();

    const int kThreads = 8;
    std::atomic<bool> bGo{false};
    std::atomic<int> nPosted{0};
    std::atomic<int> nRefused{0};
    std::atomic<int> nOther{0};
    std::atomic<int> nPostedAfterRefusal{0};
    std::atomic<int> nLastOther{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            while (!bGo.load()) std::this_thread::yield();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            const std::string data = Pattern(64, t);
            bool bSeenRefusal = false;
            int nAfterRefusal = 0;
            // Sends until the close has been seen, copied and lent in turn,
            // and a bounded number more: each of those must be refused too.
            for (int i = 0; nAfterRefusal < 50 && std::chrono::steady_clock::now() < deadline;
                 ++i) {
                if (bSeenRefusal) ++nAfterRefusal;
                int nResult;
                if (i % 2 == 0) {
                    nResult = IOCP_SendUdpData(pEp, &to, data.data(), 64);
                } else {
                    NetSendBuf lent = {};
                    if (IOCP_GetNetSendBuf(&lent) != 0) {
                        ++nOther;
                        continue;
                    }
                    std::memcpy(lent.pBuf, data.data(), 64);
                    nResult = IOCP_SendUdpDataEx(pEp, &to, &lent, 64);
                    // Refused as not open: the buffer is still the host's.
                    if (nResult == 3) IOCP_FreeNetSendBuf(&lent);
                }
                if (nResult == 0) {
                    ++nPosted;
                    if (bSeenRefusal) ++nPostedAfterRefusal;
                } else if (nResult == 3) {
                    ++nRefused;
                    bSeenRefusal = true;
                } else {
                    ++nOther;
                    nLastOther = nResult;
                }
            }
        });
    }
    std::thread closer([&] {
        WaitUntil([&] { return nPosted.load() >= 200; });
        EXPECT_EQ(IOCP_CloseUdpListen(pEp), 0);
    });
    bGo = true;
    closer.join();
    for (std::thread& t : senders) t.join();

    EXPECT_EQ(nOther.load(), 0) << "last other result " << nLastOther.load();
    EXPECT_GE(nPosted.load(), 200);
    // Every sender saw the close, and every send it tried after it was refused.
    EXPECT_EQ(nRefused.load(), kThreads * 51);
    EXPECT_EQ(nPostedAfterRefusal.load(), 0);
    // Everything went back: the endpoint, its receives and every send buffer.
    EXPECT_TRUE(SettlesTo(before)) << "now " << Used() << ", before " << before;
    const Events e = rec.Snapshot();
    EXPECT_LE(e.sends.size(), static_cast<size_t>(nPosted.load()));
    for (const SendEvent& s : e.sends) {
        EXPECT_EQ(s.pSockCtxt, pEp);
        EXPECT_TRUE(s.dwSockParam == dwParam || s.dwSockParam == 0) << s.dwSockParam;
    }
}

}  // namespace
}  // namespace udptest
