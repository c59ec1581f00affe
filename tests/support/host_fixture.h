// SPDX-License-Identifier: MIT
// Host-level test support: the library is driven as a host drives it, through
// the exports, against plain sockets of the test over 127.0.0.1. It brings
//   - a callback recorder: the four host callbacks, recorded under a mutex,
//     with condition-variable waits that end at a deadline;
//   - plain blocking sockets written with the Windows API names of
//     platform/platform.h, so they run alike under Winsock and our layer;
//   - readers of the service's pools, lists and contexts, each taken under
//     the lock that guards it, so the sanitized builds see no race;
//   - HostTest, a fixture that starts the service, registers the recorder
//     and stops everything again.
// Waits poll or block only until a deadline; nothing here sleeps blindly.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "include/talvorn.h"
#include "log/LogFile.h"
#include "platform/platform.h"
#include "pool/AtomicField.h"
#include "pool/AutoLock.h"
#include "pool/NetIoBufPool.h"
#include "pool/SockCtxtList.h"
#include "pool/SockCtxtPool.h"
#include "service/NetService.h"
#include "tests/support/service_access.h"
#include "tests/support/sock.h"

namespace tvtest {

// Longest wait for anything that should happen "soon" on loopback.
constexpr int kWaitMs = 10000;

// ---------------------------------------------------------------- waiting

// Polls pred until it holds or ms have passed; true when it held.
template <typename Pred>
bool WaitUntil(Pred pred, int ms = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// True when the Windows build runs under Wine, whose Winsock differs from
// Windows' in places (tests skip there with the reason).
inline bool IsWine() {
#ifdef _WIN32
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    return hNtdll != nullptr && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// ---------------------------------------------------------------- addresses

inline sockaddr_in Loopback(uint16_t wPort) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr("127.0.0.1");
    addr.sin_port = htons(wPort);
    return addr;
}

inline sockaddr_in SockName(SOCKET s) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    int nLen = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLen);
    return addr;
}

inline sockaddr_in PeerName(SOCKET s) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    int nLen = sizeof(addr);
    getpeername(s, reinterpret_cast<sockaddr*>(&addr), &nLen);
    return addr;
}

inline uint16_t PortOf(SOCKET s) { return ntohs(SockName(s).sin_port); }

// Family, address and port (the padding is not compared).
inline bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_addr.s_addr == b.sin_addr.s_addr &&
           a.sin_port == b.sin_port;
}

inline bool IsZeroAddr(const sockaddr_in& a) {
    static const sockaddr_in kZero = {};
    return std::memcmp(&a, &kZero, sizeof(a)) == 0;
}

inline std::string AddrText(const sockaddr_in& a) {
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(&a.sin_addr.s_addr);
    char sz[64];
    std::snprintf(sz, sizeof(sz), "family %d %u.%u.%u.%u:%u", static_cast<int>(a.sin_family), pb[0],
                  pb[1], pb[2], pb[3], static_cast<unsigned>(ntohs(a.sin_port)));
    return sz;
}

// ---------------------------------------------------------------- data

// n bytes that do not repeat with any period a piece boundary could hide
// (a xorshift stream seeded by nSeed).
inline std::string Pattern(size_t n, uint32_t nSeed) {
    std::string s(n, '\0');
    uint32_t x = nSeed * 2654435761u + 0x9E3779B9u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// ---------------------------------------------------------------- plain sockets

// A blocking TCP socket; with bOverlapped it can also carry overlapped
// operations (a socket handed to IOCP_BindTcpConn must).
inline Sock TcpSocket(bool bOverlapped = false) {
    return Sock(WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          bOverlapped ? WSA_FLAG_OVERLAPPED : 0));
}

inline void SetRecvTimeout(SOCKET s, DWORD dwMs) {
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwMs), sizeof(dwMs));
}

// A plain TCP server socket listening on 127.0.0.1 at a port the system
// picks; *pPort receives it.
inline Sock ListenLoopback(uint16_t* pPort, bool bOverlapped = false) {
    Sock s = TcpSocket(bOverlapped);
    sockaddr_in addr = Loopback(0);
    if (!s.Valid() || bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(s.Get(), 64) != 0) {
        ADD_FAILURE() << "plain listener: error " << WSAGetLastError();
        return Sock();
    }
    *pPort = PortOf(s.Get());
    return s;
}

// A blocking connect to 127.0.0.1:wPort; an invalid Sock when it failed.
inline Sock ConnectLoopback(uint16_t wPort, bool bOverlapped = false) {
    Sock s = TcpSocket(bOverlapped);
    sockaddr_in addr = Loopback(wPort);
    if (!s.Valid() || connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return Sock();
    }
    return s;
}

// Accept on a plain listener. Call it only once a connection is known to be
// waiting (its connect returned), so that it cannot block for good.
inline Sock AcceptOne(SOCKET hListen) { return Sock(accept(hListen, nullptr, nullptr)); }

