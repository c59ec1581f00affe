// SPDX-License-Identifier: MIT
// What the reliability tests share: the seed they print and can be given,
// how long a bounded run and a soak run last, the figures they report, a
// checksum, a small random generator, the process's open descriptors, and a
// host whose four callbacks are virtual functions of one object (the
// recorder of the host fixture keeps every byte, which a load test cannot
// afford).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "support/host_fixture.h"

#if !defined(_WIN32)
#include <dirent.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TV_REL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TV_REL_SANITIZED 1
#endif

namespace reltest {

using namespace tvtest;

#if defined(TV_REL_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Counts of a load test: the sanitized builds run several times slower, so
// they do less per run to stay within the same time.
inline int Scaled(int nNative, int nSanitized) { return kSanitized ? nSanitized : nNative; }

// The seed of a run: fixed, so that a failure can be replayed, unless
// TALVORN_SEED gives another. Printed by every test that uses it.
inline uint32_t Seed() {
    const char* psz = std::getenv("TALVORN_SEED");
    if (psz != nullptr && *psz != '\0') return static_cast<uint32_t>(std::strtoul(psz, nullptr, 0));
    return 0x5EED7A1Cu;
}

// Seconds a soak run lasts: TALVORN_SOAK_SECONDS, else 60.
inline int SoakSeconds() {
    const char* psz = std::getenv("TALVORN_SOAK_SECONDS");
    const int n = psz != nullptr ? std::atoi(psz) : 0;
    return n > 0 ? n : 60;
}

// One figure of a run, on the console and in the test's XML properties.
inline void Figure(const std::string& name, uint64_t qwValue) {
    std::cout << "[   FIGURE ] " << name << " = " << qwValue << std::endl;
    ::testing::Test::RecordProperty(name, std::to_string(qwValue));
}

inline void Note(const std::string& text) { std::cout << "[     NOTE ] " << text << std::endl; }

// FNV-1a over n bytes.
inline uint32_t Fnv1a(const void* p, size_t n, uint32_t h = 2166136261u) {
    const unsigned char* pb = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ pb[i]) * 16777619u;
    return h;
}

// xorshift64*: small, fast and the same on every build.
class Rng {
  public:
    explicit Rng(uint64_t qwSeed) : m_x(qwSeed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
        if (m_x == 0) m_x = 1;
    }
    uint64_t Next() {
        m_x ^= m_x >> 12;
        m_x ^= m_x << 25;
        m_x ^= m_x >> 27;
        return m_x * 0x2545F4914F6CDD1Dull;
    }
    // 0 .. n-1 (n > 0).
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>((Next() >> 33) % n); }
    void Fill(char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(Next() >> 56);
    }

  private:
    uint64_t m_x;
};

// Waits without giving the processor away for long: for the short waits of
// a race loop, where sleeping a millisecond per wait would cost most of the
// run. Ends at the deadline.
template <typename Pred>
bool SpinUntil(Pred pred, int ms = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int n = 0;; ++n) {
        if (pred()) return true;
        if ((n & 63) == 63 && std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::yield();
    }
}

#if !defined(_WIN32)
// Open descriptors of the process (the directory read for it not counted),
// and the highest descriptor number in use.
inline int OpenFds(int* pnHighest = nullptr) {
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) return -1;
    const int nSelf = dirfd(pDir);
    int n = 0;
    int nHighest = -1;
    while (dirent* pEnt = readdir(pDir)) {
        if (pEnt->d_name[0] == '.') continue;
        const int fd = std::atoi(pEnt->d_name);
        if (fd == nSelf) continue;
        ++n;
        if (fd > nHighest) nHighest = fd;
    }
    closedir(pDir);
    if (pnHighest != nullptr) *pnHighest = nHighest;
    return n;
}

// The open descriptors with the library's log file counted as open: the
// writer opens it with its first line and reopens it at every rotation, so
// the count is taken under the writer's lock once it holds a file.
inline int SettledFds() {
    LogFile* pLog = LogFile::GetInstance();
    if (pLog == nullptr) return OpenFds();
    // A writer that cannot open its file (or writes nothing) never holds one.
    WaitUntil(
        [pLog] {
            AutoLock lock(&pLog->m_csLock);
            return pLog->m_hFile != nullptr;
        },
        2000);
    AutoLock lock(&pLog->m_csLock);
    return OpenFds();
}
#endif

// Records out of the pools and entries of the two lists.
struct Usage {
    int nCtxts;
    int nBufs;
    int nConns;
    int nListens;
    bool operator==(const Usage& o) const {
        return nCtxts == o.nCtxts && nBufs == o.nBufs && nConns == o.nConns &&
               nListens == o.nListens;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Usage& u) {
    return os << "{contexts " << u.nCtxts << ", buffers " << u.nBufs << ", connections " << u.nConns
              << ", listeners " << u.nListens << "}";
}

inline Usage UsageOf(NetService* pSvc) {
    const ServiceCounts c = CountsOf(pSvc);
    return Usage{c.nCtxtTotal - c.nCtxtFree, c.nBufTotal - c.nBufFree, c.nConns, c.nListens};
}

// A host program's side of the library: the four callbacks land in the
// virtual functions of the one Host that is registered. The trampolines read
// the active host once per call; Unregister() before the host goes away, and
// only after the service has stopped or no callback can come any more.
class Host {
  public:
    virtual ~Host() { Unregister(); }

