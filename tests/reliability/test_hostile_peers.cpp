// SPDX-License-Identifier: MIT
// Slow and hostile peers: one that never reads while the host keeps
// sending, silent ones that connect and say nothing, half-closed ones, and
// a flood of datagrams from many sources. The library keeps only what the
// host sent, ends each connection once with every buffer back, closes the
// silent ones at the idle sweep, hands over everything a half-closed peer
// sent before its end, and keeps an endpoint receiving through a flood.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_util.h"

using namespace reltest;

// The posix layer names the nonblocking-mode ioctl apart from Linux's own.
#ifndef FIONBIO_WIN
#define FIONBIO_WIN FIONBIO
#endif

namespace {

// Records connections in the order they were accepted, the bytes and ends of
// each (by the value it gives each connection, since a handle comes back for
// the next connection once released), and echoes TCP data when asked to;
// checks datagrams.
class PeerHost : public Host {
  public:
    bool bEcho = false;
    bool bSendOnDis = false;  // the disconnect callback tries one more send

    void OnConn(const sockaddr_in*, const sockaddr_in*, SockCtxt* p, DWORD,
                DWORD* pdwSockParam) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        *pdwSockParam = kParamBase + static_cast<DWORD>(m_conns.size());
        m_conns.push_back(p);
    }
    void OnRecv(DWORD dwSockType, const unsigned char* pData, DWORD dwLen, const sockaddr_in*,
                SockCtxt* p, DWORD dwSockParam) override {
        if (dwSockType == SOCKTYPE_UDP) {
            OnDatagram(pData, dwLen);
            return;
        }
        if (bEcho) {
            const int nResult =
                SendTcpSplit(p, reinterpret_cast<const char*>(pData), dwLen, dwLen / 2);
            if (nResult != 0) ++nEchoRefused;
            if (nResult == 10) ++nEchoClosed;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes[dwSockParam].append(reinterpret_cast<const char*>(pData), dwLen);
    }
    void OnSend(SockCtxt*, DWORD) override { ++nSends; }
    void OnDis(SockCtxt* p, DWORD dwSockParam) override {
        if (StateOf(p).bUsing != 1) ++nDisNotInUse;
        if (bSendOnDis) nLateSend = SendTcpSplit(p, "late", 4, 2);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_diss[dwSockParam];
        m_disThread[dwSockParam] = GetCurrentThreadId();
    }

    size_t Conns() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_conns.size();
    }
    int DisFor(DWORD dwParam) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_diss.find(dwParam);
        return it == m_diss.end() ? 0 : it->second;
    }
    DWORD DisThread(DWORD dwParam) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_disThread[dwParam];
    }
    std::string BytesFor(DWORD dwParam) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes[dwParam];
    }

    // One accepted peer: the test's end, the library's handle and the value
    // the host gave the connection.
    struct Accepted {
        Sock peer;
        SockCtxt* p = nullptr;
        DWORD dwParam = 0;
    };

    // Connects a peer and waits for its connect callback and first receive.
    bool Accept(uint16_t wPort, Accepted* pOut, int nRecvBuf = 0) {
        size_t n;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            n = m_conns.size();
        }
        pOut->peer = nRecvBuf > 0 ? ConnectSmallWindow(wPort, nRecvBuf) : ConnectLoopback(wPort);
        if (!pOut->peer.Valid() || !WaitUntil([&] { return Conns() > n; })) return false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            pOut->p = m_conns[n];
        }
        pOut->dwParam = kParamBase + static_cast<DWORD>(n);
        SockCtxt* p = pOut->p;
        return WaitUntil([p] { return StateOf(p).lIoCount >= 1; });
    }

    std::atomic<int> nLateSend{-1};  // its status
    std::atomic<int> nEchoRefused{0};
    std::atomic<int> nEchoClosed{0};  // refused with 10: the connection was closed
    std::atomic<int> nDisNotInUse{0};
    std::atomic<uint64_t> nSends{0};
    std::atomic<uint64_t> nDatagrams{0};
    std::atomic<uint64_t> nBadDatagrams{0};
    std::atomic<uint64_t> nMarkers{0};

  private:
    static constexpr DWORD kParamBase = 0x9E000000u;

    // A datagram of the flood carries the checksum of the rest in its first
    // four bytes; "marker" datagrams prove the endpoint still receives.
    void OnDatagram(const unsigned char* pData, DWORD dwLen) {
        if (dwLen == 6 && std::memcmp(pData, "marker", 6) == 0) {
            ++nMarkers;
            return;
        }
        ++nDatagrams;
        uint32_t dwSum = 0;
        if (dwLen >= 4) std::memcpy(&dwSum, pData, 4);
        if (dwLen < 4 || dwSum != Fnv1a(pData + 4, dwLen - 4)) ++nBadDatagrams;
    }

    std::mutex m_mutex;
    std::vector<SockCtxt*> m_conns;
    std::map<DWORD, std::string> m_bytes;
    std::map<DWORD, int> m_diss;
    std::map<DWORD, DWORD> m_disThread;
};

