// SPDX-License-Identifier: MIT
// Churn: sixteen peers connect to a listener that keeps only two accepts
// posted, send checksummed messages of 1 byte to 200 KiB in two sends cut at
// random, read the echo and then close or reset, over and over, while the
// host echoes every piece it receives (in two parts, cut at random too) and
// closes live connections of its own now and then. At the end every byte
// came back exactly and in order on every connection that neither side cut
// short, every connection was reported ended exactly once, while still in
// use, and every record, list entry and descriptor is back where it started.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_util.h"

using namespace reltest;

namespace {

constexpr DWORD kParamBase = 0x10000000u;
constexpr uint32_t kMaxConns = 1u << 20;
constexpr size_t kIdLen = 8;
constexpr size_t kHeadLen = 8;  // payload length, then its checksum
constexpr uint32_t kMaxPayload = 200 * 1024;

// One accepted connection as the host sees it. The stream fields are touched
// by that connection's data callbacks only, which never overlap; the test
// reads them once the connection has ended.
struct HostConn {
    explicit HostConn(uint64_t qwSeed) : rng(qwSeed) {}
    SockCtxt* p = nullptr;
    LONG lSerial = 0;
    Rng rng;
    uint64_t qwRecv = 0;
    uint64_t qwEchoed = 0;
    uint64_t qwChecked = 0;  // payload bytes whose checksum held
    int nBadChecksum = 0;
    int nEchoRefused = 0;
    int nLastRefusal = 0;
    bool bHaveId = false;
    uint64_t qwId = 0;
    std::string gather;  // bytes of the id or of a header still incomplete
    uint32_t dwLeft = 0;
    uint32_t dwLen = 0;
    uint32_t dwWant = 0;
    uint32_t dwSum = 0;
    // Guarded by the host's live-set mutex.
    bool bEnded = false;
    int nLivePos = -1;
    std::atomic<int> nDis{0};
    std::atomic<bool> bHostClosed{false};
};

class ChurnHost : public Host {
  public:
    explicit ChurnHost(uint32_t dwSeed)
        : m_dwSeed(dwSeed), m_slots(new std::atomic<HostConn*>[kMaxConns]) {
        for (uint32_t i = 0; i < kMaxConns; ++i) m_slots[i].store(nullptr);
    }
    ~ChurnHost() override {
        Unregister();
        const uint32_t n = Accepted();
        for (uint32_t i = 0; i < n; ++i) delete m_slots[i].load();
    }

    uint32_t Accepted() const { return std::min(m_nConns.load(), kMaxConns); }
    HostConn* At(uint32_t i) const { return m_slots[i].load(); }

    void OnConn(const sockaddr_in*, const sockaddr_in*, SockCtxt* p, DWORD,
                DWORD* pdwSockParam) override {
        const uint32_t i = m_nConns.fetch_add(1);
        if (i >= kMaxConns) {
            ++nOverflow;
            return;
        }
        HostConn* pConn = new HostConn((static_cast<uint64_t>(m_dwSeed) << 32) ^ i);
        pConn->p = p;
        const CtxtState s = StateOf(p);
        pConn->lSerial = s.lUseSerial;
        if (s.bUsing != 1 || s.byStatus != SOCKSTATUS_CONNECTED) ++nBadState;
        m_slots[i].store(pConn);
        *pdwSockParam = kParamBase + i;
    }

    void OnRecv(DWORD dwSockType, const unsigned char* pData, DWORD dwLen, const sockaddr_in*,
                SockCtxt* p, DWORD dwSockParam) override {
        HostConn* pConn = Find(p, dwSockParam);
        if (pConn == nullptr || dwSockType != SOCKTYPE_TCP) return;
        const int nStatus = SendTcpSplit(p, reinterpret_cast<const char*>(pData), dwLen,
                                         pConn->rng.Below(dwLen + 1));
        if (nStatus == 0) {
            pConn->qwEchoed += dwLen;
        } else {
            ++pConn->nEchoRefused;
            pConn->nLastRefusal = nStatus;
        }
        pConn->qwRecv += dwLen;
        Parse(pConn, reinterpret_cast<const char*>(pData), dwLen);
    }

    void OnSend(SockCtxt*, DWORD) override { ++nSends; }

