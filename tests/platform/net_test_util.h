// SPDX-License-Identifier: MIT
// Support of the socket and completion-port conformance tests. Everything is
// written against the Windows API names of platform/platform.h, so the same
// tests run against Windows Sockets (under Wine in the win32 build) and
// against the posix layer. Waits end at deadlines; nothing sleeps blindly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "tests/support/sock.h"

// The posix layer names the nonblocking-mode ioctl apart from Linux's own.
#ifndef FIONBIO_WIN
#define FIONBIO_WIN FIONBIO
#endif

namespace nettest {

// Longest wait for anything that should happen at once on loopback.
constexpr DWORD kWaitMs = 10000;
// How long "nothing more arrives" is watched for.
constexpr DWORD kQuietMs = 200;

// True when the Windows build runs under Wine, whose Windows Sockets differ
// from Windows' in a few places; tests skip those checks there, saying why.
inline bool IsWine() {
#ifdef _WIN32
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    return hNtdll != nullptr && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Windows Sockets started for the life of a fixture.
class WsaSession {
  public:
    WsaSession() {
        WSADATA wsaData;
        std::memset(&wsaData, 0, sizeof(wsaData));
        m_nResult = WSAStartup(0x0202, &wsaData);
    }
    ~WsaSession() {
        if (m_nResult == 0) WSACleanup();
    }
    WsaSession(const WsaSession&) = delete;
    WsaSession& operator=(const WsaSession&) = delete;
    int Result() const { return m_nResult; }

  private:
    int m_nResult;
};

using tvtest::Sock;

// A completion port closed when it goes out of scope.
class Port {
  public:
    Port() : m_h(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0)) {}
    ~Port() { Close(); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    HANDLE Get() const { return m_h; }
    void Close() {
        if (m_h != nullptr) CloseHandle(m_h);
        m_h = nullptr;
    }
    // Associates a socket with the given key; true on success.
    bool Associate(SOCKET s, ULONG_PTR key) const {
        return CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), m_h, key, 0) == m_h;
    }

  private:
    HANDLE m_h;
};

// One dequeue: what GetQueuedCompletionStatus returned, and the last error
// when it failed.
struct Packet {
    BOOL bOk = FALSE;
    DWORD dwBytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* pOv = nullptr;
    DWORD dwError = 0;
};

inline Packet Dequeue(HANDLE hPort, DWORD dwMs = kWaitMs) {
    Packet p;
    p.bOk = GetQueuedCompletionStatus(hPort, &p.dwBytes, &p.key, &p.pOv, dwMs);
    if (!p.bOk) p.dwError = GetLastError();
    return p;
}

// True when no packet arrives within ms.
inline bool PortStaysQuiet(HANDLE hPort, DWORD dwMs = kQuietMs) {
    Packet p = Dequeue(hPort, dwMs);
    return !p.bOk && p.pOv == nullptr && p.dwError == WAIT_TIMEOUT;
}

// An overlapped operation with its own data area, reset before every post.
struct IoOp {
    OVERLAPPED ov;
    WSABUF wsaBuf;
    DWORD dwBytes;
    DWORD dwFlags;
    sockaddr_in from;
    int nFromLen;
    char data[2048];

    IoOp() { Reset(); }
    void Reset(uint32_t nLen = sizeof(data)) {
        std::memset(&ov, 0, sizeof(ov));
        std::memset(&from, 0, sizeof(from));
        nFromLen = sizeof(from);
        dwBytes = 0xFFFFFFFFu;
        dwFlags = 0;
        wsaBuf.len = nLen;
        wsaBuf.buf = data;
    }
};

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

inline bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

inline std::string AddrText(const sockaddr_in& a) {
    const uint32_t ip = ntohl(a.sin_addr.s_addr);
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF) + ":" +
           std::to_string(ntohs(a.sin_port)) + " (family " + std::to_string(a.sin_family) + ")";
}

// ---------------------------------------------------------------- IPv6 names

// [::1]:wPort.
inline sockaddr_in6 Loopback6(uint16_t wPort) {
    sockaddr_in6 addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    addr.sin6_addr.s6_addr[15] = 1;
    addr.sin6_port = htons(wPort);
    return addr;
}

// [::]:0, every interface of the host (a dual-stack listener's name).
inline sockaddr_in6 Any6() {
    sockaddr_in6 addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    return addr;
}

// The IPv4-mapped name (::ffff:a.b.c.d) a dual-stack socket gives an IPv4 peer.
inline sockaddr_in6 Mapped6(const sockaddr_in& v4) {
    sockaddr_in6 addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    addr.sin6_port = v4.sin_port;
    addr.sin6_addr.s6_addr[10] = 0xFF;
    addr.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&addr.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    return addr;
}

// A socket's own or peer name as an IPv6 one, with the length the call gave
// (0 when it failed).
struct Name6 {
    sockaddr_in6 addr;
    int nLen;
};

inline Name6 SockName6(SOCKET s, bool bPeer = false) {
    Name6 n;
    std::memset(&n.addr, 0, sizeof(n.addr));
    n.nLen = sizeof(n.addr);
    const int r = bPeer ? getpeername(s, reinterpret_cast<sockaddr*>(&n.addr), &n.nLen)
                        : getsockname(s, reinterpret_cast<sockaddr*>(&n.addr), &n.nLen);
    if (r != 0) n.nLen = 0;
    return n;
}

inline Name6 PeerName6(SOCKET s) { return SockName6(s, true); }

inline bool SameAddr6(const sockaddr_in6& a, const sockaddr_in6& b) {
    return a.sin6_family == b.sin6_family && a.sin6_port == b.sin6_port &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
}