class ReliabilityPeers : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(host.Register(), 0);
    }
    // The connection has ended: it was told once, its context is released
    // (the idle sweep finishes what a graceful end defers; a reset fails
    // every operation and the last one releases) and every record is back.
    void ExpectEndedOnceAndAllBack(SockCtxt* p, DWORD dwParam, LONG lSerial, const Usage& idle) {
        WaitUntil([&] { return ReleasedSince(p, lSerial); }, 2000);
        ASSERT_TRUE(SweepAllConns(Svc()));
        EXPECT_TRUE(ReleasedSince(p, lSerial));
        EXPECT_TRUE(WaitUntil([&] { return UsageOf(Svc()) == idle; })) << UsageOf(Svc());
        EXPECT_EQ(host.DisFor(dwParam), 1);
    }
    PeerHost host;  // a member: it outlives the service the fixture stops
};

}  // namespace

// The peer reads nothing through a small window while the host sends 64 KiB
// messages: every send is taken at once, the library holds the bytes the
// socket cannot take in pool buffers (no more records than pieces sent), and
// when the peer goes the connection ends once and every buffer comes back.
TEST_F(ReliabilityPeers, PeerThatNeverReadsHoldsOnlyWhatTheHostSent) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 2), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return UsageOf(Svc()).nBufs == 2; }));
    const Usage idle = UsageOf(Svc());
    const std::string msg = Pattern(64 * 1024, 17);
    // Below the bound of unsent bytes a socket may hold, so that every send
    // is taken whatever the kernel buffers.
    const int kMsgs = Scaled(60, 48);
    const int kPieces =
        kMsgs * static_cast<int>((msg.size() + TALVORN_IO_SIZE - 1) / TALVORN_IO_SIZE);
    const char* endings[] = {"close", "reset"};
    for (const char* pszEnding : endings) {
        SCOPED_TRACE(pszEnding);
        PeerHost::Accepted acc;
        ASSERT_TRUE(host.Accept(wPort, &acc, 4096));
        SockCtxt* p = acc.p;
        const ServiceCounts base = Counts();
        const uint64_t qwSendsBefore = host.nSends.load();
        for (int i = 0; i < kMsgs; ++i) ASSERT_EQ(HostTest::SendTcp(p, msg), 0) << "message " << i;
        const ServiceCounts full = Counts();
        const int nHeld = (full.nBufTotal - full.nBufFree) - (idle.nBufs + 1);
        // The peer read nothing: much of it must still be waiting here.
        EXPECT_FALSE(WaitUntil(
            [&] { return host.nSends.load() - qwSendsBefore >= static_cast<uint64_t>(kPieces); },
            300))
            << "every piece left although the peer read nothing";
        EXPECT_GT(nHeld, 0);
        EXPECT_LE(nHeld, kPieces) << "more buffers than pieces sent";
        EXPECT_LE(full.nBufTotal - base.nBufTotal,
                  kPieces + NetServiceTestAccess::BufPool(Svc())->BlockSize())
            << "the pool grew past what the host sent";
        EXPECT_EQ(full.nCtxtTotal, base.nCtxtTotal);

        const LONG lSerial = StateOf(p).lUseSerial;
        if (std::string(pszEnding) == "close") {
            acc.peer.Close();
        } else {
            acc.peer.Abort();
        }
        ASSERT_TRUE(WaitUntil([&] { return host.DisFor(acc.dwParam) >= 1; }));
        ExpectEndedOnceAndAllBack(p, acc.dwParam, lSerial, idle);
        Figure(std::string("bytes_sent_to_a_peer_that_never_read_then_") + pszEnding,
               static_cast<uint64_t>(kMsgs) * msg.size());
        Figure(std::string("buffers_held_for_it_at_most_then_") + pszEnding,
               static_cast<uint64_t>(nHeld));
    }
    EXPECT_EQ(host.nDisNotInUse.load(), 0);
}

