// SPDX-License-Identifier: MIT
// Teardown races: on one connection at a time, a failing receive (the peer
// resets), failing sends (sends outstanding into a full window when the
// socket goes), a send the host makes meanwhile, the host's close, the host
// dropping the reference it held, and an idle sweep that finds the
// connection aged are let loose at the same moment, thousands of times. Each time the host hears of
// the end exactly once, while the handle still stands for that connection, and the context goes
// back to its pool exactly once, with every buffer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_util.h"

using namespace reltest;

namespace {

// Threads that run one job together, released at one moment, over and over.
class Racers {
  public:
    explicit Racers(int nThreads) {
        for (int i = 0; i < nThreads; ++i) m_threads.emplace_back([this, i] { Loop(i); });
    }
    ~Racers() {
        m_bQuit.store(true);
        m_nGen.fetch_add(1);
        for (std::thread& t : m_threads) t.join();
    }
    // Starts job(i) on every thread i at once; Wait() for them to finish.
    void Start(std::function<void(int)> job) {
        m_job = std::move(job);
        m_nDone.store(0);
        m_nGen.fetch_add(1);
    }
    bool Wait() {
        const int n = static_cast<int>(m_threads.size());
        return SpinUntil([&] { return m_nDone.load() == n; });
    }

  private:
    void Loop(int i) {
        int nSeen = 0;
        for (;;) {
            SpinUntil([&] { return m_nGen.load() != nSeen; }, 3600 * 1000);
            nSeen = m_nGen.load();
            if (m_bQuit.load()) return;
            m_job(i);
            m_nDone.fetch_add(1);
        }
    }
    std::vector<std::thread> m_threads;
    std::function<void(int)> m_job;
    std::atomic<int> m_nGen{0};
    std::atomic<int> m_nDone{0};
    std::atomic<bool> m_bQuit{false};
};

class RaceHost : public Host {
  public:
    void OnConn(const sockaddr_in*, const sockaddr_in*, SockCtxt* p, DWORD,
                DWORD* pdwSockParam) override {
        *pdwSockParam = 0x7ACE0000u + static_cast<DWORD>(++nConns);
        pAccepted.store(p);
    }
    void OnDis(SockCtxt* p, DWORD) override {
        if (p != pCurrent.load()) {
            ++nForeign;
            return;
        }
        const CtxtState s = StateOf(p);
        if (s.bUsing != 1 || s.lUseSerial != lCurrentSerial.load()) {
            if (nNotInUse++ == 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_firstNotInUse = "using " + std::to_string(s.bUsing) + ", status " +
                                  std::to_string(s.byStatus) + ", use " +
                                  std::to_string(s.lUseSerial) + " where " +
                                  std::to_string(lCurrentSerial.load()) + " ended";
            }
        }
        ++nDis;
    }
    std::string FirstNotInUse() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_firstNotInUse;
    }

    std::atomic<SockCtxt*> pAccepted{nullptr};
    std::atomic<SockCtxt*> pCurrent{nullptr};
    std::atomic<LONG> lCurrentSerial{0};
    std::atomic<int> nConns{0};
    std::atomic<int> nDis{0};
    std::atomic<int> nForeign{0};
    std::atomic<int> nNotInUse{0};

  private:
    std::mutex m_mutex;
    std::string m_firstNotInUse;
};

std::string Describe(const CtxtState& s) {
    return "outstanding " + std::to_string(s.lIoCount) + ", sends " + std::to_string(s.lSendCount) +
           ", using " + std::to_string(s.bUsing) + ", told " + std::to_string(s.bDisconnNotified) +
           ", socket " + (s.hSocket == INVALID_SOCKET ? "closed" : "open");
}

class RaceTest : public HostTest {
  protected:
    void RunRaces(int nSeconds, int nMaxRaces);
    std::unique_ptr<RaceHost> m_pHost;  // outlives the service (see the churn test)
};

