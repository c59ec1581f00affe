// SPDX-License-Identifier: MIT
// The pace of a connection's receives: flow control (no receive while the
// connection's unsent bytes are above the high mark, until a send completion
// brings them below the low mark) and the host's pause and resume. A host
// that answers what it reads keeps a slow reader's connection instead of
// losing it; a paused connection raises no data callback until it is
// resumed; and a connection held either way still ends once, with every
// record back, whatever ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/host_fixture.h"

using namespace tvtest;

namespace {

// Records taken from the pools and not back (free counts alone would move
// with the pools' growth while a queue fills).
struct InUse {
    int nCtxts;
    int nBufs;
    bool operator==(const InUse& o) const { return nCtxts == o.nCtxts && nBufs == o.nBufs; }
};

std::ostream& operator<<(std::ostream& os, const InUse& u) {
    return os << "contexts " << u.nCtxts << ", buffers " << u.nBufs;
}

enum class Hold { kFlow, kPause };
enum class End { kHostClose, kPeerReset, kIdle };

const char* Name(Hold h) { return h == Hold::kFlow ? "flow" : "pause"; }
const char* Name(End e) {
    return e == End::kHostClose ? "host close" : e == End::kPeerReset ? "peer reset" : "idle";
}

class TcpFlow : public HostTest {
  protected:
    InUse InUseNow() const {
        const ServiceCounts c = Counts();
        return InUse{c.nCtxtTotal - c.nCtxtFree, c.nBufTotal - c.nBufFree};
    }
    InUse InUseOnceItIs(const InUse& expected) const {
        WaitUntil([&] { return InUseNow() == expected; });
        return InUseNow();
    }

    // A connection whose peer reads nothing and whose window is small.
    bool AcceptSmallWindow(uint16_t wPort, Accepted* pOut) {
        Sock peer = TcpSocket();
        int nBuf = 4096;
        setsockopt(peer.Get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nBuf),
                   sizeof(nBuf));
        sockaddr_in addr = Loopback(wPort);
        if (connect(peer.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            return false;
        }
        const sockaddr_in self = SockName(peer.Get());
        if (!rec.Wait([&](const Events& e) {
                for (const ConnEvent& c : e.conns) {
                    if (SameAddr(c.remoteAddr, self)) return true;
                }
                return false;
            })) {
            return false;
        }
        for (const ConnEvent& c : rec.Snapshot().conns) {
            if (SameAddr(c.remoteAddr, self)) {
                pOut->pSockCtxt = c.pSockCtxt;
                pOut->dwParam = c.dwSetParam;
            }
        }
        pOut->peer = std::move(peer);
        SockCtxt* p = pOut->pSockCtxt;
        // The library's side takes little into the system's buffers too, so
        // that what the host sends stays with the library, and leaves as
        // soon as the peer reads.
        nBuf = 16 * 1024;
        setsockopt(LoadRelaxed(p->hSocket), SOL_SOCKET, SO_SNDBUF,
                   reinterpret_cast<const char*>(&nBuf), sizeof(nBuf));
        return WaitUntil([p] { return StateOf(p).lIoCount >= 1; });
    }

    // Holds the connection back by flow control: the host sends past the
    // high mark to a peer that reads nothing, then the peer's one byte
    // completes the receive, whose callback returns with the mark passed.
    void HoldByFlow(const Accepted& acc) {
        SockCtxt* p = acc.pSockCtxt;
        const std::string msg = Pattern(64 * 1024, 41);
        // The system takes some of it into its own buffers; keep sending
        // until the library holds the mark and a message more.
        for (int i = 0; i < 100 && StateOf(p).lSendBytes < TALVORN_UNSENT_HIGH_MARK + 65536; ++i) {
            ASSERT_EQ(SendTcp(p, msg), 0) << "message " << i;
        }
        ASSERT_GE(StateOf(p).lSendBytes, TALVORN_UNSENT_HIGH_MARK);
        ASSERT_TRUE(SendAll(acc.peer.Get(), "x"));
        ASSERT_TRUE(rec.WaitBytesFor(p, 1));
        ASSERT_TRUE(WaitUntil([p] { return StateOf(p).lRecvHeld == 1; }))
            << "no receive was held back with " << StateOf(p).lSendBytes << " bytes unsent";
    }