// The peer sends as fast as it can and never reads while the host echoes
// everything: once the echoes waiting reach the high mark the library reads
// no more, the peer's own window fills and its writes stall. Nothing is
// refused and nothing reset, the library holds the mark and one echo at
// most, the pool grows by that and not by what the peer offered, and when
// the peer goes the connection ends once with every buffer back; the host
// serves the next peer.
TEST_F(ReliabilityPeers, PeerThatNeverReadsAnEchoIsHeldBackNotCut) {
    host.bEcho = true;
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 2), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return UsageOf(Svc()).nBufs == 2; }));
    const Usage idle = UsageOf(Svc());
    const ServiceCounts base = Counts();
    PeerHost::Accepted acc;
    ASSERT_TRUE(host.Accept(wPort, &acc, 4096));
    const LONG lSerial = StateOf(acc.p).lUseSerial;

    // 64 MiB: many times what the mark and every buffer on the way hold.
    const size_t kBudget = 64u << 20;
    const std::string chunk = Pattern(64 * 1024, 23);
    std::atomic<size_t> nPeerSent{0};
    std::thread sender([&] {
        // Nonblocking: a second without progress means the window is shut.
        ULONG ulOn = 1;
        ioctlsocket(acc.peer.Get(), FIONBIO_WIN, &ulOn);
        auto lastProgress = std::chrono::steady_clock::now();
        while (nPeerSent.load() < kBudget &&
               std::chrono::steady_clock::now() - lastProgress < std::chrono::seconds(1)) {
            const int n = send(acc.peer.Get(), chunk.data(), static_cast<int>(chunk.size()), 0);
            if (n > 0) {
                nPeerSent += static_cast<size_t>(n);
                lastProgress = std::chrono::steady_clock::now();
            } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                return;
            }
        }
    });
    sender.join();
    EXPECT_LT(nPeerSent.load(), kBudget) << "the peer could send all it wanted";
    EXPECT_EQ(host.DisFor(acc.dwParam), 0) << "the connection was ended";
    EXPECT_EQ(host.nEchoRefused.load(), 0) << "an echo was refused";
    const CtxtState held = StateOf(acc.p);
    EXPECT_EQ(held.lRecvHeld, 1) << "the library still reads";
    EXPECT_LT(held.lSendBytes, TALVORN_UNSENT_HIGH_MARK + TALVORN_IO_SIZE);
    EXPECT_NE(held.hSocket, INVALID_SOCKET);
    // The connection holds the mark in pieces, and one echo more;
    // completions on their way back may hold as many again.
    const int nGrown = Counts().nBufTotal - base.nBufTotal;
    EXPECT_LE(nGrown, 2 * (TALVORN_UNSENT_HIGH_MARK / TALVORN_IO_SIZE + 2) +
                          NetServiceTestAccess::BufPool(Svc())->BlockSize())
        << "the pool grew with what the peer sent";

    // The peer goes with the echoes unread (a reset): told once, all back.
    acc.peer.Close();
    EXPECT_TRUE(WaitUntil([&] { return host.DisFor(acc.dwParam) >= 1; }));
    ExpectEndedOnceAndAllBack(acc.p, acc.dwParam, lSerial, idle);
    // And the trim of the idle-check thread gives the blocks back but for
    // those that still hold a buffer in use.
    NetServiceTestAccess::GiveBackMemory(Svc(), kWaitMs);
    EXPECT_LE(Counts().nBufTotal,
              base.nBufTotal + (idle.nBufs + 1) * NetServiceTestAccess::BufPool(Svc())->BlockSize())
        << "grown by " << nGrown << " records";

    PeerHost::Accepted next;
    ASSERT_TRUE(host.Accept(wPort, &next));
    ASSERT_TRUE(SendAll(next.peer.Get(), "next"));
    std::string echo;
    EXPECT_TRUE(RecvExactly(next.peer.Get(), 4, &echo) && echo == "next");
    EXPECT_EQ(host.nDisNotInUse.load(), 0);
    Figure("bytes_a_non_reading_peer_sent_before_it_stalled", nPeerSent.load());
    Figure("buffer_records_grown_for_it", static_cast<uint64_t>(nGrown));
}

