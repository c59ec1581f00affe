// SPDX-License-Identifier: MIT
// Descriptor exhaustion: with the process's descriptor limit lowered to a few
// above what is open, peers take the last descriptors and then connect, so
// the listener can neither accept nor make accept sockets. It says so in its
// log, counts the accepts it could not keep posted, and once the peers are
// gone and the limit is back it posts them again and serves: a new
// connection is accepted and echoed, every connection that arrived meanwhile
// is accepted and ended once, and every descriptor is accounted for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reliability/reliability_util.h"
#include "udp/udp_test_util.h"

#if !defined(_WIN32)
#include <sys/resource.h>

#include <algorithm>
#endif

using namespace reltest;

#if defined(_WIN32)

namespace {

class ReliabilityDescriptors : public HostTest {};

}  // namespace

TEST_F(ReliabilityDescriptors, ListenerRecoversOnceDescriptorsAreFreed) {
    GTEST_SKIP() << "Windows has no per-process descriptor limit a test could lower "
                    "(RLIMIT_NOFILE is a posix limit)";
}

#else

namespace {

class EchoHost : public Host {
  public:
    void OnConn(const sockaddr_in*, const sockaddr_in*, SockCtxt*, DWORD,
                DWORD* pdwSockParam) override {
        *pdwSockParam = 0xFD000000u + static_cast<DWORD>(++nConns);
    }
    void OnRecv(DWORD, const unsigned char* pData, DWORD dwLen, const sockaddr_in*, SockCtxt* p,
                DWORD) override {
        if (SendTcpSplit(p, reinterpret_cast<const char*>(pData), dwLen, 0) != 0) ++nEchoRefused;
    }
    void OnDis(SockCtxt*, DWORD) override { ++nDiss; }

    std::atomic<int> nConns{0};
    std::atomic<int> nDiss{0};
    std::atomic<int> nEchoRefused{0};
};

// Descriptor numbers the process has open.
std::vector<int> OpenFdNumbers() {
    std::vector<int> fds;
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) return fds;
    const int nSelf = dirfd(pDir);
    while (dirent* pEnt = readdir(pDir)) {
        if (pEnt->d_name[0] == '.') continue;
        const int fd = std::atoi(pEnt->d_name);
        if (fd != nSelf) fds.push_back(fd);
    }
    closedir(pDir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// The soft limit that leaves exactly nFree descriptor numbers unused: new
// descriptors take the lowest free number below the limit.
rlim_t LimitLeaving(int nFree) {
    const std::vector<int> fds = OpenFdNumbers();
    rlim_t limit = 0;
    for (;;) {
        const long nBelow = std::count_if(fds.begin(), fds.end(),
                                          [&](int fd) { return static_cast<rlim_t>(fd) < limit; });
        if (static_cast<long>(limit) - nBelow >= nFree) return limit;
        ++limit;
    }
}

// Restores the descriptor limit on every way out of the test.
class LimitGuard {
  public:
    LimitGuard() { m_bSaved = getrlimit(RLIMIT_NOFILE, &m_saved) == 0; }
    ~LimitGuard() { Restore(); }
    bool Lower(rlim_t soft) {
        if (!m_bSaved) return false;
        rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        return setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    void Restore() {
        if (m_bSaved) setrlimit(RLIMIT_NOFILE, &m_saved);
    }

  private:
    rlimit m_saved;
    bool m_bSaved = false;
};

LONG DeficitOf(SockCtxt* pListen) {
    AutoLock lock(&pListen->csLock);
    return pListen->lAcceptDeficit;
}

class ReliabilityDescriptors : public HostTest {
  protected:
    EchoHost host;  // a member: it outlives the service the fixture stops
};

}  // namespace

TEST_F(ReliabilityDescriptors, ListenerRecoversOnceDescriptorsAreFreed) {
    const int kAccepts = 4;
    const int kFree = 24;
    ASSERT_EQ(host.Register(), 0);
    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListener(&wPort, kAccepts);
    ASSERT_NE(pListen, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return StateOf(pListen).lIoCount == kAccepts; }));
    // One connection served before: it also runs every callback once, so
    // that nothing the sanitized builds check on a first call (which opens a
    // pipe) comes first while no descriptor is left.
    {
        Sock warm = ConnectLoopback(wPort);
        ASSERT_TRUE(SendAll(warm.Get(), "warm"));
        std::string got;
        ASSERT_TRUE(RecvExactly(warm.Get(), 4, &got));
        warm.Close();
        ASSERT_TRUE(WaitUntil([&] { return host.nDiss.load() == 1; }));
        ASSERT_TRUE(SweepAllConns(Svc()));
        ASSERT_TRUE(WaitUntil([&] { return StateOf(pListen).lIoCount == kAccepts; }));
    }
    const int nConnsBefore = host.nConns.load();
    const udptest::LogWatch postFailed("g_lpfnAcceptEx Failed, Error:");
    const udptest::LogWatch acceptFailed("GQCS ACCEPT_POSTED Failed");
    const int nFdsBefore = SettledFds();