    // Pauses the connection, then its outstanding receive completes with
    // the peer's byte, which the library keeps instead of delivering.
    void HoldByPause(const Accepted& acc) {
        SockCtxt* p = acc.pSockCtxt;
        ASSERT_EQ(IOCP_PauseTcpRecv(p), 0);
        ASSERT_TRUE(SendAll(acc.peer.Get(), "x"));
        ASSERT_TRUE(WaitUntil([p] { return StateOf(p).bKeptRecv; }))
            << "the receive of a paused connection was not kept";
        EXPECT_EQ(StateOf(p).lRecvHeld, 1);
        EXPECT_TRUE(rec.Snapshot().BytesFor(p).empty());
    }
};

}  // namespace

// The host echoes everything, the peer writes as fast as it can and reads
// slowly through a small window: the library stops reading while the echoes
// wait, so the peer's own window slows its writes. Every byte comes back in
// order, no send is refused, nothing is reset, and the host never has more
// than the high mark and one echo unsent. (Without the hold the echoes pile
// up until a bound of unsent bytes refuses one and closes the connection.)
TEST_F(TcpFlow, EchoToASlowReaderKeepsEveryByteAndTheMark) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    std::atomic<int> nRefused{0};
    std::atomic<DWORD> dwMaxUnsent{0};
    rec.onRecv = [&](const RecvEvent& ev) {
        if (ev.dwSockType != SOCKTYPE_TCP) return;
        if (SendTcp(ev.pSockCtxt, ev.data) != 0) ++nRefused;
        TALVORN_DWORD dwUnsent = 0;
        if (IOCP_GetConnSendBytes(ev.pSockCtxt, &dwUnsent) == 0) {
            DWORD dwMax = dwMaxUnsent.load();
            while (dwUnsent > dwMax && !dwMaxUnsent.compare_exchange_weak(dwMax, dwUnsent)) {
            }
        }
    };
    Accepted acc;
    ASSERT_TRUE(AcceptSmallWindow(wPort, &acc));
    // Past both bounds of unsent bytes (the posix layer's 4 MiB, the
    // library's 8 MiB), so that a host without flow control would meet one.
    const size_t kTotal = 10u << 20;
    const std::string data = Pattern(kTotal, 7);
    DWORD dwMs = kWaitMs;
    setsockopt(acc.peer.Get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwMs),
               sizeof(dwMs));
    std::atomic<bool> bWriteFailed{false};
    std::thread writer([&] {
        if (!SendAll(acc.peer.Get(), data)) bWriteFailed = true;
    });
    // A slow reader: 32 KiB, then a millisecond's pause.
    size_t nGot = 0;
    bool bSame = true;
    std::string why;
    std::vector<char> buf(32 * 1024);
    SetRecvTimeout(acc.peer.Get(), kWaitMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(6 * kWaitMs);
    while (nGot < kTotal && std::chrono::steady_clock::now() < deadline) {
        const int n = recv(acc.peer.Get(), buf.data(), static_cast<int>(buf.size()), 0);
        if (n <= 0) {
            why = n == 0 ? "the library closed the connection"
                         : "recv failed: " + std::to_string(WSAGetLastError());
            break;
        }
        bSame = bSame && std::equal(buf.begin(), buf.begin() + n, data.begin() + nGot);
        nGot += static_cast<size_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    EXPECT_EQ(nGot, kTotal) << why;
    EXPECT_TRUE(bSame) << "the echo came back altered or out of order";
    EXPECT_FALSE(bWriteFailed.load()) << "the peer's writes failed";
    EXPECT_EQ(nRefused.load(), 0);
    EXPECT_EQ(rec.Snapshot().DisFor(acc.pSockCtxt), 0);
    EXPECT_LE(dwMaxUnsent.load(), static_cast<DWORD>(TALVORN_UNSENT_HIGH_MARK + TALVORN_IO_SIZE));
    // Once the echoes are out the connection receives again.
    ASSERT_TRUE(SendAll(acc.peer.Get(), "tail"));
    std::string tail;
    EXPECT_TRUE(RecvExactly(acc.peer.Get(), 4, &tail));
    EXPECT_EQ(tail, "tail");
    // The hook is cleared once no data callback of the connection can run:
    // after its disconnect callback.
    EXPECT_EQ(IOCP_CloseTcpConn(acc.pSockCtxt), 0);
    EXPECT_TRUE(rec.WaitDisFor(acc.pSockCtxt));
    rec.onRecv = nullptr;
}

// A pause from the host's thread or from inside the connection's own data
// callback: no data callback starts after the pause returned (the contract
// allows one that a worker had begun), the peer's bytes wait, and the
// resume delivers every one of them in order.
TEST_F(TcpFlow, PauseDeliversNothingUntilResume) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const InUse before = InUseNow();
    for (const bool bFromCallback : {false, true}) {
        SCOPED_TRACE(bFromCallback ? "paused inside the data callback" : "paused by the host");
        rec.Clear();
        Accepted acc;
        ASSERT_TRUE(AcceptVia(wPort, &acc));
        SockCtxt* p = acc.pSockCtxt;
        std::atomic<int> nPauses{0};
        std::atomic<size_t> nRecvsAtPause{0};
        if (bFromCallback) {
            rec.onRecv = [&](const RecvEvent& ev) {
                if (ev.pSockCtxt != p || nPauses.load() > 0) return;
                EXPECT_EQ(IOCP_PauseTcpRecv(p), 0);
                EXPECT_EQ(IOCP_PauseTcpRecv(p), 0);  // a second pause changes nothing
                nRecvsAtPause = rec.Snapshot().recvs.size();
                ++nPauses;
            };
        } else {
            ASSERT_EQ(IOCP_PauseTcpRecv(p), 0);
            ++nPauses;
        }
        const std::string data = Pattern(200 * 1024, 11);
        DWORD dwMs = kWaitMs;
        setsockopt(acc.peer.Get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwMs),
                   sizeof(dwMs));
        std::thread writer([&] { EXPECT_TRUE(SendAll(acc.peer.Get(), data)); });
        if (bFromCallback) {
            EXPECT_TRUE(WaitUntil([&] { return nPauses.load() == 1; }));
        }
        // Nothing more for a while: the bytes wait in the system. (A pause
        // from another thread may meet one callback a worker had begun; here
        // none had: the host paused an idle connection, or paused inside the
        // one callback that ran.)
        EXPECT_FALSE(
            rec.Wait([&](const Events& e) { return e.recvs.size() > nRecvsAtPause.load(); }, 300));
        const std::string before_resume = rec.Snapshot().BytesFor(p);
        EXPECT_LT(before_resume.size(), data.size());
        EXPECT_EQ(StateOf(p).bRecvPaused, 1);
        EXPECT_EQ(IOCP_ResumeTcpRecv(p), 0);
        EXPECT_EQ(IOCP_ResumeTcpRecv(p), 0);  // a second resume changes nothing
        EXPECT_TRUE(rec.WaitBytesFor(p, data.size()));
        writer.join();
        EXPECT_EQ(rec.Snapshot().BytesFor(p), data) << "bytes lost or reordered by the pause";
        EXPECT_EQ(IOCP_CloseTcpConn(p), 0);
        EXPECT_TRUE(rec.WaitDisFor(p));
        rec.onRecv = nullptr;  // no data callback of the connection runs any more
        EXPECT_EQ(InUseOnceItIs(before), before);
        EXPECT_EQ(rec.Snapshot().DisFor(p), 1);
    }
}