    void OnDis(SockCtxt* p, DWORD dwSockParam) override {
        HostConn* pConn = Find(p, dwSockParam);
        if (pConn == nullptr) return;
        // The handle must still stand for the use that ends.
        const CtxtState s = StateOf(p);
        if (s.bUsing != 1 || s.lUseSerial != pConn->lSerial) ++nDisNotInUse;
        pConn->nDis.fetch_add(1);
        std::lock_guard<std::mutex> lock(m_liveMutex);
        pConn->bEnded = true;
        RemoveLive(pConn);
    }

    // One host-side close of a live connection chosen at random. The
    // reference taken while the connection is known live keeps its context
    // from being handed out again before the close is made.
    bool CloseOneLive(Rng* pRng) {
        HostConn* pConn = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_liveMutex);
            if (m_live.empty()) return false;
            pConn = m_live[pRng->Below(static_cast<uint32_t>(m_live.size()))];
            if (IOCP_AddConnReg(pConn->p) != 0) ++nBadHostClose;
            pConn->bHostClosed.store(true);
        }
        if (IOCP_CloseTcpConn(pConn->p) != 0) ++nBadHostClose;
        if (IOCP_DelConnReg(pConn->p) != 0) ++nBadHostClose;
        ++nHostCloses;
        return true;
    }

    std::atomic<int> nOverflow{0};
    std::atomic<int> nBadState{0};
    std::atomic<int> nBadParam{0};
    std::atomic<int> nDisNotInUse{0};
    std::atomic<int> nBadHostClose{0};
    std::atomic<int> nHostCloses{0};
    std::atomic<uint64_t> nSends{0};

  private:
    HostConn* Find(SockCtxt* p, DWORD dwSockParam) {
        const uint32_t i = dwSockParam - kParamBase;
        HostConn* pConn = i < kMaxConns ? m_slots[i].load() : nullptr;
        if (pConn == nullptr || pConn->p != p) {
            ++nBadParam;
            return nullptr;
        }
        return pConn;
    }

    // Gathers bytes into pConn->gather until it holds n; true when it does.
    static bool Gather(HostConn* pConn, const char*& pData, size_t& nLen, size_t n) {
        const size_t nTake = std::min(n - pConn->gather.size(), nLen);
        pConn->gather.append(pData, nTake);
        pData += nTake;
        nLen -= nTake;
        return pConn->gather.size() == n;
    }

    // The stream: an 8-byte id, then messages of a length, a checksum and the
    // payload. Checks every checksum as the bytes come.
    void Parse(HostConn* pConn, const char* pData, size_t nLen) {
        while (nLen > 0) {
            if (!pConn->bHaveId) {
                if (!Gather(pConn, pData, nLen, kIdLen)) return;
                std::memcpy(&pConn->qwId, pConn->gather.data(), kIdLen);
                pConn->gather.clear();
                pConn->bHaveId = true;
                AddLive(pConn);
                continue;
            }
            if (pConn->dwLeft == 0) {
                if (!Gather(pConn, pData, nLen, kHeadLen)) return;
                std::memcpy(&pConn->dwLen, pConn->gather.data(), 4);
                std::memcpy(&pConn->dwWant, pConn->gather.data() + 4, 4);
                pConn->gather.clear();
                pConn->dwLeft = pConn->dwLen;
                pConn->dwSum = Fnv1a(nullptr, 0);
                if (pConn->dwLen == 0 || pConn->dwLen > kMaxPayload) {
                    ++pConn->nBadChecksum;  // the framing itself is lost
                    return;
                }
                continue;
            }
            const size_t nTake = std::min<size_t>(pConn->dwLeft, nLen);
            pConn->dwSum = Fnv1a(pData, nTake, pConn->dwSum);
            pData += nTake;
            nLen -= nTake;
            pConn->dwLeft -= static_cast<uint32_t>(nTake);
            if (pConn->dwLeft == 0) {
                if (pConn->dwSum == pConn->dwWant) {
                    pConn->qwChecked += pConn->dwLen;
                } else {
                    ++pConn->nBadChecksum;
                }
            }
        }
    }

    void AddLive(HostConn* pConn) {
        std::lock_guard<std::mutex> lock(m_liveMutex);
        if (pConn->bEnded || pConn->nLivePos >= 0) return;
        pConn->nLivePos = static_cast<int>(m_live.size());
        m_live.push_back(pConn);
    }
    void RemoveLive(HostConn* pConn) {
        if (pConn->nLivePos < 0) return;
        HostConn* pLast = m_live.back();
        m_live[pConn->nLivePos] = pLast;
        pLast->nLivePos = pConn->nLivePos;
        m_live.pop_back();
        pConn->nLivePos = -1;
    }

    const uint32_t m_dwSeed;
    std::unique_ptr<std::atomic<HostConn*>[]> m_slots;
    std::atomic<uint32_t> m_nConns{0};
    std::mutex m_liveMutex;
    std::vector<HostConn*> m_live;  // connections whose id arrived and that have not ended
};