void RaceTest::RunRaces(int nSeconds, int nMaxRaces) {
    const uint32_t dwSeed = Seed();
    Note("teardown race seed " + std::to_string(dwSeed) + ", up to " + std::to_string(nSeconds) +
         " s or " + std::to_string(nMaxRaces) + " races");
    m_pHost.reset(new RaceHost());
    RaceHost& host = *m_pHost;
    ASSERT_EQ(host.Register(), 0);
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 2), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return UsageOf(Svc()).nBufs == 2; }));
    const Usage before = UsageOf(Svc());
    const int nCtxtFree = FreeCountOf(NetServiceTestAccess::CtxtPool(Svc()));
#if !defined(_WIN32)
    const int nFdsBefore = SettledFds();
#endif

    // Wine never completes the operations of a socket closed with a send
    // pending while a thread waits on the port (the platform tests show it),
    // so there no send is left pending: the window stays wide and nothing
    // fills it. Everywhere else sends pile up into a small window.
    const bool bPendingSends = !IsWine();
    if (!bPendingSends) {
        Note(
            "Wine: no send left pending at the end, since Wine never completes the operations "
            "of a socket closed with a send pending");
    }
    const std::string fill = Pattern(24 * 1024, 5);
    const std::string more = Pattern(bPendingSends ? 8 * 1024 : 1024, 6);
    Rng rng(dwSeed);
    Racers racers(4);
    int nRaces = 0, nSendPosted = 0, nSendRefused = 0, nSendOther = 0, nSwept = 0;
    std::atomic<int> nSendStatus{0};
    std::atomic<int> nCloseStatus{0};
    std::atomic<int> nDropStatus{0};
    std::string firstFailure;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    while (nRaces < nMaxRaces && std::chrono::steady_clock::now() < deadline) {
        // A fresh connection whose peer reads nothing through a small window.
        Sock peer = bPendingSends ? ConnectSmallWindow(wPort, 4096) : ConnectLoopback(wPort);
        ASSERT_TRUE(peer.Valid()) << "race " << nRaces << ": connect failed";
        ASSERT_TRUE(SpinUntil([&] { return host.pAccepted.load() != nullptr; }))
            << "race " << nRaces << ": no connect callback";
        SockCtxt* p = host.pAccepted.exchange(nullptr);
        ASSERT_TRUE(SpinUntil([&] { return StateOf(p).lIoCount >= 1; }));
        const CtxtState s0 = StateOf(p);
        host.nDis.store(0);
        host.lCurrentSerial.store(s0.lUseSerial);
        host.pCurrent.store(p);
        int nSmall = 4096;
        if (bPendingSends) {
            setsockopt(s0.hSocket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&nSmall),
                       sizeof(nSmall));
        }
        // Nothing, a few or many sends outstanding when the end comes.
        const size_t nFill = bPendingSends ? fill.size() * rng.Below(3) / 2 : 0;
        ASSERT_EQ(HostTest::SendTcp(p, fill.substr(0, nFill)), 0);
        Backdate(p, IDLE_TIMEOUT + 1);
        // The host holds a reference while it works with the handle, and
        // drops it in the race.
        ASSERT_EQ(IOCP_AddConnReg(p), 0);

        // Random head starts, mostly short, some as long as the handling of
        // a completion, so that every order of them comes up.
        uint32_t dwSpins[5];
        for (uint32_t& n : dwSpins) n = rng.Below(4) == 0 ? rng.Below(3000) : rng.Below(64);
        auto headStart = [&](int i) {
            for (uint32_t k = 0; k < dwSpins[i]; ++k) std::this_thread::yield();
        };
        racers.Start([&](int i) {
            headStart(i);
            if (i == 0) {
                nSendStatus.store(HostTest::SendTcp(p, more));
            } else if (i == 1) {
                nCloseStatus.store(IOCP_CloseTcpConn(p));
            } else if (i == 2) {
                NetServiceTestAccess::SweepIdleConns(Svc());
            } else {
                nDropStatus.store(IOCP_DelConnReg(p));
            }
        });
        headStart(4);
        peer.Abort();
        ASSERT_TRUE(racers.Wait());

        // Released by the last failing operation. A peer's end seen as a
        // graceful close (Wine) leaves it to the idle check: then nothing is
        // outstanding and every handler has returned its buffer, yet the
        // context is still out.
        const LONG lSerial = s0.lUseSerial;
        SpinUntil([&] {
            const CtxtState s = StateOf(p);
            return s.lUseSerial != lSerial ||
                   (s.lIoCount == 0 && UsageOf(Svc()).nBufs == before.nBufs);
        });
        if (!ReleasedSince(p, lSerial)) {
            ++nSwept;
            Backdate(p, IDLE_TIMEOUT + 1);
            NetServiceTestAccess::SweepIdleConns(Svc());
        }
        ++nRaces;
        const int nSend = nSendStatus.load();
        nSendPosted += nSend == 0 ? 1 : 0;
        nSendRefused += nSend == 10 || nSend == 3 ? 1 : 0;
        nSendOther += nSend != 0 && nSend != 10 && nSend != 3 ? 1 : 0;

        // The last failing operation gives its buffer back just after the
        // release it made; and the idle-check thread's own sweep may hold the
        // context while it tells the host, releasing it just after the one
        // above.
        SpinUntil([&] { return ReleasedSince(p, lSerial) && UsageOf(Svc()) == before; }, 2000);
        const bool bReleased = ReleasedSince(p, lSerial);
        const int nDis = host.nDis.load();
        const Usage now = UsageOf(Svc());
        const int nFree = FreeCountOf(NetServiceTestAccess::CtxtPool(Svc()));
        if ((!bReleased || nDis != 1 || !(now == before) || nFree != nCtxtFree) &&
            firstFailure.empty()) {
            firstFailure = "race " + std::to_string(nRaces) + " (head starts " +
                           std::to_string(dwSpins[0]) + "/" + std::to_string(dwSpins[1]) + "/" +
                           std::to_string(dwSpins[2]) + "/" + std::to_string(dwSpins[3]) + "/" +
                           std::to_string(dwSpins[4]) + ", send status " + std::to_string(nSend) +
                           "): released " + std::to_string(bReleased) + ", disconnect callbacks " +
                           std::to_string(nDis) + ", contexts free " + std::to_string(nFree) +
                           " of " + std::to_string(nCtxtFree) + " before; " + Describe(StateOf(p)) +
                           "; buffers out " + std::to_string(now.nBufs) + " of " +
                           std::to_string(before.nBufs) + " before";
        }
        ASSERT_TRUE(bReleased) << firstFailure;
        ASSERT_EQ(nDis, 1) << firstFailure;
        ASSERT_EQ(now, before) << firstFailure;
        ASSERT_EQ(nFree, nCtxtFree) << "released more than once? " << firstFailure;
        // 3 when the connection had been released before the close came.
        ASSERT_TRUE(nCloseStatus.load() == 0 || nCloseStatus.load() == 3) << nCloseStatus.load();
        ASSERT_EQ(nDropStatus.load(), 0);
        host.pCurrent.store(nullptr);
    }
    EXPECT_EQ(nSendOther, 0) << "a send racing the end gave neither 0, 3 nor 10";
    EXPECT_EQ(host.nForeign.load(), 0) << "a disconnect callback for a context not raced";
    EXPECT_EQ(host.nNotInUse.load(), 0)
        << "disconnect callbacks running for a context no longer in use, the first with "
        << host.FirstNotInUse();
    EXPECT_EQ(host.nWrongUser.load(), 0);
    EXPECT_EQ(host.nConns.load(), nRaces);
#if !defined(_WIN32)
    EXPECT_EQ(SettledFds(), nFdsBefore);
#endif
    EXPECT_GT(nRaces, 0);
    Figure("races_repeated", static_cast<uint64_t>(nRaces));
    Figure("racing_sends_posted", static_cast<uint64_t>(nSendPosted));
    Figure("racing_sends_refused", static_cast<uint64_t>(nSendRefused));
    Figure("releases_left_to_the_sweep", static_cast<uint64_t>(nSwept));
}

class ReliabilityTeardownRace : public RaceTest {};
class SoakTeardownRace : public RaceTest {};

}  // namespace

TEST_F(ReliabilityTeardownRace, EndingsMeetingNotifyOnceAndReleaseOnce) {
    RunRaces(3, Scaled(20000, 5000));
}

TEST_F(SoakTeardownRace, EndingsMeetingNotifyOnceAndReleaseOnce) {
    RunRaces(SoakSeconds(), 1 << 30);
}