// A connection held back (by flow control, or paused with a completed
// receive kept) has no receive outstanding that could fail: whatever ends
// it, the host hears of it once, the context goes back and so does every
// buffer. A reset of a paused peer shows only once the host resumes (no
// receive is there to meet it): the kept byte comes first, then the end.
TEST_F(TcpFlow, HeldConnectionEndsOnce) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const InUse before = InUseNow();
    const DWORD dwTestThread = GetCurrentThreadId();
    for (const Hold hold : {Hold::kFlow, Hold::kPause}) {
        for (const End end : {End::kHostClose, End::kPeerReset, End::kIdle}) {
            SCOPED_TRACE(std::string(Name(hold)) + ", then " + Name(end));
            rec.Clear();
            Accepted acc;
            ASSERT_TRUE(AcceptSmallWindow(wPort, &acc));
            SockCtxt* p = acc.pSockCtxt;
            const LONG lSerial = StateOf(p).lUseSerial;
            if (hold == Hold::kFlow) {
                HoldByFlow(acc);
            } else {
                HoldByPause(acc);
            }
            ASSERT_FALSE(HasFatalFailure());
            switch (end) {
                case End::kHostClose:
                    EXPECT_EQ(IOCP_CloseTcpConn(p), 0);
                    break;
                case End::kPeerReset:
                    acc.peer.Abort();
                    if (hold == Hold::kPause) {
                        EXPECT_FALSE(rec.WaitDisFor(p, 1, 200)) << "a paused receive saw the reset";
                        EXPECT_EQ(IOCP_ResumeTcpRecv(p), 0);
                        EXPECT_TRUE(rec.WaitBytesFor(p, 1)) << "the kept byte was not delivered";
                    }
                    break;
                case End::kIdle:
                    Backdate(p, IDLE_TIMEOUT + 1);
                    NetServiceTestAccess::SweepIdleConns(Svc());
                    break;
            }
            ASSERT_TRUE(rec.WaitDisFor(p)) << "the host was never told of the end";
            ASSERT_TRUE(WaitUntil([&] { return ReleasedSince(p, lSerial); }))
                << "the context was not released";
            const Events e = rec.Snapshot();
            EXPECT_EQ(e.DisFor(p), 1);
            // The host's close raises nothing on the host's own thread.
            if (end == End::kHostClose) {
                for (const DisEvent& d : e.diss) {
                    if (d.pSockCtxt == p) {
                        EXPECT_NE(d.dwThread, dwTestThread);
                    }
                }
            }
            EXPECT_EQ(InUseOnceItIs(before), before);
            ASSERT_TRUE(SweepAllConns(Svc()));
            EXPECT_EQ(rec.Snapshot().DisFor(p), 1);
        }
    }
}