// What one peer thread did.
struct PeerLog {
    uint64_t qwConns = 0;
    uint64_t qwResets = 0;
    uint64_t qwBytesSent = 0;
    uint64_t qwBytesVerified = 0;
    int nConnectFailed = 0;
    int nMismatch = 0;
    std::string firstMismatch;
    std::vector<std::pair<uint64_t, uint64_t>> whole;  // closed by the peer: id, bytes sent
    std::vector<uint64_t> cut;                         // ended before the echo was whole
};

std::string MakeMessage(Rng* pRng, bool bWithId, uint64_t qwId) {
    const uint32_t dwKind = pRng->Below(16);
    const uint32_t dwLen = dwKind < 8    ? 1 + pRng->Below(64)
                           : dwKind < 14 ? 1 + pRng->Below(8192)
                                         : 1 + pRng->Below(kMaxPayload);
    std::string msg(bWithId ? kIdLen : 0, '\0');
    if (bWithId) std::memcpy(&msg[0], &qwId, kIdLen);
    const size_t nHead = msg.size();
    msg.resize(nHead + kHeadLen + dwLen);
    pRng->Fill(&msg[nHead + kHeadLen], dwLen);
    const uint32_t dwSum = Fnv1a(&msg[nHead + kHeadLen], dwLen);
    std::memcpy(&msg[nHead], &dwLen, 4);
    std::memcpy(&msg[nHead + 4], &dwSum, 4);
    return msg;
}

// Reads n bytes of echo and checks them against the start of want.
bool ReadEcho(SOCKET s, const std::string& want, size_t n, uint64_t qwId, PeerLog* pLog) {
    std::string got;
    const bool bWhole = RecvExactly(s, n, &got);
    pLog->qwBytesVerified += got.size();
    if (got.compare(0, got.size(), want, 0, got.size()) != 0) {
        ++pLog->nMismatch;
        if (pLog->firstMismatch.empty()) {
            size_t i = 0;
            while (i < got.size() && got[i] == want[i]) ++i;
            pLog->firstMismatch = "connection " + std::to_string(qwId) + ": echo differs at byte " +
                                  std::to_string(i) + " of a " + std::to_string(want.size()) +
                                  "-byte message";
        }
    }
    return bWhole;
}

void RunPeer(int nThread, uint32_t dwSeed, uint16_t wPort,
             std::chrono::steady_clock::time_point deadline, PeerLog* pLog) {
    Rng rng((static_cast<uint64_t>(dwSeed) << 8) + static_cast<uint64_t>(nThread));
    for (uint64_t k = 0; std::chrono::steady_clock::now() < deadline; ++k) {
        const uint64_t qwId = (static_cast<uint64_t>(nThread + 1) << 40) | k;
        Sock s = ConnectLoopback(wPort);
        if (!s.Valid()) {
            ++pLog->nConnectFailed;
            continue;
        }
        ++pLog->qwConns;
        const int nMsgs = 1 + static_cast<int>(rng.Below(3));
        const int nResetAt = rng.Below(10) < 3 ? static_cast<int>(rng.Below(nMsgs)) : -1;
        uint64_t qwSent = 0;
        bool bCut = false;
        for (int m = 0; m < nMsgs && !bCut; ++m) {
            const std::string msg = MakeMessage(&rng, m == 0, qwId);
            const size_t nCut = rng.Below(static_cast<uint32_t>(msg.size()) + 1);
            if (!SendAll(s.Get(), msg.substr(0, nCut)) || !SendAll(s.Get(), msg.substr(nCut))) {
                bCut = true;
                break;
            }
            qwSent += msg.size();
            if (m == nResetAt) {
                // Reset with part of the echo still on its way.
                ReadEcho(s.Get(), msg, rng.Below(static_cast<uint32_t>(msg.size()) + 1), qwId,
                         pLog);
                break;
            }
            if (!ReadEcho(s.Get(), msg, msg.size(), qwId, pLog)) bCut = true;
        }
        pLog->qwBytesSent += qwSent;
        if (nResetAt >= 0 && !bCut) {
            s.Abort();
            ++pLog->qwResets;
        } else if (bCut) {
            pLog->cut.push_back(qwId);
        } else {
            s.Close();
            pLog->whole.emplace_back(qwId, qwSent);
        }
    }
}