inline bool SendAll(SOCKET s, const std::string& data) {
    size_t nDone = 0;
    while (nDone < data.size()) {
        size_t nChunk = data.size() - nDone;
        if (nChunk > 65536) nChunk = 65536;
        int n = send(s, data.data() + nDone, static_cast<int>(nChunk), 0);
        if (n <= 0) return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

namespace detail {

// Milliseconds left before deadline, at least 1.
inline DWORD MsLeft(std::chrono::steady_clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
    return ms < 1 ? 1 : static_cast<DWORD>(ms);
}

}  // namespace detail

// Reads until exactly n bytes have arrived (true), or the peer ended the
// connection, an error came or ms passed (false). What arrived is in *pOut.
inline bool RecvExactly(SOCKET s, size_t n, std::string* pOut, int ms = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pOut->clear();
    char buf[8192];
    while (pOut->size() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        SetRecvTimeout(s, detail::MsLeft(deadline));
        size_t nWant = n - pOut->size();
        if (nWant > sizeof(buf)) nWant = sizeof(buf);
        int nGot = recv(s, buf, static_cast<int>(nWant), 0);
        if (nGot <= 0) return false;
        pOut->append(buf, static_cast<size_t>(nGot));
    }
    return true;
}

// How a connection ended for the side that reads it.
enum class PeerEnd { kClosed, kReset, kStillOpen };

// Reads until the peer ends the connection or ms pass. Bytes that still
// arrive are appended to *pExtra when given.
inline PeerEnd WaitPeerEnd(SOCKET s, int ms = kWaitMs, std::string* pExtra = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[8192];
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return PeerEnd::kStillOpen;
        SetRecvTimeout(s, detail::MsLeft(deadline));
        int n = recv(s, buf, static_cast<int>(sizeof(buf)), 0);
        if (n == 0) return PeerEnd::kClosed;
        if (n < 0) {
            const int nError = WSAGetLastError();
            if (nError == WSAETIMEDOUT || nError == WSAEWOULDBLOCK) return PeerEnd::kStillOpen;
            return PeerEnd::kReset;
        }
        if (pExtra != nullptr) pExtra->append(buf, static_cast<size_t>(n));
    }
}

// A UDP socket bound to 127.0.0.1 at a port the system picks (*pPort).
// Under Wine a receive time-out (SO_RCVTIMEO) ends a blocking receive only
// on a socket made for overlapped use: a test that may wait for a datagram
// that never comes asks for one.
inline Sock UdpLoopback(uint16_t* pPort, bool bOverlapped = false) {
    Sock s(WSASocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                     bOverlapped ? WSA_FLAG_OVERLAPPED : 0));
    sockaddr_in addr = Loopback(0);
    if (!s.Valid() || bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ADD_FAILURE() << "plain UDP socket: error " << WSAGetLastError();
        return Sock();
    }
    *pPort = PortOf(s.Get());
    return s;
}

// ---------------------------------------------------------------- callback recorder

// User values registered with the four callbacks: each callback must hand
// back its own.
constexpr DWORD kConnUser = 0x0C0A0001u;
constexpr DWORD kDisUser = 0x0C0A0002u;
constexpr DWORD kSendUser = 0x0C0A0003u;
constexpr DWORD kRecvUser = 0x0C0A0004u;
constexpr DWORD kResultUser = 0x0C0A0005u;  // the connect-result callback's
// The recorder's connect callback stores kConnParamBase + n (n = 1, 2, ...)
// as the n-th accepted connection's dwSockParam.
constexpr DWORD kConnParamBase = 0x5A000000u;

struct ConnEvent {
    sockaddr_in localAddr;
    sockaddr_in remoteAddr;
    SockCtxt* pSockCtxt;
    DWORD dwListenParam;
    DWORD dwSetParam;  // what the host stored through the parameter pointer
    DWORD dwThread;
};

struct DisEvent {
    SockCtxt* pSockCtxt;
    DWORD dwSockParam;
    DWORD dwThread;
};

struct SendEvent {
    SockCtxt* pSockCtxt;
    DWORD dwSockParam;
    DWORD dwThread;
};

struct RecvEvent {
    DWORD dwSockType;
    std::string data;
    sockaddr_in peerAddr;
    SockCtxt* pSockCtxt;
    DWORD dwSockParam;
    DWORD dwThread;
};

// The outcome of an IOCP_OpenTcpConnAsync connect.
struct ResultEvent {
    SockCtxt* pSockCtxt;
    DWORD dwSockParam;
    DWORD dwError;
    DWORD dwThread;
};

// Everything the callbacks saw, in the order they saw it.
struct Events {
    std::vector<ConnEvent> conns;
    std::vector<ResultEvent> results;
    std::vector<DisEvent> diss;
    std::vector<SendEvent> sends;
    std::vector<RecvEvent> recvs;
    DWORD dwConnSeq = 0;   // connect callbacks entered, a throwing hook's included
    int nWrongUser = 0;    // a callback handed a user value not its own
    int nRecvOverlap = 0;  // a TCP data callback began while another ran for that context
    int nRecvTooLong = 0;  // a data callback was handed 0 or more than 1472 bytes