// The idle rule cannot see the peer's data while the library holds the
// receive back, so a send the peer takes counts as the connection's life:
// a held connection whose echoes drain survives the sweep; one that stays
// silent both ways for the idle time is closed by it, once.
TEST_F(TcpFlow, DrainingSendsKeepAHeldConnectionFromTheIdleRule) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptSmallWindow(wPort, &acc));
    SockCtxt* p = acc.pSockCtxt;
    HoldByFlow(acc);
    ASSERT_FALSE(HasFatalFailure());

    // Close to the idle time, but not past it: the idle-check thread's own
    // sweep must not end the connection while the test looks.
    const DWORD kNearlyIdle = IDLE_TIMEOUT - 5000;
    Backdate(p, kNearlyIdle);
    // The peer takes some of what waits: the sends that leave are what the
    // connection has to show for itself.
    std::string got;
    ASSERT_TRUE(RecvExactly(acc.peer.Get(), 64 * 1024, &got));
    ASSERT_TRUE(WaitUntil([&] { return GetTickCount() - StateOf(p).dwLastRecvTick < 2000; }))
        << "no completed send counted while the receive was held";
    ASSERT_EQ(StateOf(p).lRecvHeld, 1);
    NetServiceTestAccess::SweepIdleConns(Svc());
    EXPECT_EQ(rec.Snapshot().DisFor(p), 0) << "closed as idle while its sends drained";
    EXPECT_EQ(StateOf(p).bUsing, 1);

    // Now silent both ways: nothing is read and nothing more leaves.
    ASSERT_TRUE(WaitUntil([&] {
        const LONG lBefore = StateOf(p).lSendBytes;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return StateOf(p).lSendBytes == lBefore;
    }));
    ASSERT_EQ(StateOf(p).lRecvHeld, 1);
    const LONG lSerial = StateOf(p).lUseSerial;
    Backdate(p, IDLE_TIMEOUT + 1);
    NetServiceTestAccess::SweepIdleConns(Svc());
    EXPECT_TRUE(rec.WaitDisFor(p));
    EXPECT_TRUE(WaitUntil([&] { return ReleasedSince(p, lSerial); }));
    EXPECT_EQ(rec.Snapshot().DisFor(p), 1);
}