class ChurnTest : public HostTest {
  protected:
    void RunChurn(int nSeconds);
    // A member, so that it outlives the service, which the fixture stops
    // before its members go: no callback can reach a host that is gone.
    std::unique_ptr<ChurnHost> m_pHost;
};

void ChurnTest::RunChurn(int nSeconds) {
    const int kPeers = 16;
    const uint32_t dwSeed = Seed();
    Note("churn seed " + std::to_string(dwSeed) + " (TALVORN_SEED replays it), " +
         std::to_string(nSeconds) + " s, " + std::to_string(kPeers) + " peers");
#if !defined(_WIN32)
    const int nFdsBefore = SettledFds();
#endif
    const ServiceCounts countsBefore = Counts();
    const Usage before = UsageOf(Svc());
    ASSERT_EQ(before, (Usage{0, 0, 0, 0}));

    m_pHost.reset(new ChurnHost(dwSeed));
    ChurnHost& host = *m_pHost;
    ASSERT_EQ(host.Register(), 0);
    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListener(&wPort, 2);
    ASSERT_NE(pListen, nullptr);

    // The host's own closes: about one connection in ten.
    std::mutex stopMutex;
    std::condition_variable stopCv;
    bool bStop = false;
    std::thread closer([&] {
        Rng rng(dwSeed ^ 0xC105Eu);
        std::unique_lock<std::mutex> lock(stopMutex);
        while (!stopCv.wait_for(lock, std::chrono::microseconds(200 + rng.Below(2000)),
                                [&] { return bStop; })) {
            if (static_cast<uint32_t>(host.nHostCloses.load()) * 10 < host.Accepted()) {
                lock.unlock();
                host.CloseOneLive(&rng);
                lock.lock();
            }
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    std::vector<PeerLog> logs(kPeers);
    std::vector<std::thread> peers;
    for (int t = 0; t < kPeers; ++t) {
        peers.emplace_back(RunPeer, t, dwSeed, wPort, deadline, &logs[t]);
    }
    for (std::thread& t : peers) t.join();
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        bStop = true;
    }
    stopCv.notify_all();
    closer.join();

    // Every peer has closed or reset its end: every accepted connection ends.
    auto allEnded = [&] {
        const uint32_t n = host.Accepted();
        for (uint32_t i = 0; i < n; ++i) {
            HostConn* pConn = host.At(i);
            if (pConn == nullptr || pConn->nDis.load() == 0) return false;
        }
        return true;
    };
    EXPECT_TRUE(WaitUntil(allEnded)) << "accepted connections that were never reported ended";
    // The peer-closed ones wait for the idle check; age them and sweep.
    ASSERT_TRUE(SweepAllConns(Svc()));
    ASSERT_EQ(IOCP_CloseTcpListen(pListen), 0);
    ASSERT_TRUE(WaitUntil([&] { return UsageOf(Svc()) == before; })) << UsageOf(Svc());
    const ServiceCounts countsAfter = Counts();

    // Everything the peers saw.
    PeerLog all;
    for (const PeerLog& l : logs) {
        all.qwConns += l.qwConns;
        all.qwResets += l.qwResets;
        all.qwBytesSent += l.qwBytesSent;
        all.qwBytesVerified += l.qwBytesVerified;
        all.nConnectFailed += l.nConnectFailed;
        all.nMismatch += l.nMismatch;
        if (all.firstMismatch.empty()) all.firstMismatch = l.firstMismatch;
        all.whole.insert(all.whole.end(), l.whole.begin(), l.whole.end());
        all.cut.insert(all.cut.end(), l.cut.begin(), l.cut.end());
    }
    EXPECT_EQ(all.nMismatch, 0) << all.firstMismatch;
    EXPECT_EQ(all.nConnectFailed, 0);

    // Everything the host saw, by connection.
    const uint32_t nAccepted = host.Accepted();
    std::map<uint64_t, HostConn*> byId;
    int nNoDis = 0, nManyDis = 0, nBadSum = 0;
    uint64_t qwHostChecked = 0, qwHostRecv = 0;
    std::string firstBad;
    for (uint32_t i = 0; i < nAccepted; ++i) {
        HostConn* pConn = host.At(i);
        ASSERT_NE(pConn, nullptr);
        const int nDis = pConn->nDis.load();
        nNoDis += nDis == 0 ? 1 : 0;
        nManyDis += nDis > 1 ? 1 : 0;
        nBadSum += pConn->nBadChecksum;
        qwHostChecked += pConn->qwChecked;
        qwHostRecv += pConn->qwRecv;
        if (nDis != 1 && firstBad.empty()) {
            firstBad = "connection " + std::to_string(pConn->qwId) + " (host value " +
                       std::to_string(kParamBase + i) + "): " + std::to_string(nDis) +
                       " disconnect callbacks, host-closed " +
                       std::to_string(pConn->bHostClosed.load());
        }
        if (pConn->bHaveId) byId[pConn->qwId] = pConn;
    }
    EXPECT_EQ(nNoDis, 0) << "connections released without a disconnect callback; " << firstBad;
    EXPECT_EQ(nManyDis, 0) << "connections reported ended more than once; " << firstBad;
    EXPECT_EQ(nBadSum, 0) << "messages whose checksum failed on the host";
    EXPECT_EQ(host.nDisNotInUse.load(), 0) << "disconnect callbacks for a context not in use";
    EXPECT_EQ(host.nBadParam.load(), 0) << "callbacks with a handle or value not their own";
    EXPECT_EQ(host.nBadState.load(), 0);
    EXPECT_EQ(host.nBadHostClose.load(), 0);
    EXPECT_EQ(host.nOverflow.load(), 0);
    EXPECT_EQ(host.nWrongUser.load(), 0);

    // Closed by the peer after the whole echo: the host got every byte and
    // echoed every byte. Cut short: only the host's own close may do that.
    int nWholeWrong = 0, nCutUnexplained = 0;
    std::string firstWrong;
    for (const auto& w : all.whole) {
        auto it = byId.find(w.first);
        if (it == byId.end() || it->second->qwRecv != w.second ||
            it->second->qwEchoed != w.second || it->second->nEchoRefused != 0) {
            ++nWholeWrong;
            if (firstWrong.empty()) {
                firstWrong =
                    "connection " + std::to_string(w.first) + ": sent " + std::to_string(w.second);
                if (it != byId.end()) {
                    firstWrong += ", host got " + std::to_string(it->second->qwRecv) + ", echoed " +
                                  std::to_string(it->second->qwEchoed) + ", last refusal " +
                                  std::to_string(it->second->nLastRefusal);
                }
            }
        }
    }
    for (uint64_t qwId : all.cut) {
        auto it = byId.find(qwId);
        if (it == byId.end() || !it->second->bHostClosed.load()) ++nCutUnexplained;
    }
    EXPECT_EQ(nWholeWrong, 0) << firstWrong;
    EXPECT_EQ(nCutUnexplained, 0) << "echoes cut short on connections the host never closed";

    EXPECT_EQ(countsAfter.nConns, 0);
    EXPECT_EQ(countsAfter.nListens, 0);
    EXPECT_EQ(countsAfter.nCtxtFree, countsAfter.nCtxtTotal);
    EXPECT_EQ(countsAfter.nBufFree, countsAfter.nBufTotal);
#if !defined(_WIN32)
    EXPECT_EQ(SettledFds(), nFdsBefore) << "descriptors left open";
#endif

    Figure("connections_churned", nAccepted);
    Figure("peer_connections_closed_whole", all.whole.size());
    Figure("peer_connections_reset", all.qwResets);
    Figure("host_closes", static_cast<uint64_t>(host.nHostCloses.load()));
    Figure("connections_cut_by_host_close", all.cut.size());
    Figure("bytes_echoed_and_checked_by_peers", all.qwBytesVerified);
    Figure("bytes_checksummed_by_host", qwHostChecked);
    Figure("bytes_received_by_host", qwHostRecv);
    Figure("send_completions", host.nSends.load());
    Figure("context_records_grown", countsAfter.nCtxtTotal - countsBefore.nCtxtTotal);
    Figure("buffer_records_grown", countsAfter.nBufTotal - countsBefore.nBufTotal);
}

class ReliabilityChurn : public ChurnTest {};
class SoakChurn : public ChurnTest {};

}  // namespace

TEST_F(ReliabilityChurn, EveryByteEchoedEveryConnectionEndedOnceNothingLeaked) { RunChurn(3); }

TEST_F(SoakChurn, EveryByteEchoedEveryConnectionEndedOnceNothingLeaked) { RunChurn(SoakSeconds()); }