    int DisFor(const SockCtxt* p) const {
        int n = 0;
        for (const DisEvent& e : diss) n += e.pSockCtxt == p ? 1 : 0;
        return n;
    }
    int DisForParam(DWORD dwParam) const {
        int n = 0;
        for (const DisEvent& e : diss) n += e.dwSockParam == dwParam ? 1 : 0;
        return n;
    }
    int SendsFor(const SockCtxt* p) const {
        int n = 0;
        for (const SendEvent& e : sends) n += e.pSockCtxt == p ? 1 : 0;
        return n;
    }
    std::string BytesFor(const SockCtxt* p) const {
        std::string s;
        for (const RecvEvent& e : recvs) {
            if (e.pSockCtxt == p) s += e.data;
        }
        return s;
    }
    std::string BytesForParam(DWORD dwParam) const {
        std::string s;
        for (const RecvEvent& e : recvs) {
            if (e.dwSockParam == dwParam) s += e.data;
        }
        return s;
    }
    // Results of the connect that was given dwParam.
    int ResultsForParam(DWORD dwParam) const {
        int n = 0;
        for (const ResultEvent& e : results) n += e.dwSockParam == dwParam ? 1 : 0;
        return n;
    }
    const ResultEvent* ResultForParam(DWORD dwParam) const {
        for (const ResultEvent& e : results) {
            if (e.dwSockParam == dwParam) return &e;
        }
        return nullptr;
    }
    const ConnEvent* ConnFor(const SockCtxt* p) const {
        for (const ConnEvent& e : conns) {
            if (e.pSockCtxt == p) return &e;
        }
        return nullptr;
    }
};

// Records the four callbacks of the one service. Install() makes it the
// recorder the callbacks report to; Register() hands them to the service.
// Hooks run after the event is recorded, outside the recorder's lock, on the
// library's thread; set them before the traffic they are meant for.
class Recorder {
  public:
    // Connect hook: may store a value through pdwSockParam (the recorder has
    // already stored kConnParamBase + n there).
    std::function<void(SockCtxt* pSockCtxt, DWORD* pdwSockParam)> onConn;
    std::function<void(const RecvEvent&)> onRecv;
    std::function<void(SockCtxt* pSockCtxt, DWORD dwSockParam)> onDis;
    std::function<void(SockCtxt* pSockCtxt, DWORD dwSockParam)> onSend;
    std::function<void(const ResultEvent&)> onResult;

    void Install() { Active().store(this); }
    void Uninstall() {
        Recorder* pSelf = this;
        Active().compare_exchange_strong(pSelf, nullptr);
    }

    // The setters; 0 when all returned 0, else the first failure.
    static int Register() {
        int n = IOCP_SetTcpConnCallback(kConnUser, &OnConn);
        if (n == 0) n = IOCP_SetTcpDisCntCallback(kDisUser, &OnDis);
        if (n == 0) n = IOCP_SetSendCompleteCallBack(kSendUser, &OnSend);
        if (n == 0) n = IOCP_SetRecvDataCallBack(kRecvUser, &OnRecv);
        if (n == 0) n = IOCP_SetTcpConnectResultCallback(kResultUser, &OnResult);
        return n;
    }

    // A copy of everything recorded so far.
    Events Snapshot() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