// Messages to a peer that reads nothing are taken whole while the connection
// holds less than the library's bound of bytes posted and not yet sent, and
// a send is refused with 10 and closes the connection, told once, with every
// buffer back: at the latest the first one sent once it holds that much
// (where the system takes every send, as Wine does), sooner where the socket
// has a smaller bound of its own (the posix build's).
TEST_F(ReliabilityPeers, SendsToAPeerThatNeverReadsStopAtTheUnsentBound) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 2), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return UsageOf(Svc()).nBufs == 2; }));
    const Usage idle = UsageOf(Svc());
    PeerHost::Accepted acc;
    ASSERT_TRUE(host.Accept(wPort, &acc, 4096));
    const LONG lSerial = StateOf(acc.p).lUseSerial;
    const std::string msg = Pattern(64 * 1024, 29);
    const DWORD dwBound = TALVORN_MAX_UNSENT_BYTES;
    // 64 MiB: far past the bound and every buffer on the way together.
    const int kMaxMsgs = 1024;
    int nTaken = 0;
    int nStatus = 0;
    // Read before each send: the unsent bytes only fall between the read and
    // the send's own test, as the kernel takes some.
    DWORD dwUnsent = 0;
    for (; nTaken < kMaxMsgs; ++nTaken) {
        ASSERT_EQ(IOCP_GetConnSendBytes(acc.p, &dwUnsent), 0);
        if ((nStatus = HostTest::SendTcp(acc.p, msg)) != 0) break;
    }
    ASSERT_EQ(nStatus, TALVORN_SEND_FAILED) << "after " << nTaken << " messages";
    EXPECT_LT(dwUnsent, dwBound + msg.size()) << "taken past the bound";
    if (IsWine()) {
        EXPECT_GE(dwUnsent, dwBound) << "refused below the bound";
    }
    // The disconnect callback ran inside the refused send.
    EXPECT_EQ(host.DisFor(acc.dwParam), 1);
    // Closed: 10 while its aborted pieces still hold it, 3 once released.
    const int nAgain = HostTest::SendTcp(acc.p, msg);
    EXPECT_TRUE(nAgain == TALVORN_SEND_FAILED || nAgain == TALVORN_BAD_HANDLE) << nAgain;
    EXPECT_NE(WaitPeerEnd(acc.peer.Get(), kWaitMs), PeerEnd::kStillOpen);
    ExpectEndedOnceAndAllBack(acc.p, acc.dwParam, lSerial, idle);
    EXPECT_EQ(host.nDisNotInUse.load(), 0);
    Figure("messages_of_64_KiB_taken_for_a_peer_that_never_read", static_cast<uint64_t>(nTaken));
}

