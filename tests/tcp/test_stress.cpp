// SPDX-License-Identifier: MIT
// Many peers at once: connect, send checksummed data, and end their
// connections in three ways (graceful close after reading the echo, reset,
// or closed by the host) while the host echoes every piece it receives.
// Every byte is checked both ways, every connection is reported ended
// exactly once, and every context and buffer is back in its pool at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/host_fixture.h"

using namespace tvtest;

namespace {

class TcpStress : public HostTest {};

enum Kind : char { kGraceful = 0, kReset = 1, kHostClose = 2 };

// Header: 4 bytes id, 4 bytes payload length, 1 byte kind; then the payload.
const size_t kHeader = 9;

std::string Message(uint32_t nId) {
    const uint32_t nLen = 1 + (nId * 7919u) % 12000u;
    std::string head(kHeader, '\0');
    std::memcpy(&head[0], &nId, 4);
    std::memcpy(&head[4], &nLen, 4);
    head[8] = static_cast<char>(nId % 3);
    return head + Pattern(nLen, nId);
}

// Host-closed connections, handed from the data callback to the closer.
class CloseQueue {
  public:
    void Push(SockCtxt* p) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(p);
        }
        m_cv.notify_one();
    }
    // Null once Stop was called and the queue is empty.
    SockCtxt* Pop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_bStop || !m_queue.empty(); });
        if (m_queue.empty()) return nullptr;
        SockCtxt* p = m_queue.front();
        m_queue.pop_front();
        return p;
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_cv.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<SockCtxt*> m_queue;
    bool m_bStop = false;
};

// The connections that were accepted but not reported ended, with what the
// host received on each and the state of its context.
std::string NotEnded(const Events& e) {
    std::string out;
    for (const ConnEvent& c : e.conns) {
        if (e.DisForParam(c.dwSetParam) != 0) continue;
        const std::string got = e.BytesForParam(c.dwSetParam);
        uint32_t nId = 0;
        if (got.size() >= 4) std::memcpy(&nId, got.data(), 4);
        CtxtState s = StateOf(c.pSockCtxt);
        char sz[200];
        std::snprintf(sz, sizeof(sz),
                      "[id %u kind %d: %zu of %zu bytes; using %d notified %d io %d socket %s] ",
                      static_cast<unsigned>(nId), got.size() >= 4 ? static_cast<int>(nId % 3) : -1,
                      got.size(), got.size() >= 4 ? Message(nId).size() : size_t(0),
                      static_cast<int>(s.bUsing), static_cast<int>(s.bDisconnNotified),
                      static_cast<int>(s.lIoCount),
                      s.hSocket == INVALID_SOCKET ? "closed" : "open");
        out += sz;
        for (const DisEvent& d : e.diss) {
            if (d.pSockCtxt != c.pSockCtxt) continue;
            std::snprintf(sz, sizeof(sz), "(that context ended with value %08X) ",
                          static_cast<unsigned>(d.dwSockParam));
            out += sz;
        }
        std::snprintf(sz, sizeof(sz), "(context " TV_PTR ", value now %08X, set %08X) ",
                      reinterpret_cast<uintptr_t>(c.pSockCtxt),
                      static_cast<unsigned>(s.dwSockParam), static_cast<unsigned>(c.dwSetParam));
        out += sz;
    }
    return out;
}

}  // namespace