    // The peers' sockets take the last free descriptors first; their
    // connects then need none, but each accept does.
    std::vector<Sock> peers;
    LONG lPeakDeficit = 0;
    size_t nPeers = 0;
    {
        LimitGuard limit;
        ASSERT_TRUE(limit.Lower(LimitLeaving(kFree)));
        for (int i = 0; i < 4 * kFree; ++i) {
            Sock s = TcpSocket();
            if (!s.Valid()) break;
            peers.push_back(std::move(s));
        }
        const sockaddr_in to = Loopback(wPort);
        int nConnected = 0;
        for (Sock& s : peers) {
            nConnected +=
                connect(s.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 ? 1 : 0;
        }
        EXPECT_GE(peers.size(), static_cast<size_t>(kFree - 2)) << "the limit left too few";
        EXPECT_LT(peers.size(), static_cast<size_t>(4 * kFree)) << "the limit did not hold";
        EXPECT_EQ(nConnected, static_cast<int>(peers.size()));
        // The accepts the listener had posted fail, and none can be made.
        WaitUntil(
            [&] {
                lPeakDeficit = std::max(lPeakDeficit, DeficitOf(pListen));
                return lPeakDeficit == kAccepts;
            },
            3000);
        EXPECT_GT(lPeakDeficit, 0) << "no accept failed for want of descriptors";
        nPeers = peers.size();
        // Freed: the peers go, the limit comes back.
        peers.clear();
    }
    const int nLinesPost = postFailed.New();
    const int nLinesAccept = acceptFailed.New();
    EXPECT_GT(nLinesPost + nLinesAccept, 0) << "the listener logged none of its failed accepts";
    EXPECT_GE(nLinesPost, 1) << "no \"" << postFailed.Text() << "\" line";

    // The sweep posts what is missing; the connections that waited in the
    // backlog are accepted and end at once (their peers are gone), and a
    // new one is served.
    NetServiceTestAccess::TopUpAccepts(Svc());
    EXPECT_EQ(DeficitOf(pListen), 0);
    Sock fresh = ConnectLoopback(wPort);
    ASSERT_TRUE(fresh.Valid());
    ASSERT_TRUE(SendAll(fresh.Get(), "served again"));
    std::string got;
    ASSERT_TRUE(RecvExactly(fresh.Get(), 12, &got));
    EXPECT_EQ(got, "served again");
    fresh.Close();
    EXPECT_TRUE(WaitUntil([&] { return host.nDiss.load() == host.nConns.load(); }))
        << host.nConns.load() << " accepted, " << host.nDiss.load() << " ended";
    ASSERT_TRUE(SweepAllConns(Svc()));
    EXPECT_TRUE(WaitUntil([&] { return StateOf(pListen).lIoCount == kAccepts; }));
    EXPECT_EQ(DeficitOf(pListen), 0);
    EXPECT_EQ(host.nEchoRefused.load(), 0);
    EXPECT_EQ(host.nWrongUser.load(), 0);
    // A connection of the backlog may still be accepted after that sweep
    // (its peer long gone): each round sweeps again.
    EXPECT_TRUE(WaitUntil([&] {
        BackdateConns(Svc(), IDLE_TIMEOUT + 1000);
        NetServiceTestAccess::SweepIdleConns(Svc());
        return UsageOf(Svc()) == (Usage{1, kAccepts, 0, 1});
    })) << UsageOf(Svc());
    const int nFdsAfter = SettledFds();
    EXPECT_EQ(nFdsAfter, nFdsBefore);

    Figure("descriptors_taken_by_peers_until_none_was_left", nPeers);
    Figure("connections_accepted_after_recovery",
           static_cast<uint64_t>(host.nConns.load() - nConnsBefore));
    Figure("accepts_short_at_the_peak", static_cast<uint64_t>(lPeakDeficit));
    Figure("failed_accept_post_lines", static_cast<uint64_t>(nLinesPost));
    Figure("failed_accept_completion_lines", static_cast<uint64_t>(nLinesAccept));
    Figure("descriptors_open_before", static_cast<uint64_t>(nFdsBefore));
    Figure("descriptors_open_after_recovery", static_cast<uint64_t>(nFdsAfter));
}

#endif