// Silent peers are closed by the idle sweep once their time is up, each
// told once; a peer that talks stays.
TEST_F(ReliabilityPeers, SilentPeersAreClosedByTheSweepAndATalkerStays) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 4), nullptr);
    const int kSilent = Scaled(32, 16);
    std::vector<PeerHost::Accepted> silent(kSilent);
    std::vector<LONG> serials(kSilent);
    for (int i = 0; i < kSilent; ++i) {
        ASSERT_TRUE(host.Accept(wPort, &silent[i]));
        serials[i] = StateOf(silent[i].p).lUseSerial;
    }
    PeerHost::Accepted talker;
    ASSERT_TRUE(host.Accept(wPort, &talker));
    ASSERT_TRUE(SendAll(talker.peer.Get(), "still here"));
    ASSERT_TRUE(WaitUntil([&] { return host.BytesFor(talker.dwParam).size() == 10; }));

    for (const PeerHost::Accepted& a : silent) Backdate(a.p, IDLE_TIMEOUT + 1);
    NetServiceTestAccess::SweepIdleConns(Svc());
    // Told by the sweep, or by the worker that sees the receive the sweep's
    // close failed, whichever comes first.
    std::set<DWORD> tellers(
        NetServiceTestAccess::WorkerThreadIds(Svc()),
        NetServiceTestAccess::WorkerThreadIds(Svc()) + NetServiceTestAccess::WorkerCount(Svc()));
    tellers.insert(GetCurrentThreadId());
    for (int i = 0; i < kSilent; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(WaitUntil([&] { return host.DisFor(silent[i].dwParam) >= 1; }));
        EXPECT_EQ(host.DisFor(silent[i].dwParam), 1);
        EXPECT_EQ(tellers.count(host.DisThread(silent[i].dwParam)), 1u);
        EXPECT_NE(WaitPeerEnd(silent[i].peer.Get(), 2000), PeerEnd::kStillOpen);
        EXPECT_TRUE(WaitUntil([&] { return ReleasedSince(silent[i].p, serials[i]); }));
    }
    EXPECT_EQ(host.DisFor(talker.dwParam), 0);
    ASSERT_TRUE(SendAll(talker.peer.Get(), "!"));
    EXPECT_TRUE(WaitUntil([&] { return host.BytesFor(talker.dwParam) == "still here!"; }));
    // A release marks the record before it leaves the list, on its worker.
    EXPECT_TRUE(WaitUntil([&] { return Counts().nConns == 1; })) << Counts().nConns;
    EXPECT_EQ(host.nDisNotInUse.load(), 0);
}

// Peers that send and then shut their sending side down: the host gets every
// byte before it hears of the end, once; the peer gets the echo of what the
// socket had taken and then the end of the connection.
TEST_F(ReliabilityPeers, HalfClosedPeersEndOnceAfterAllTheirData) {
    host.bEcho = true;
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 4), nullptr);
    const Usage idle = UsageOf(Svc());
    const int kPeers = 16;
    Rng rng(Seed());
    std::vector<PeerHost::Accepted> peers(kPeers);
    std::vector<std::string> sent(kPeers);
    for (int i = 0; i < kPeers; ++i) {
        ASSERT_TRUE(host.Accept(wPort, &peers[i]));
        sent[i] = Pattern(1 + rng.Below(20000), 100 + i);
        ASSERT_TRUE(SendAll(peers[i].peer.Get(), sent[i]));
        ASSERT_EQ(shutdown(peers[i].peer.Get(), SD_SEND), 0);
    }
    int nWholeEchoes = 0;
    for (int i = 0; i < kPeers; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(WaitUntil([&] { return host.DisFor(peers[i].dwParam) >= 1; }));
        EXPECT_TRUE(host.BytesFor(peers[i].dwParam) == sent[i]) << "the host's bytes differ";
        std::string echo;
        EXPECT_EQ(WaitPeerEnd(peers[i].peer.Get(), kWaitMs, &echo), PeerEnd::kClosed);
        // The echoes the host sent before the peer's end went out first.
        EXPECT_TRUE(echo == sent[i])
            << "the echo is " << echo.size() << " of " << sent[i].size() << " bytes, or differs";
        nWholeEchoes += echo.size() == sent[i].size() ? 1 : 0;
    }
    ASSERT_TRUE(SweepAllConns(Svc()));
    for (int i = 0; i < kPeers; ++i) EXPECT_EQ(host.DisFor(peers[i].dwParam), 1) << i;
    EXPECT_TRUE(WaitUntil([&] { return UsageOf(Svc()) == idle; })) << UsageOf(Svc());
    EXPECT_EQ(host.nEchoRefused.load(), 0);
    EXPECT_EQ(host.nDisNotInUse.load(), 0);
    Figure("half_closed_peers_whose_echo_came_back_whole", static_cast<uint64_t>(nWholeEchoes));
}