    virtual void OnConn(const sockaddr_in* pLocal, const sockaddr_in* pRemote, SockCtxt* p,
                        DWORD dwListenParam, DWORD* pdwSockParam) {}
    virtual void OnRecv(DWORD dwSockType, const unsigned char* pData, DWORD dwLen,
                        const sockaddr_in* pPeer, SockCtxt* p, DWORD dwSockParam) {}
    virtual void OnSend(SockCtxt* p, DWORD dwSockParam) {}
    virtual void OnDis(SockCtxt* p, DWORD dwSockParam) {}

    // Makes this the host the callbacks reach and registers them with the
    // service that runs now; 0 when all four setters returned 0.
    int Register() {
        Active().store(this);
        int n = IOCP_SetTcpConnCallback(kUser, &Conn);
        if (n == 0) n = IOCP_SetTcpDisCntCallback(kUser + 1, &Dis);
        if (n == 0) n = IOCP_SetSendCompleteCallBack(kUser + 2, &Send);
        if (n == 0) n = IOCP_SetRecvDataCallBack(kUser + 3, &Recv);
        return n;
    }
    void Unregister() {
        Host* pSelf = this;
        Active().compare_exchange_strong(pSelf, nullptr);
    }

    // Callbacks that came with another callback's user value.
    std::atomic<int> nWrongUser{0};

  private:
    static constexpr DWORD kUser = 0x4E510000u;

    static std::atomic<Host*>& Active() {
        static std::atomic<Host*> s_pActive{nullptr};
        return s_pActive;
    }
    static void TALVORN_CALL Conn(const sockaddr_in* pLocal, const sockaddr_in* pRemote,
                                  SockCtxt* p, TALVORN_DWORD dwListenParam,
                                  TALVORN_DWORD* pdwSockParam, TALVORN_DWORD dwUser) {
        Host* pHost = Active().load();
        if (pHost == nullptr) return;
        if (dwUser != kUser) ++pHost->nWrongUser;
        pHost->OnConn(pLocal, pRemote, p, dwListenParam, pdwSockParam);
    }
    static void TALVORN_CALL Dis(SockCtxt* p, TALVORN_DWORD dwSockParam, TALVORN_DWORD dwUser) {
        Host* pHost = Active().load();
        if (pHost == nullptr) return;
        if (dwUser != kUser + 1) ++pHost->nWrongUser;
        pHost->OnDis(p, dwSockParam);
    }
    static void TALVORN_CALL Send(SockCtxt* p, TALVORN_DWORD dwSockParam, TALVORN_DWORD dwUser) {
        Host* pHost = Active().load();
        if (pHost == nullptr) return;
        if (dwUser != kUser + 2) ++pHost->nWrongUser;
        pHost->OnSend(p, dwSockParam);
    }
    static void TALVORN_CALL Recv(TALVORN_DWORD dwSockType, const unsigned char* pData,
                                  TALVORN_DWORD dwLen, const sockaddr_in* pPeer, SockCtxt* p,
                                  TALVORN_DWORD dwSockParam, TALVORN_DWORD dwUser) {
        Host* pHost = Active().load();
        if (pHost == nullptr) return;
        if (dwUser != kUser + 3) ++pHost->nWrongUser;
        pHost->OnRecv(dwSockType & 0xFF, pData, dwLen, pPeer, p, dwSockParam);
    }
};

// Sends data as one message in two parts cut at nCut.
inline int SendTcpSplit(SockCtxt* p, const char* pData, size_t n, size_t nCut) {
    if (nCut > n) nCut = n;
    WSABUF a;
    a.len = static_cast<ULONG>(nCut);
    a.buf = const_cast<char*>(pData);
    WSABUF b;
    b.len = static_cast<ULONG>(n - nCut);
    b.buf = const_cast<char*>(pData + nCut);
    return IOCP_SendTcpData(p, &a, &b);
}

// A TCP client socket with a small receive buffer (set before the connect,
// so the window stays small), connected to 127.0.0.1:wPort.
inline Sock ConnectSmallWindow(uint16_t wPort, int nRecvBuf) {
    Sock s = TcpSocket();
    if (!s.Valid()) return s;
    setsockopt(s.Get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nRecvBuf),
               sizeof(nRecvBuf));
    sockaddr_in addr = Loopback(wPort);
    if (connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return Sock();
    return s;
}

}  // namespace reltest