TEST_F(TcpStress, PeersSendAndEndWhileTheHostEchoesAndClosesOthers) {
    const int nThreads = 8;
    const int nPerThread = 30;
    const int nConns = nThreads * nPerThread;
    const int nAccepts = 8;

    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, nAccepts), nullptr);

    // The host: echo every piece; hand host-closed connections to the closer
    // once their header has arrived.
    CloseQueue closeQueue;
    std::mutex headMutex;
    std::map<DWORD, std::string> heads;  // the first bytes of each connection
    std::atomic<int> nBadEcho{0};
    rec.onRecv = [&](const RecvEvent& r) {
        const int n = HostTest::SendTcp(r.pSockCtxt, r.data);
        if (n != 0 && n != 10) ++nBadEcho;  // 10: the connection went meanwhile
        std::lock_guard<std::mutex> lock(headMutex);
        std::string& head = heads[r.dwSockParam];
        if (head.size() >= kHeader) return;
        head += r.data.substr(0, kHeader - head.size());
        if (head.size() >= kHeader && head[8] == kHostClose) closeQueue.Push(r.pSockCtxt);
    };
    std::atomic<int> nBadClose{0};
    std::thread closer([&] {
        for (SockCtxt* p = closeQueue.Pop(); p != nullptr; p = closeQueue.Pop()) {
            if (IOCP_CloseTcpConn(p) != 0) ++nBadClose;
        }
    });

    // The peers.
    std::atomic<int> nConnectFailed{0};
    std::atomic<int> nEchoWrong{0};
    std::vector<std::thread> peers;
    for (int t = 0; t < nThreads; ++t) {
        peers.emplace_back([&, t] {
            for (int k = 0; k < nPerThread; ++k) {
                const uint32_t nId = static_cast<uint32_t>(t * nPerThread + k);
                const std::string msg = Message(nId);
                Sock s = ConnectLoopback(wPort);
                if (!s.Valid()) {
                    ++nConnectFailed;
                    continue;
                }
                const bool bSent = SendAll(s.Get(), msg);
                switch (nId % 3) {
                    case kGraceful: {
                        std::string echo;
                        if (!bSent || !RecvExactly(s.Get(), msg.size(), &echo) || echo != msg) {
                            ++nEchoWrong;
                        }
                        s.Close();
                        break;
                    }
                    case kReset:
                        s.Abort();
                        break;
                    case kHostClose: {
                        std::string echo;
                        WaitPeerEnd(s.Get(), kWaitMs, &echo);
                        if (msg.compare(0, echo.size(), echo) != 0) ++nEchoWrong;
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& t : peers) t.join();
    EXPECT_EQ(nConnectFailed.load(), 0);
    EXPECT_EQ(nEchoWrong.load(), 0) << "echoes differing from what the peer sent";

    // A peer that resets its connection before the library has accepted it
    // may never be seen (the system can drop it from the backlog); every
    // other peer must have been accepted.
    const size_t nResets = static_cast<size_t>(nConns / 3);
    const bool bAllEnded = rec.Wait(
        [&](const Events& ev) {
            return ev.conns.size() + nResets >= static_cast<size_t>(nConns) &&
                   ev.diss.size() == ev.conns.size();
        },
        30000);
    closeQueue.Stop();
    closer.join();
    ASSERT_TRUE(bAllEnded) << rec.Snapshot().conns.size() << " accepted, "
                           << rec.Snapshot().diss.size() << " ended of " << nConns << "; "
                           << NotEnded(rec.Snapshot());
    EXPECT_EQ(nBadEcho.load(), 0);
    EXPECT_EQ(nBadClose.load(), 0);

    // Released at once or by the idle check: all back in the pools.
    ASSERT_TRUE(SweepAllConns(Svc()));
    EXPECT_TRUE(WaitUntil([&] {
        ServiceCounts c = Counts();
        return c.nCtxtFree == c.nCtxtTotal - 1 && c.nBufFree == c.nBufTotal - nAccepts;
    })) << "contexts "
        << Counts().nCtxtFree << "/" << Counts().nCtxtTotal << ", buffers " << Counts().nBufFree
        << "/" << Counts().nBufTotal;
    EXPECT_EQ(Counts().nConns, 0);

    // Every accepted connection reported ended once; what the host received
    // is what its peer sent, whole for the graceful ones; no peer that kept
    // its connection open went unseen.
    Events e = rec.Snapshot();
    EXPECT_EQ(e.diss.size(), e.conns.size());
    std::set<uint32_t> seenIds;
    for (const ConnEvent& c : e.conns) {
        const DWORD dwParam = c.dwSetParam;
        EXPECT_EQ(e.DisForParam(dwParam), 1) << "connection " << std::hex << dwParam;
        const std::string got = e.BytesForParam(dwParam);
        if (got.size() < 4) continue;  // a reset may lose everything
        uint32_t nId = 0;
        std::memcpy(&nId, got.data(), 4);
        ASSERT_LT(nId, static_cast<uint32_t>(nConns));
        EXPECT_TRUE(seenIds.insert(nId).second) << "id " << nId << " twice";
        const std::string msg = Message(nId);
        EXPECT_EQ(msg.compare(0, got.size(), got), 0) << "bytes of id " << nId << " differ";
        if (nId % 3 == kGraceful) {
            EXPECT_EQ(got.size(), msg.size()) << "id " << nId;
        }
    }
    for (uint32_t nId = 0; nId < static_cast<uint32_t>(nConns); ++nId) {
        if (nId % 3 != kReset) {
            EXPECT_EQ(seenIds.count(nId), 1u) << "id " << nId << " unseen";
        }
    }
}