    // Blocks until pred(events) holds or ms pass; true when it held.
    template <typename Pred>
    bool Wait(Pred pred, int ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return pred(static_cast<const Events&>(m_events)); });
    }

    bool WaitConns(size_t n, int ms = kWaitMs) {
        return Wait([n](const Events& e) { return e.conns.size() >= n; }, ms);
    }
    bool WaitResultForParam(DWORD dwParam, int ms = kWaitMs) {
        return Wait([dwParam](const Events& e) { return e.ResultsForParam(dwParam) >= 1; }, ms);
    }
    bool WaitResults(size_t n, int ms = kWaitMs) {
        return Wait([n](const Events& e) { return e.results.size() >= n; }, ms);
    }
    bool WaitDiss(size_t n, int ms = kWaitMs) {
        return Wait([n](const Events& e) { return e.diss.size() >= n; }, ms);
    }
    bool WaitDisFor(const SockCtxt* p, int n = 1, int ms = kWaitMs) {
        return Wait([p, n](const Events& e) { return e.DisFor(p) >= n; }, ms);
    }
    bool WaitSendsFor(const SockCtxt* p, int n, int ms = kWaitMs) {
        return Wait([p, n](const Events& e) { return e.SendsFor(p) >= n; }, ms);
    }
    bool WaitBytesFor(const SockCtxt* p, size_t n, int ms = kWaitMs) {
        return Wait([p, n](const Events& e) { return e.BytesFor(p).size() >= n; }, ms);
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events = Events();
    }

  private:
    // Never restarted by Clear: a connection's value stays its own also when
    // a late callback of an earlier one comes after the events were cleared.
    DWORD m_dwParamSeq = 0;  // under m_mutex

    static std::atomic<Recorder*>& Active() {
        static std::atomic<Recorder*> s_pActive{nullptr};
        return s_pActive;
    }

    template <typename F>
    void Record(F change) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change(m_events);
        }
        m_cv.notify_all();
    }

    static void TALVORN_CALL OnConn(const sockaddr_in* pLocal, const sockaddr_in* pRemote,
                                    SockCtxt* pSockCtxt, TALVORN_DWORD dwListenParam,
                                    TALVORN_DWORD* pdwSockParam, TALVORN_DWORD dwUser) {
        Recorder* pRec = Active().load();
        if (pRec == nullptr) return;
        DWORD dwParam = 0;
        pRec->Record([&](Events& e) {
            ++e.dwConnSeq;
            dwParam = kConnParamBase + ++pRec->m_dwParamSeq;
            if (dwUser != kConnUser || *pdwSockParam != 0) ++e.nWrongUser;
        });
        *pdwSockParam = dwParam;
        if (pRec->onConn) pRec->onConn(pSockCtxt, pdwSockParam);
        ConnEvent ev;
        ev.localAddr = *pLocal;
        ev.remoteAddr = *pRemote;
        ev.pSockCtxt = pSockCtxt;
        ev.dwListenParam = dwListenParam;
        ev.dwSetParam = *pdwSockParam;
        ev.dwThread = GetCurrentThreadId();
        // Recorded after the hook, so a hook that throws leaves no event: the
        // test then sees only what the library did with the connection.
        pRec->Record([&](Events& e) { e.conns.push_back(ev); });
    }

    static void TALVORN_CALL OnDis(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                   TALVORN_DWORD dwUser) {
        Recorder* pRec = Active().load();
        if (pRec == nullptr) return;
        pRec->Record([&](Events& e) {
            e.diss.push_back(DisEvent{pSockCtxt, dwSockParam, GetCurrentThreadId()});
            if (dwUser != kDisUser) ++e.nWrongUser;
        });
        if (pRec->onDis) pRec->onDis(pSockCtxt, dwSockParam);
    }

    static void TALVORN_CALL OnResult(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                      TALVORN_DWORD dwError, TALVORN_DWORD dwUser) {
        Recorder* pRec = Active().load();
        if (pRec == nullptr) return;
        const ResultEvent ev{pSockCtxt, dwSockParam, dwError, GetCurrentThreadId()};
        pRec->Record([&](Events& e) {
            e.results.push_back(ev);
            if (dwUser != kResultUser) ++e.nWrongUser;
        });
        if (pRec->onResult) pRec->onResult(ev);
    }

    static void TALVORN_CALL OnSend(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                    TALVORN_DWORD dwUser) {
        Recorder* pRec = Active().load();
        if (pRec == nullptr) return;
        pRec->Record([&](Events& e) {
            e.sends.push_back(SendEvent{pSockCtxt, dwSockParam, GetCurrentThreadId()});
            if (dwUser != kSendUser) ++e.nWrongUser;
        });
        if (pRec->onSend) pRec->onSend(pSockCtxt, dwSockParam);
    }

    static void TALVORN_CALL OnRecv(TALVORN_DWORD dwSockType, const unsigned char* pData,
                                    TALVORN_DWORD dwDataLen, const sockaddr_in* pPeer,
                                    SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                    TALVORN_DWORD dwUser) {
        Recorder* pRec = Active().load();
        if (pRec == nullptr) return;
        const bool bTcp = (dwSockType & 0xFF) == SOCKTYPE_TCP;
        RecvEvent ev;
        ev.dwSockType = dwSockType & 0xFF;  // only the low byte is defined
        ev.data.assign(reinterpret_cast<const char*>(pData), dwDataLen);
        ev.peerAddr = *pPeer;
        ev.pSockCtxt = pSockCtxt;
        ev.dwSockParam = dwSockParam;
        ev.dwThread = GetCurrentThreadId();
        pRec->Record([&](Events& e) {
            if (bTcp && ++pRec->m_inRecv[pSockCtxt] > 1) ++e.nRecvOverlap;
            if (dwUser != kRecvUser) ++e.nWrongUser;
            if (dwDataLen == 0 || dwDataLen > TALVORN_IO_SIZE) ++e.nRecvTooLong;
            e.recvs.push_back(ev);
        });
        // Leaves the "inside" mark on every way out, a throwing hook included.
        struct Leave {
            Recorder* pRec;
            SockCtxt* pSockCtxt;
            bool bTcp;
            ~Leave() {
                if (!bTcp) return;
                std::lock_guard<std::mutex> lock(pRec->m_mutex);
                --pRec->m_inRecv[pSockCtxt];
            }
        } leave{pRec, pSockCtxt, bTcp};
        // A little time inside the callback, so that a second data callback
        // of the same connection, were one raised too early, would overlap.
        std::this_thread::yield();
        if (pRec->onRecv) pRec->onRecv(ev);
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    Events m_events;
    std::map<const SockCtxt*, int> m_inRecv;  // TCP data callbacks running, per context
};

// ---------------------------------------------------------------- service internals

