// SPDX-License-Identifier: MIT
// What the UDP tests add to the host fixture: datagrams through plain
// sockets of the test, the address of a library endpoint, and the records a
// test must find back in their pools at its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "log/LogLimit.h"
#include "support/host_fixture.h"

namespace udptest {

using namespace tvtest;

// One datagram from s to `to`; the byte count sendto reported.
inline int SendDatagram(SOCKET s, const sockaddr_in& to, const std::string& data) {
    return sendto(s, data.data(), static_cast<int>(data.size()), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

// One datagram on s within ms; false on a time-out or an error. pFrom gets
// its source.
inline bool RecvDatagram(SOCKET s, std::string* pData, sockaddr_in* pFrom = nullptr,
                         int ms = kWaitMs) {
    SetRecvTimeout(s, static_cast<DWORD>(ms));
    char buf[2048];
    sockaddr_in from;
    int nFromLen = sizeof(from);
    int n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &nFromLen);
    if (n < 0) return false;
    pData->assign(buf, static_cast<size_t>(n));
    if (pFrom != nullptr) *pFrom = from;
    return true;
}

// A plain UDP socket of the test on 127.0.0.1 with its address.
struct Peer {
    uint16_t wPort = 0;
    Sock sock = UdpLoopback(&wPort);
    sockaddr_in Addr() const { return Loopback(wPort); }
};

// A port on 127.0.0.1 where nothing is bound: taken once, then given up.
inline uint16_t ClosedPort() {
    Peer probe;
    return probe.wPort;
}

inline std::string Hex(const void* p) {
    char sz[32];
    std::snprintf(sz, sizeof(sz), TV_PTR, reinterpret_cast<uintptr_t>(p));
    return sz;
}

// Counts the lines with a given text that the library logs from now on,
// across a rotation of its log file in between.
class LogWatch {
  public:
    explicit LogWatch(std::string text) : m_text(std::move(text)) {
        m_first = CurrentFile();
        m_nBefore = CountIn(m_first);
    }
    int New() const {
        const std::string now = CurrentFile();
        int n = CountIn(m_first) - m_nBefore;
        if (now != m_first) n += CountIn(now);
        return n;
    }
    const std::string& Text() const { return m_text; }
    // The new lines themselves, from the text to the end of each line.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        const std::string now = CurrentFile();
        Collect(m_first, m_nBefore, &lines);
        if (now != m_first) Collect(now, 0, &lines);
        return lines;
    }

  private:
    static std::string CurrentFile() {
        LogFile* pLog = LogFile::GetInstance();
        if (pLog == nullptr) return std::string();
        AutoLock lock(&pLog->m_csLock);
        return pLog->m_szLogFile;
    }
    void Collect(const std::string& path, int nSkip, std::vector<std::string>* pLines) const {
        if (path.empty()) return;
        std::ifstream in(path, std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        int n = 0;
        for (size_t pos = all.find(m_text); pos != std::string::npos;
             pos = all.find(m_text, pos + 1)) {
            if (n++ < nSkip) continue;
            const size_t end = all.find('\r', pos);
            pLines->push_back(all.substr(pos, end == std::string::npos ? end : end - pos));
        }
    }
    int CountIn(const std::string& path) const {
        if (path.empty()) return 0;
        std::ifstream in(path, std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        int n = 0;
        for (size_t pos = all.find(m_text); pos != std::string::npos;
             pos = all.find(m_text, pos + 1)) {
            ++n;
        }
        return n;
    }

    std::string m_text;
    std::string m_first;
    int m_nBefore = 0;
};

// Records out of their pools and entries of the listener list. The pools
// may grow during a test, so what is compared is what is in use.
struct InUse {
    int nCtxts;
    int nBufs;
    int nListens;
    bool operator==(const InUse& o) const {
        return nCtxts == o.nCtxts && nBufs == o.nBufs && nListens == o.nListens;
    }
};

inline std::ostream& operator<<(std::ostream& os, const InUse& u) {
    return os << "{contexts " << u.nCtxts << ", buffers " << u.nBufs << ", listeners " << u.nListens
              << "}";
}

inline InUse InUseOf(NetService* pSvc) {
    const ServiceCounts c = CountsOf(pSvc);
    return InUse{c.nCtxtTotal - c.nCtxtFree, c.nBufTotal - c.nBufFree, c.nListens};
}

class UdpTest : public HostTest {
  protected:
    // An endpoint on pszAddr at a port the system picks.
    static SockCtxt* Open(DWORD dwSockParam, const char* pszAddr = "127.0.0.1") {
        SockCtxt* p = nullptr;
        EXPECT_EQ(IOCP_OpenUdpListen(pszAddr, 0, dwSockParam, &p), 0);
        return p;
    }
    // Where datagrams to the endpoint go: 127.0.0.1 at its bound port.
    static sockaddr_in AddrOf(SockCtxt* p) { return Loopback(PortOf(StateOf(p).hSocket)); }
    static LONG IoCount(SockCtxt* p) { return StateOf(p).lIoCount; }

    InUse Used() const { return InUseOf(Svc()); }
    // Waits until the pools and the listener list hold what `before` held.
    bool SettlesTo(const InUse& before) {
        return WaitUntil([&] { return Used() == before; });
    }
};

}  // namespace udptest