// Pause and resume from one thread in a loop while the peer sends and the
// connection is closed by the host or reset by its peer: every call gets 0
// (or 3 once the connection is gone), the host hears of the end once, and
// every record comes back.
TEST_F(TcpFlow, PauseAndResumeRacingAnEndEndOnce) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    const InUse before = InUseNow();
    const int kRounds = 24;
    for (int i = 0; i < kRounds; ++i) {
        const bool bHostCloses = i % 2 == 0;
        SCOPED_TRACE(std::to_string(i) + (bHostCloses ? ": host close" : ": peer reset"));
        rec.Clear();
        Accepted acc;
        ASSERT_TRUE(AcceptVia(wPort, &acc));
        SockCtxt* p = acc.pSockCtxt;
        const LONG lSerial = StateOf(p).lUseSerial;
        std::atomic<bool> bStop{false};
        std::atomic<int> nOdd{0};
        std::thread toggler([&] {
            while (!bStop.load()) {
                const int a = IOCP_PauseTcpRecv(p);
                const int b = IOCP_ResumeTcpRecv(p);
                if ((a != 0 && a != 3) || (b != 0 && b != 3)) ++nOdd;
                if (a == 3 && b == 3) return;
            }
        });
        const std::string chunk = Pattern(4096, static_cast<uint32_t>(i));
        std::thread writer([&] {
            for (int k = 0; k < 64 && !bStop.load(); ++k) {
                if (send(acc.peer.Get(), chunk.data(), static_cast<int>(chunk.size()), 0) <= 0) {
                    return;
                }
            }
        });
        rec.WaitBytesFor(p, 4096 * (1 + i % 8), 1000);
        if (bHostCloses) {
            EXPECT_EQ(IOCP_CloseTcpConn(p), 0);
        }
        bStop = true;
        writer.join();
        if (!bHostCloses) acc.peer.Abort();
        toggler.join();
        // A reset met while paused shows at the next resume; the last
        // resume of the loop came before the stop, so resume once more.
        if (!bHostCloses) IOCP_ResumeTcpRecv(p);
        EXPECT_TRUE(rec.WaitDisFor(p)) << "the host was never told of the end";
        EXPECT_TRUE(WaitUntil([&] { return ReleasedSince(p, lSerial); }));
        EXPECT_EQ(nOdd.load(), 0);
        EXPECT_EQ(rec.Snapshot().DisFor(p), 1);
        EXPECT_EQ(InUseOnceItIs(before), before);
    }
}

// A stop with connections held both ways raises no callback, returns, and
// the next service serves as before.
TEST_F(TcpFlow, StopWithHeldConnections) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted flow;
    ASSERT_TRUE(AcceptSmallWindow(wPort, &flow));
    HoldByFlow(flow);
    Accepted paused;
    ASSERT_TRUE(AcceptSmallWindow(wPort, &paused));
    HoldByPause(paused);
    ASSERT_FALSE(HasFatalFailure());
    const size_t nDiss = rec.Snapshot().diss.size();
    ASSERT_EQ(IOCP_StopNetService(), 0);
    EXPECT_EQ(rec.Snapshot().diss.size(), nDiss);
    StartService();
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    ASSERT_TRUE(SendAll(acc.peer.Get(), "again"));
    EXPECT_TRUE(rec.WaitBytesFor(acc.pSockCtxt, 5));
}