// The state of one context, read under its csLock.
struct CtxtState {
    SOCKET hSocket;
    BYTE bySockType;
    BYTE bUsing;
    BYTE bDisconnNotified;
    BYTE byStatus;
    LONG lIoCount;
    LONG lUseSerial;
    LONG lSendCount;
    DWORD dwSockParam;
    DWORD dwLastRecvTick;
    LONG lHostRefs;  // also counted in lIoCount, as IOCP_GetConnIOCount answers
    LONG lSendBytes;
    BYTE bRecvPaused;
    LONG lRecvHeld;  // no receive outstanding: held back by flow control or a pause
    bool bKeptRecv;  // a receive that completed while paused waits for the resume
};

inline CtxtState StateOf(SockCtxt* p) {
    AutoLock lock(&p->csLock);
    return CtxtState{LoadRelaxed(p->hSocket),
                     p->bySockType,
                     p->bUsing,
                     p->bDisconnNotified,
                     p->byStatus,
                     LoadAcquire(p->lIoCount) + p->lHostRefs,
                     LoadRelaxed(p->lUseSerial),
                     LoadAcquire(p->lSendCount),
                     LoadRelaxed(p->dwSockParam),
                     LoadRelaxed(p->dwLastRecvTick),
                     p->lHostRefs,
                     LoadAcquire(p->lSendBytes),
                     p->bRecvPaused,
                     LoadAcquire(p->lRecvHeld),
                     p->pHeldRecv != nullptr};
}

// True once the use of p that had serial lSerial has been released.
inline bool ReleasedSince(SockCtxt* p, LONG lSerial) { return StateOf(p).lUseSerial != lSerial; }

// The protected members of a pool, reached through pointers to members
// formed in a derived class (no object of it is ever made).
template <typename Record, Record* Record::*Link>
struct PoolInternals : RecordPool<Record, Link> {
    using Base = RecordPool<Record, Link>;
    static CRITICAL_SECTION Base::*Lock() { return &PoolInternals::m_csLock; }
    static bool Base::*Grow() { return &PoolInternals::m_bGrow; }
    static Record* Base::*FreeHead() { return &PoolInternals::m_pFreeHead; }
};

template <typename Record, Record* Record::*Link>
int FreeCountOf(RecordPool<Record, Link>* pPool) {
    using In = PoolInternals<Record, Link>;
    AutoLock lock(&(pPool->*In::Lock()));
    return pPool->FreeCount();
}

// The pool's own lock. Held by a test, it keeps other threads from giving
// records back (and from taking any) meanwhile. Pool locks are innermost:
// take any context lock the call under it needs first.
template <typename Record, Record* Record::*Link>
CRITICAL_SECTION* PoolLock(RecordPool<Record, Link>* pPool) {
    using In = PoolInternals<Record, Link>;
    return &(pPool->*In::Lock());
}

// The record the pool hands out next (its last freed one), or null.
template <typename Record, Record* Record::*Link>
Record* NextOut(RecordPool<Record, Link>* pPool) {
    using In = PoolInternals<Record, Link>;
    AutoLock lock(&(pPool->*In::Lock()));
    return pPool->*In::FreeHead();
}

// True once the use of p with serial lSerial was released and p is back in
// the pool as the record it hands out next. A release marks the context under
// its lock and frees it just after, so the serial alone says too little.
inline bool BackInPoolSince(SockCtxt* p, LONG lSerial) {
    return ReleasedSince(p, lSerial) && NextOut(NetServiceTestAccess::CtxtPool(g_pNetService)) == p;
}

// Empties a pool and stops its growth for its lifetime: every Alloc then
// fails. The records are given back and growth restored at destruction.
template <typename Record, Record* Record::*Link>
class PoolDrain {
  public:
    explicit PoolDrain(RecordPool<Record, Link>* pPool) : m_pPool(pPool) {
        using In = PoolInternals<Record, Link>;
        AutoLock lock(&(pPool->*In::Lock()));
        pPool->ReclaimCached();  // the workers' cached records are drained too
        pPool->*In::Grow() = false;
        for (Record* p = pPool->Alloc(); p != nullptr; p = pPool->Alloc()) m_held.push_back(p);
    }
    ~PoolDrain() {
        using In = PoolInternals<Record, Link>;
        AutoLock lock(&(m_pPool->*In::Lock()));
        for (Record* p : m_held) m_pPool->Free(p);
        m_pPool->*In::Grow() = true;
    }
    // Hands n of the held records back, so that exactly n Allocs succeed.
    void GiveBack(size_t n) {
        for (; n > 0 && !m_held.empty(); --n) {
            m_pPool->Free(m_held.back());
            m_held.pop_back();
        }
    }
    PoolDrain(const PoolDrain&) = delete;
    PoolDrain& operator=(const PoolDrain&) = delete;

  private:
    RecordPool<Record, Link>* m_pPool;
    std::vector<Record*> m_held;
};
using SockCtxtDrain = PoolDrain<SockCtxt, &SockCtxt::pPrev>;
using NetIoBufDrain = PoolDrain<NetIoBuf, &NetIoBuf::pNext>;