// The peer sends 8 MiB and shuts its sending side, reading its echo all the
// while: the echoes the host sent before the peer's end all arrive, and a
// last word the host sends from its disconnect callback after them, then the
// connection closes (the peer sees its end, not a reset). The host is told
// once, and a send after its callback is refused as on a closed connection.
TEST_F(ReliabilityPeers, HalfClosingPeerGetsEveryEchoThenTheEnd) {
    host.bEcho = true;
    host.bSendOnDis = true;
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 2), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return UsageOf(Svc()).nBufs == 2; }));
    const Usage idle = UsageOf(Svc());
    PeerHost::Accepted acc;
    ASSERT_TRUE(host.Accept(wPort, &acc));
    const LONG lSerial = StateOf(acc.p).lUseSerial;
    const std::string data = Pattern(8u << 20, 31);
    std::atomic<bool> bWritten{false};
    std::thread writer([&] {
        EXPECT_TRUE(SendAll(acc.peer.Get(), data));
        EXPECT_EQ(shutdown(acc.peer.Get(), SD_SEND), 0);
        bWritten = true;
    });
    std::string echo;
    const PeerEnd end = WaitPeerEnd(acc.peer.Get(), 6 * kWaitMs, &echo);
    writer.join();
    EXPECT_TRUE(bWritten.load());
    EXPECT_EQ(end, PeerEnd::kClosed);
    EXPECT_EQ(echo.size(), data.size() + 4);
    EXPECT_TRUE(echo == data + "late") << "the echo differs";
    EXPECT_TRUE(WaitUntil([&] { return host.nLateSend.load() != -1; }));
    EXPECT_EQ(host.nLateSend.load(), 0);
    const int nAfter = HostTest::SendTcp(acc.p, "after");
    EXPECT_TRUE(nAfter == TALVORN_SEND_FAILED || nAfter == TALVORN_BAD_HANDLE) << nAfter;
    EXPECT_EQ(host.nEchoRefused.load(), 0);
    ExpectEndedOnceAndAllBack(acc.p, acc.dwParam, lSerial, idle);
}