inline std::string AddrText6(const sockaddr_in6& a) {
    static const char kHex[] = "0123456789abcdef";
    std::string s = "[";
    for (int i = 0; i < 16; ++i) {
        if (i > 0 && i % 2 == 0) s += ':';
        s += kHex[a.sin6_addr.s6_addr[i] >> 4];
        s += kHex[a.sin6_addr.s6_addr[i] & 0xF];
    }
    return s + "]:" + std::to_string(ntohs(a.sin6_port)) + " (family " +
           std::to_string(a.sin6_family) + ")";
}

// ---------------------------------------------------------------- sockets

inline Sock NewTcp() {
    return Sock(WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
}

inline Sock NewUdp() {
    return Sock(WSASocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED));
}

inline Sock NewTcp6() {
    return Sock(WSASocket(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
}

inline Sock NewUdp6() {
    return Sock(WSASocket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED));
}

inline bool Bind6(SOCKET s, const sockaddr_in6& addr) {
    return bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

inline bool SetV6Only(SOCKET s, bool bOn) {
    const int nOn = bOn ? 1 : 0;
    return setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&nOn),
                      sizeof(nOn)) == 0;
}

// Why the IPv6 tests cannot run on this system (no IPv6 sockets, or no ::1
// to bind), or empty when they can.
inline std::string NoIpv6Loopback() {
    Sock s = NewTcp6();
    if (!s.Valid()) {
        return "no IPv6 loopback: WSASocket(AF_INET6) failed with " +
               std::to_string(WSAGetLastError());
    }
    if (!Bind6(s.Get(), Loopback6(0))) {
        return "no IPv6 loopback: bind to [::1]:0 failed with " + std::to_string(WSAGetLastError());
    }
    return std::string();
}

#define SKIP_WITHOUT_IPV6_LOOPBACK()                             \
    do {                                                         \
        const std::string strNoIpv6 = nettest::NoIpv6Loopback(); \
        if (!strNoIpv6.empty()) GTEST_SKIP() << strNoIpv6;       \
    } while (false)

// A TCP listener on [::1] (or, bDualStack, on [::] taking IPv4 as well) with
// a port of the system's choice.
inline Sock NewListener6(bool bDualStack = false) {
    Sock s = NewTcp6();
    if (!s.Valid()) return s;
    if (bDualStack && !SetV6Only(s.Get(), false)) s.Close();
    if (!s.Valid()) return s;
    if (!Bind6(s.Get(), bDualStack ? Any6() : Loopback6(0)) || listen(s.Get(), 16) != 0) {
        s.Close();
    }
    return s;
}

inline bool ConnectTo6(SOCKET s, const sockaddr_in6& to) {
    return connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
}

inline bool BindLoopback(SOCKET s, uint16_t wPort = 0) {
    sockaddr_in addr = Loopback(wPort);
    return bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// A TCP listener on 127.0.0.1 with a port of the system's choice.
inline Sock NewListener(int nRcvBuf = 0) {
    Sock s = NewTcp();
    if (!s.Valid()) return s;
    if (nRcvBuf > 0) {
        setsockopt(s.Get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nRcvBuf),
                   sizeof(nRcvBuf));
    }
    if (!BindLoopback(s.Get()) || listen(s.Get(), 16) != 0) s.Close();
    return s;
}

inline bool ConnectTo(SOCKET s, const sockaddr_in& to) {
    return connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
}

// A connected pair over loopback: client (a fresh overlapped-capable socket,
// optionally with a small send buffer) and the server end from a blocking
// accept (with the listener's receive buffer size, if one was given).
struct TcpPair {
    Sock client;
    Sock server;
};

inline TcpPair NewTcpPair(int nClientSndBuf = 0, int nServerRcvBuf = 0) {
    TcpPair pair;
    Sock listener = NewListener(nServerRcvBuf);
    if (!listener.Valid()) return pair;
    pair.client = NewTcp();
    if (!pair.client.Valid()) return pair;
    if (nClientSndBuf > 0) {
        setsockopt(pair.client.Get(), SOL_SOCKET, SO_SNDBUF,
                   reinterpret_cast<const char*>(&nClientSndBuf), sizeof(nClientSndBuf));
    }
    if (!ConnectTo(pair.client.Get(), SockName(listener.Get()))) {
        pair.client.Close();
        return pair;
    }
    pair.server = Sock(accept(listener.Get(), nullptr, nullptr));
    return pair;
}

inline bool SendAll(SOCKET s, const std::string& data) {
    size_t nDone = 0;
    while (nDone < data.size()) {
        const int n = send(s, data.data() + nDone, static_cast<int>(data.size() - nDone), 0);
        if (n <= 0) return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly n bytes (blocking, with a receive time-out so a lost byte
// fails the test instead of hanging it).
inline bool RecvExactly(SOCKET s, size_t n, std::string* pOut) {
    const DWORD dwTimeout = kWaitMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout),
               sizeof(dwTimeout));
    pOut->assign(n, '\0');
    size_t nDone = 0;
    while (nDone < n) {
        const int r = recv(s, &(*pOut)[nDone], static_cast<int>(n - nDone), 0);
        if (r <= 0) return false;
        nDone += static_cast<size_t>(r);
    }
    return true;
}

inline LPFN_ACCEPTEX GetAcceptEx(SOCKET sListen) {
    GUID guid = WSAID_ACCEPTEX;
    LPFN_ACCEPTEX pfn = nullptr;
    DWORD dwBytes = 0;
    if (WSAIoctl(sListen, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &pfn,
                 sizeof(pfn), &dwBytes, nullptr, nullptr) != 0) {
        return nullptr;
    }
    return pfn;
}

// Bytes that tell their own position: a gap, a repeat or a reordering shows.
inline std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace nettest