// Free and total records of both pools, and the lengths of both lists.
struct ServiceCounts {
    int nCtxtFree;
    int nCtxtTotal;
    int nBufFree;
    int nBufTotal;
    int nConns;
    int nListens;
    bool operator==(const ServiceCounts& o) const {
        return nCtxtFree == o.nCtxtFree && nCtxtTotal == o.nCtxtTotal && nBufFree == o.nBufFree &&
               nBufTotal == o.nBufTotal && nConns == o.nConns && nListens == o.nListens;
    }
};

inline std::ostream& operator<<(std::ostream& os, const ServiceCounts& c) {
    return os << "{contexts free " << c.nCtxtFree << " of " << c.nCtxtTotal << ", buffers free "
              << c.nBufFree << " of " << c.nBufTotal << ", connections " << c.nConns
              << ", listeners " << c.nListens << "}";
}

inline ServiceCounts CountsOf(NetService* pSvc) {
    // Each pool's free and total counts under its lock at once: the idle
    // check's trim may take blocks away between two separate reads.
    ServiceCounts c{};
    {
        AutoLock lock(PoolLock(NetServiceTestAccess::CtxtPool(pSvc)));
        c.nCtxtFree = NetServiceTestAccess::CtxtPool(pSvc)->FreeCount();
        c.nCtxtTotal = NetServiceTestAccess::CtxtPool(pSvc)->TotalCount();
    }
    {
        AutoLock lock(PoolLock(NetServiceTestAccess::BufPool(pSvc)));
        c.nBufFree = NetServiceTestAccess::BufPool(pSvc)->FreeCount();
        c.nBufTotal = NetServiceTestAccess::BufPool(pSvc)->TotalCount();
    }
    c.nConns = NetServiceTestAccess::ConnList(pSvc)->Count();
    c.nListens = NetServiceTestAccess::ListenList(pSvc)->Count();
    return c;
}

namespace detail {

inline std::atomic<DWORD>& BackdateMs() {
    static std::atomic<DWORD> s_dwMs{0};
    return s_dwMs;
}

inline void BackdateVisitor(void*, SockCtxt* p) {
    AutoLock lock(&p->csLock);
    StoreRelaxed(p->dwLastRecvTick, GetTickCount() - BackdateMs().load());
}

}  // namespace detail

namespace detail {

inline std::vector<SockCtxt*>& Collected() {
    static std::vector<SockCtxt*> s_collected;
    return s_collected;
}

inline void CollectVisitor(void*, SockCtxt* p) { Collected().push_back(p); }

}  // namespace detail

// The members of a list at this moment (test thread only).
inline std::vector<SockCtxt*> ListMembers(SockCtxtList* pList) {
    detail::Collected().clear();
    pList->ForEach(&detail::CollectVisitor, nullptr);
    return detail::Collected();
}

// Sets the last-receive tick of every connection in m_pConnList dwMs back.
inline void BackdateConns(NetService* pSvc, DWORD dwMs) {
    detail::BackdateMs().store(dwMs);
    NetServiceTestAccess::ConnList(pSvc)->ForEach(&detail::BackdateVisitor, pSvc);
}

// Sets one context's last-receive tick dwMs back.
inline void Backdate(SockCtxt* p, DWORD dwMs) {
    AutoLock lock(&p->csLock);
    StoreRelaxed(p->dwLastRecvTick, GetTickCount() - dwMs);
}

// Releases what the deferred release keeps: ages every connection still in
// m_pConnList past the idle time and sweeps, until the list is empty.
inline bool SweepAllConns(NetService* pSvc, int ms = kWaitMs) {
    return WaitUntil(
        [pSvc] {
            BackdateConns(pSvc, IDLE_TIMEOUT + 1000);
            NetServiceTestAccess::SweepIdleConns(pSvc);
            return NetServiceTestAccess::ConnList(pSvc)->Count() == 0;
        },
        ms);
}

namespace detail {

// The directory of this process's log: "Log" beside the executable, then one
// of its own, so that test processes run side by side (ctest -j), whose
// files would otherwise share a name, never count each other's lines.
inline std::string OwnLogDir(const LogFile* pLog) {
    char szDir[2 * LOG_PATH_SIZE];  // the caller checks that it fits
    std::snprintf(szDir, sizeof(szDir), "%sLog%stests_%lu%s", pLog->m_szBaseDir, TV_PATH_SEP_STR,
                  static_cast<unsigned long>(GetCurrentProcessId()), TV_PATH_SEP_STR);
    return szDir;
}

// Removes this process's log directory at exit, if one was made.
struct OwnLogCleanup {
    std::string dir;
    ~OwnLogCleanup() {
        if (dir.empty()) return;
        LogFile* pLog = LogFile::GetInstance();
        if (pLog != nullptr) {
            AutoLock lock(&pLog->m_csLock);
            pLog->CloseLogFile();
        }
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(dir), ec);
    }
};

inline OwnLogCleanup& LogCleanup() {
    static OwnLogCleanup s_cleanup;
    return s_cleanup;
}

}  // namespace detail