// Sixty-four sources flood one endpoint with datagrams of every size from 0
// to 1472 bytes. The kernel may drop some; every one delivered is whole, the
// pool keeps to the receives posted, and the endpoint receives afterwards
// with its eight receives posted again.
TEST_F(ReliabilityPeers, UdpFloodFromManySourcesLeavesTheEndpointReceiving) {
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 0xF100Du, &pUdp), 0);
    const sockaddr_in to = Loopback(PortOf(pUdp->hSocket));
    ASSERT_TRUE(WaitUntil([&] { return StateOf(pUdp).lIoCount == UDP_RECV_COUNT; }));
    const ServiceCounts base = Counts();
    const int kSources = 64;
    const int kPerSource = Scaled(200, 60);
    const uint32_t dwSeed = Seed();
    std::atomic<uint64_t> nSent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            Rng rng(dwSeed + t);
            std::vector<Sock> sources;
            for (int i = 0; i < kSources / 4; ++i) {
                uint16_t wOwn = 0;
                sources.push_back(UdpLoopback(&wOwn));
            }
            char buf[TALVORN_IO_SIZE];
            for (int k = 0; k < kPerSource; ++k) {
                for (Sock& s : sources) {
                    // One in fifty is empty: no callback, the receive is posted again.
                    const int n = rng.Below(50) == 0 ? 0 : 4 + rng.Below(TALVORN_IO_SIZE - 3);
                    if (n > 0) {
                        rng.Fill(buf + 4, static_cast<size_t>(n - 4));
                        const uint32_t dwSum = Fnv1a(buf + 4, static_cast<size_t>(n - 4));
                        std::memcpy(buf, &dwSum, 4);
                    }
                    if (sendto(s.Get(), buf, n, 0, reinterpret_cast<const sockaddr*>(&to),
                               sizeof(to)) == n) {
                        ++nSent;
                    }
                }
            }
        });
    }
    for (std::thread& t : senders) t.join();

    // Still receiving: a marker from a new source gets through (the flood's
    // tail may still be queued ahead of it).
    uint16_t wOwn = 0;
    Sock probe = UdpLoopback(&wOwn);
    bool bMarker = false;
    for (int i = 0; i < 50 && !bMarker; ++i) {
        sendto(probe.Get(), "marker", 6, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        bMarker = WaitUntil([&] { return host.nMarkers.load() > 0; }, 200);
    }
    EXPECT_TRUE(bMarker) << "the endpoint no longer receives";
    EXPECT_TRUE(WaitUntil([&] { return StateOf(pUdp).lIoCount == UDP_RECV_COUNT; }))
        << "receives outstanding: " << StateOf(pUdp).lIoCount;
    const ServiceCounts after = Counts();
    EXPECT_EQ(host.nBadDatagrams.load(), 0u) << "datagrams delivered damaged";
    // Eight receives, and one more for each worker that is handing a
    // datagram over while it posts the next receive.
    EXPECT_LE(after.nBufTotal - base.nBufTotal,
              static_cast<int>(UDP_RECV_COUNT + NetServiceTestAccess::WorkerCount(Svc())))
        << "the pool grew with the flood";
    EXPECT_TRUE(WaitUntil([&] { return UsageOf(Svc()).nBufs == UDP_RECV_COUNT; }))
        << UsageOf(Svc());
    Figure("datagrams_sent_by_the_flood", nSent.load());
    Figure("datagrams_delivered", host.nDatagrams.load());
    Figure("buffer_records_grown", static_cast<uint64_t>(after.nBufTotal - base.nBufTotal));
}

// Datagrams larger than a receive can hold (a peer needs no more than that
// to try) fail the receives they land in. Each such receive is replaced, so
// that any number of them leaves the endpoint with its eight receives, and
// the next datagram of a normal size is delivered.
TEST_F(ReliabilityPeers, OversizedDatagramsLeaveTheEndpointItsReceives) {
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 0x0B16u, &pUdp), 0);
    const sockaddr_in to = Loopback(PortOf(pUdp->hSocket));
    ASSERT_TRUE(WaitUntil([&] { return StateOf(pUdp).lIoCount == UDP_RECV_COUNT; }));
    uint16_t wOwn = 0;
    Sock s = UdpLoopback(&wOwn);
    const std::string big = Pattern(TALVORN_IO_SIZE + 1 + 500, 3);
    const int kBig = 4 * UDP_RECV_COUNT;
    for (int i = 0; i < kBig; ++i) {
        ASSERT_EQ(sendto(s.Get(), big.data(), static_cast<int>(big.size()), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  static_cast<int>(big.size()));
    }
    bool bMarker = false;
    for (int i = 0; i < 20 && !bMarker; ++i) {
        sendto(s.Get(), "marker", 6, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        bMarker = WaitUntil([&] { return host.nMarkers.load() > 0; }, 200);
    }
    EXPECT_TRUE(bMarker) << "the endpoint stopped receiving after " << kBig
                         << " oversized datagrams; receives outstanding: "
                         << StateOf(pUdp).lIoCount;
    EXPECT_TRUE(WaitUntil([&] { return StateOf(pUdp).lIoCount == UDP_RECV_COUNT; }))
        << "receives outstanding: " << StateOf(pUdp).lIoCount;
    EXPECT_EQ(host.nDatagrams.load(), 0u) << "an oversized datagram was delivered";
}