// The library's log writer, writing into this process's own directory.
inline LogFile* OwnLog() {
    LogFile* pLog = LogFile::GetInstance();
    if (pLog == nullptr) return nullptr;
    AutoLock lock(&pLog->m_csLock);
    if (pLog->m_szLogDir[0] == '\0') return pLog;  // a writer that drops its lines
    const std::string dir = detail::OwnLogDir(pLog);
    if (dir.size() < sizeof(pLog->m_szLogDir) && dir != pLog->m_szLogDir) {
        pLog->CloseLogFile();
        std::snprintf(pLog->m_szLogDir, sizeof(pLog->m_szLogDir), "%s", dir.c_str());
        pLog->m_szLogFile[0] = '\0';  // named anew with the next line
        detail::LogCleanup().dir = dir;
    }
    return pLog;
}

// A log text naming one context as the library prints it: pszBefore, the
// context's address, pszAfter.
inline std::string WithCtxt(const char* pszBefore, const SockCtxt* p, const char* pszAfter) {
    char sz[256];
    std::snprintf(sz, sizeof(sz), "%s" TV_PTR "%s", pszBefore, reinterpret_cast<uintptr_t>(p),
                  pszAfter);
    return sz;
}

// Occurrences of pszText in the library's log: every file of this process's
// own log directory, so that a line written before a rotation still counts.
inline int CountInLog(const char* pszText) {
    LogFile* pLog = OwnLog();
    if (pLog == nullptr) return -1;
    std::string path;
    {
        AutoLock lock(&pLog->m_csLock);
        path = pLog->m_szLogFile;
    }
    if (path.empty()) return 0;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    if (files.empty()) files.push_back(path);
    int n = 0;
    for (const std::filesystem::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t pos = text.find(pszText); pos != std::string::npos;
             pos = text.find(pszText, pos + 1)) {
            ++n;
        }
    }
    return n;
}

inline int CountInLog(const std::string& text) { return CountInLog(text.c_str()); }

// ---------------------------------------------------------------- the fixture

// Windows Sockets started, a service started through the exports with the
// recorder's callbacks registered; all of it undone at the end. A test may
// stop and start the service itself (StopService, StartService).
class HostTest : public ::testing::Test {
  protected:
    static constexpr DWORD kListenParam = 0x4C150001u;

    void SetUp() override {
        IOCP_Initialize();
        StartService();
    }

    void TearDown() override {
        if (g_pNetService != nullptr && g_pNetService->IsStarted()) CloseEverything();
        StopService();
        IOCP_UnInitialize();
    }

    // A fresh connection is still served: accepted, its data delivered, an
    // answer sent, closed with its disconnect callback.
    void ExpectServes(uint16_t wPort) {
        Accepted acc;
        ASSERT_TRUE(AcceptVia(wPort, &acc));
        ASSERT_TRUE(SendAll(acc.peer.Get(), "ping"));
        ASSERT_TRUE(rec.WaitBytesFor(acc.pSockCtxt, 4));
        EXPECT_EQ(SendTcp(acc.pSockCtxt, "pong"), 0);
        std::string got;
        EXPECT_TRUE(RecvExactly(acc.peer.Get(), 4, &got));
        EXPECT_EQ(got, "pong");
        EXPECT_EQ(IOCP_CloseTcpConn(acc.pSockCtxt), 0);
        EXPECT_TRUE(rec.WaitDisFor(acc.pSockCtxt));
    }

    // Closes every listener, endpoint and connection still open and waits
    // until all are back in the pool, so that the stop finds no operation
    // outstanding. Stopping with operations outstanding is a case of its
    // own (the lifecycle tests), not something every test should lean on.
    void CloseEverything() {
        NetService* pSvc = g_pNetService;
        std::vector<SockCtxt*> open = ListMembers(NetServiceTestAccess::ListenList(pSvc));
        for (SockCtxt* p : ListMembers(NetServiceTestAccess::ConnList(pSvc))) open.push_back(p);
        for (SockCtxt* p : open) {
            const CtxtState s = StateOf(p);
            if (s.bUsing != 1) continue;
            if (s.bySockType == SOCKTYPE_UDP) {
                IOCP_CloseUdpListen(p);
            } else if (s.byStatus == SOCKSTATUS_LISTEN) {
                IOCP_CloseTcpListen(p);
            } else {
                IOCP_CloseTcpConn(p);
            }
        }
        EXPECT_TRUE(SweepAllConns(pSvc)) << "connections left open at the end";
        EXPECT_TRUE(WaitUntil([pSvc] {
            return NetServiceTestAccess::ListenList(pSvc)->Count() == 0;
        })) << "listeners or endpoints left open at the end";
    }

    void StartService(int nCtxtBlock = 16, int nBufBlock = 64) {
        rec.Clear();
        ASSERT_EQ(IOCP_StartNetService(nCtxtBlock, nBufBlock), 0);
        // The tests read released contexts from threads of their own: the
        // pools keep their blocks unless a test gives memory back itself.
        NetServiceTestAccess::SetPeriodicGiveBack(g_pNetService, false);
        rec.Install();
        ASSERT_EQ(Recorder::Register(), 0);
    }

    // Stops the service; then checks what every test owes: callbacks with
    // their own user values, TCP data callbacks never overlapping for one
    // connection and never longer than a piece.
    void StopService() {
        IOCP_StopNetService();
        rec.Uninstall();
        Events e = rec.Snapshot();
        EXPECT_EQ(e.nWrongUser, 0) << "a callback got another callback's user value";
        EXPECT_EQ(e.nRecvOverlap, 0) << "data callbacks of one connection overlapped";
        EXPECT_EQ(e.nRecvTooLong, 0) << "a data callback got 0 or more than 1472 bytes";
    }

    NetService* Svc() const { return g_pNetService; }
    ServiceCounts Counts() const { return CountsOf(g_pNetService); }
    // The counts once both pools hold the free records given (or the wait
    // has ended): a worker gives a completion's buffer back after the count
    // that a test may have waited for.
    ServiceCounts CountsOnceFreeAre(int nCtxtFree, int nBufFree) const {
        WaitUntil([&] {
            ServiceCounts c = Counts();
            return c.nCtxtFree == nCtxtFree && c.nBufFree == nBufFree;
        });
        return Counts();
    }

    // A listener with no accept outstanding, a state only the library's own
    // shortages make (the export refuses a count of 0).
    SockCtxt* OpenListenerWithoutAccepts(uint16_t* pPort, DWORD dwParam = kListenParam) {
        SockCtxt* p = Svc()->Listeners().OpenTcpListen("127.0.0.1", 0, dwParam, 0);
        if (p == nullptr) {
            ADD_FAILURE() << "OpenTcpListen failed";
            return nullptr;
        }
        *pPort = PortOf(p->hSocket);
        return p;
    }

    // A library listener on 127.0.0.1 at a port the system picks (*pPort).
    SockCtxt* OpenListener(uint16_t* pPort, int nAccepts = 4, DWORD dwParam = kListenParam) {
        SockCtxt* p = nullptr;
        if (IOCP_OpenTcpListen("127.0.0.1", 0, nAccepts, dwParam, &p) != 0 || p == nullptr) {
            ADD_FAILURE() << "IOCP_OpenTcpListen failed";
            return nullptr;
        }
        *pPort = PortOf(p->hSocket);
        return p;
    }

    // One connection accepted by a library listener: the test's end of it,
    // the library's handle and the dwSockParam the recorder gave it.
    struct Accepted {
        Sock peer;
        SockCtxt* pSockCtxt = nullptr;
        DWORD dwParam = 0;
    };

    // Connects a plain client to wPort and waits for the connect callback of
    // that very connection (matched by the client's address) and its first
    // receive.
    bool AcceptVia(uint16_t wPort, Accepted* pOut) {
        pOut->peer = ConnectLoopback(wPort);
        if (!pOut->peer.Valid()) {
            ADD_FAILURE() << "connect to the library listener failed: " << WSAGetLastError();
            return false;
        }
        const sockaddr_in self = SockName(pOut->peer.Get());
        const ConnEvent* pFound = nullptr;
        Events e;
        bool bOk = rec.Wait([&](const Events& ev) {
            for (const ConnEvent& c : ev.conns) {
                if (SameAddr(c.remoteAddr, self)) return true;
            }
            return false;
        });
        if (!bOk) {
            ADD_FAILURE() << "no connect callback for " << AddrText(self);
            return false;
        }
        e = rec.Snapshot();
        for (const ConnEvent& c : e.conns) {
            if (SameAddr(c.remoteAddr, self)) pFound = &c;
        }
        pOut->pSockCtxt = pFound->pSockCtxt;
        pOut->dwParam = pFound->dwSetParam;
        // The callback runs before the connection posts its first receive;
        // wait for it, so the test starts from a connection fully set up.
        SockCtxt* p = pOut->pSockCtxt;
        if (!WaitUntil([p] { return StateOf(p).lIoCount >= 1; })) {
            ADD_FAILURE() << "the accepted connection never posted its first receive";
            return false;
        }
        return true;
    }

    // A library-made outgoing connection to a plain server: the server's end
    // and the library's handle.
    bool ConnectOut(DWORD dwParam, Sock* pServerEnd, SockCtxt** ppSockCtxt) {
        uint16_t wPort = 0;
        Sock server = ListenLoopback(&wPort);
        if (!server.Valid()) return false;
        *ppSockCtxt = nullptr;
        if (IOCP_OpenTcpConn("127.0.0.1", wPort, dwParam, ppSockCtxt) != 0 ||
            *ppSockCtxt == nullptr) {
            ADD_FAILURE() << "IOCP_OpenTcpConn failed";
            return false;
        }
        *pServerEnd = AcceptOne(server.Get());
        return pServerEnd->Valid();
    }

    // Sends one message through IOCP_SendTcpData.
    static int SendTcp(SockCtxt* p, const std::string& first, const std::string& second = "") {
        WSABUF a;
        a.len = static_cast<ULONG>(first.size());
        a.buf = const_cast<char*>(first.data());
        WSABUF b;
        b.len = static_cast<ULONG>(second.size());
        b.buf = const_cast<char*>(second.data());
        return IOCP_SendTcpData(p, &a, &b);
    }

    Recorder rec;
};

}  // namespace tvtest
