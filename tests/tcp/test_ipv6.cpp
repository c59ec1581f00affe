// SPDX-License-Identifier: MIT
// IPv6 beside IPv4: the address text read and written, and the opens of
// either family over ::1 and a dual-stack "::" (TCP echo, the peer the host
// is told, UDP datagrams of every size, a refused connect, malformed
// addresses), with the callbacks that carry a TalvornAddr.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/host_fixture.h"

namespace tvtest {
namespace {

// ------------------------------------------------------------ address text

std::string Formatted(const TalvornAddr& addr, int bWithPort) {
    char aText[TALVORN_ADDR_TEXT_SIZE];
    TALVORN_DWORD cbNeeded = 0;
    if (IOCP_FormatAddr(&addr, bWithPort, aText, sizeof(aText), &cbNeeded) != 0) return "<error>";
    EXPECT_EQ(cbNeeded, std::strlen(aText) + 1);
    return aText;
}

TEST(AddrText, EveryFormReadsAndIsWrittenInItsShortForm) {
    struct Row {
        const char* pszIn;
        int nFamily;
        const char* pszOut;  // the address alone
        const char* pszWithPort;
    };
    const Row rows[] = {
        {"127.0.0.1", TALVORN_FAMILY_IPV4, "127.0.0.1", "127.0.0.1:7000"},
        {"0.0.0.0", TALVORN_FAMILY_IPV4, "0.0.0.0", "0.0.0.0:7000"},
        {"255.255.255.255", TALVORN_FAMILY_IPV4, "255.255.255.255", "255.255.255.255:7000"},
        {"::1", TALVORN_FAMILY_IPV6, "::1", "[::1]:7000"},
        {"::", TALVORN_FAMILY_IPV6, "::", "[::]:7000"},
        {"0:0:0:0:0:0:0:1", TALVORN_FAMILY_IPV6, "::1", "[::1]:7000"},
        {"2001:0DB8::0001", TALVORN_FAMILY_IPV6, "2001:db8::1", "[2001:db8::1]:7000"},
        // The longest run of zeros goes, the first of two as long; a single
        // zero group stays.
        {"2001:db8:0:0:1:0:0:1", TALVORN_FAMILY_IPV6, "2001:db8::1:0:0:1", nullptr},
        {"1:0:0:2:0:0:0:3", TALVORN_FAMILY_IPV6, "1:0:0:2::3", nullptr},
        {"1:2:3:4:5:6:7:0", TALVORN_FAMILY_IPV6, "1:2:3:4:5:6:7:0", nullptr},
        {"1::", TALVORN_FAMILY_IPV6, "1::", nullptr},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", TALVORN_FAMILY_IPV6,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", nullptr},
        {"::ffff:127.0.0.1", TALVORN_FAMILY_IPV6, "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:7000"},
        {"fe80::1%4294967295", TALVORN_FAMILY_IPV6, "fe80::1%4294967295",
         "[fe80::1%4294967295]:7000"},
        {"ff02::1%2", TALVORN_FAMILY_IPV6, "ff02::1%2", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszIn);
        TalvornAddr addr;
        ASSERT_EQ(IOCP_ParseAddr(r.pszIn, 7000, &addr), 0);
        EXPECT_EQ(addr.wFamily, r.nFamily);
        EXPECT_EQ(addr.wPort, 7000);
        EXPECT_EQ(Formatted(addr, 0), r.pszOut);
        if (r.pszWithPort != nullptr) {
            EXPECT_EQ(Formatted(addr, 1), r.pszWithPort);
        }
        // What is written reads back as the same record.
        TalvornAddr again;
        ASSERT_EQ(IOCP_ParseAddr(Formatted(addr, 0).c_str(), 7000, &again), 0);
        EXPECT_EQ(std::memcmp(&again, &addr, sizeof(addr)), 0);
    }
    TalvornAddr v4;
    ASSERT_EQ(IOCP_ParseAddr("10.1.2.3", 0, &v4), 0);
    const unsigned char aV4[16] = {10, 1, 2, 3};
    EXPECT_EQ(std::memcmp(v4.abyAddr, aV4, 16), 0) << "the IPv4 bytes first, the rest zero";
    EXPECT_EQ(sizeof(TalvornAddr), 24u);
}

TEST(AddrText, MalformedTextAndPortsAreRefused) {
    const char* bad[] = {
        "",
        " ::1",
        "::1 ",
        "::1x",
        "1::2::3",
        ":1::2",
        "1::2:",
        "12345::",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7",
        "::ffff:256.0.0.1",
        "::1.2.3",
        "1.2.3.4::",
        "::1%2",
        "fe80::1%",
        "fe80::1%x",
        "fe80::1%4294967296",
        "2001:db8::1%1",
        "127.0.0",
        "127.0.0.01",
        "1.2.3.4.5",
        "1.2.3.256",
        "localhost",
        "[::1]",
        "::1/128",
        "0x7f.0.0.1",
    };
    for (const char* psz : bad) {
        SCOPED_TRACE(psz);
        TalvornAddr addr;
        std::memset(&addr, 0x5A, sizeof(addr));
        EXPECT_EQ(IOCP_ParseAddr(psz, 7000, &addr), 2);
        EXPECT_EQ(IOCP_GetLastNetError(), WSAEINVAL);
        const TalvornAddr zero = {};
        EXPECT_EQ(std::memcmp(&addr, &zero, sizeof(addr)), 0) << "a refused record stays empty";
    }
    TalvornAddr addr;
    EXPECT_EQ(IOCP_ParseAddr(nullptr, 0, &addr), 2);
    EXPECT_EQ(IOCP_ParseAddr("::1", -1, &addr), 2);
    EXPECT_EQ(IOCP_ParseAddr("::1", 65536, &addr), 2);
    EXPECT_EQ(IOCP_ParseAddr(std::string(100, '1').c_str(), 0, &addr), 2);
    EXPECT_EQ(IOCP_ParseAddr("::1", 0, nullptr), 3);
}

TEST(AddrText, ATextThatDoesNotFitIsNotCut) {
    TalvornAddr addr;
    ASSERT_EQ(IOCP_ParseAddr("fe80::1%2", 65535, &addr), 0);
    const std::string full = "[fe80::1%2]:65535";
    char aText[TALVORN_ADDR_TEXT_SIZE];
    TALVORN_DWORD cbNeeded = 0;
    // One byte short: nothing of the text, an empty string, the size told.
    std::memset(aText, 'x', sizeof(aText));
    EXPECT_EQ(IOCP_FormatAddr(&addr, 1, aText, static_cast<TALVORN_DWORD>(full.size()), &cbNeeded),
              TALVORN_BUFFER_TOO_SMALL);
    EXPECT_EQ(cbNeeded, full.size() + 1);
    EXPECT_EQ(aText[0], '\0');
    EXPECT_EQ(aText[1], 'x') << "written past the empty string";
    // Asked for the size alone.
    cbNeeded = 0;
    EXPECT_EQ(IOCP_FormatAddr(&addr, 1, nullptr, 0, &cbNeeded), TALVORN_BUFFER_TOO_SMALL);
    EXPECT_EQ(cbNeeded, full.size() + 1);
    // Exactly enough.
    EXPECT_EQ(
        IOCP_FormatAddr(&addr, 1, aText, static_cast<TALVORN_DWORD>(full.size() + 1), &cbNeeded),
        0);
    EXPECT_EQ(std::string(aText), full);
    // The host's mistakes.
    EXPECT_EQ(IOCP_FormatAddr(nullptr, 0, aText, sizeof(aText), nullptr), 3);
    EXPECT_EQ(IOCP_FormatAddr(&addr, 0, nullptr, 5, nullptr), 3);
    const TalvornAddr none = {};
    EXPECT_EQ(IOCP_FormatAddr(&none, 0, aText, sizeof(aText), nullptr), 3);
}

// ---------------------------------------------------------------- sockets

sockaddr_in6 Loopback6(uint16_t wPort) {
    sockaddr_in6 addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(wPort);
    addr.sin6_addr.s6_addr[15] = 1;
    return addr;
}

// Why this system cannot run the IPv6 cases, or empty when it can.
std::string NoIpv6Loopback() {
    Sock s(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
    if (!s.Valid()) return "no IPv6 sockets here (" + std::to_string(WSAGetLastError()) + ")";
    sockaddr_in6 addr = Loopback6(0);
    if (bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return "no IPv6 loopback here: bind to ::1 failed (" + std::to_string(WSAGetLastError()) +
               ")";
    }
    return std::string();
}

// The host's record of a socket's own name (or its peer's).
TalvornAddr AddrOfName(const sockaddr* pName) {
    TalvornAddr addr;
    std::memset(&addr, 0, sizeof(addr));
    if (pName->sa_family == AF_INET) {
        const sockaddr_in* p = reinterpret_cast<const sockaddr_in*>(pName);
        addr.wFamily = TALVORN_FAMILY_IPV4;
        addr.wPort = ntohs(p->sin_port);
        std::memcpy(addr.abyAddr, &p->sin_addr, 4);
    } else if (pName->sa_family == AF_INET6) {
        const sockaddr_in6* p = reinterpret_cast<const sockaddr_in6*>(pName);
        addr.wFamily = TALVORN_FAMILY_IPV6;
        addr.wPort = ntohs(p->sin6_port);
        std::memcpy(addr.abyAddr, p->sin6_addr.s6_addr, 16);
        addr.dwScopeId = p->sin6_scope_id;
    }
    return addr;
}

TalvornAddr NameOf(SOCKET s, bool bPeer) {
    sockaddr_in6 name;
    std::memset(&name, 0, sizeof(name));
    int nLen = sizeof(name);
    const int n = bPeer ? getpeername(s, reinterpret_cast<sockaddr*>(&name), &nLen)
                        : getsockname(s, reinterpret_cast<sockaddr*>(&name), &nLen);
    EXPECT_EQ(n, 0);
    return AddrOfName(reinterpret_cast<sockaddr*>(&name));
}

std::string Text(const TalvornAddr& addr) { return Formatted(addr, 1); }

bool Same(const TalvornAddr& a, const TalvornAddr& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// A client socket connected to [::1]:wPort or 127.0.0.1:wPort.
Sock ConnectTo(int nFamily, uint16_t wPort) {
    Sock s(socket(nFamily, SOCK_STREAM, IPPROTO_TCP));
    if (!s.Valid()) return s;
    int n;
    if (nFamily == AF_INET6) {
        sockaddr_in6 to = Loopback6(wPort);
        n = connect(s.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to));
    } else {
        sockaddr_in to = Loopback(wPort);
        n = connect(s.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    if (n != 0) s.Close();
    return s;
}

// What the callbacks of either family saw; the disconnect, send and result
// callbacks stay the recorder's.
struct Seen6 {
    struct Conn {
        TalvornAddr local;
        TalvornAddr remote;
        SockCtxt* pSockCtxt;
    };
    struct Recv {
        TalvornAddr peer;
        std::string data;
        SockCtxt* pSockCtxt;
    };
    std::mutex mutex;
    std::vector<Conn> conns;
    std::vector<Recv> recvs;
    bool bEchoUdp = false;  // datagrams are sent back to their source
    std::vector<int> echoResults;
};

Seen6* g_pSeen = nullptr;

void TALVORN_CALL OnConn6(const TalvornAddr* pLocal, const TalvornAddr* pRemote,
                          SockCtxt* pSockCtxt, TALVORN_DWORD, TALVORN_DWORD*, TALVORN_DWORD) {
    std::lock_guard<std::mutex> lock(g_pSeen->mutex);
    g_pSeen->conns.push_back({*pLocal, *pRemote, pSockCtxt});
}

void TALVORN_CALL OnRecv6(TALVORN_DWORD dwSockType, const unsigned char* pData, TALVORN_DWORD dwLen,
                          const TalvornAddr* pPeer, SockCtxt* pSockCtxt, TALVORN_DWORD,
                          TALVORN_DWORD) {
    int nEcho = -1;
    if ((dwSockType & 0xff) == SOCKTYPE_UDP && g_pSeen->bEchoUdp) {
        nEcho = IOCP_SendUdpData6(pSockCtxt, pPeer, reinterpret_cast<const char*>(pData), dwLen);
    }
    std::lock_guard<std::mutex> lock(g_pSeen->mutex);
    g_pSeen->recvs.push_back(
        {*pPeer, std::string(reinterpret_cast<const char*>(pData), dwLen), pSockCtxt});
    if (nEcho != -1) g_pSeen->echoResults.push_back(nEcho);
}

class Ipv6 : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();  // with Windows Sockets started, which the check needs
        g_pSeen = &m_seen;
        const std::string why = NoIpv6Loopback();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(IOCP_SetTcpConnCallback6(0x61, &OnConn6), 0);
        ASSERT_EQ(IOCP_SetRecvDataCallBack6(0x62, &OnRecv6), 0);
    }
    void TearDown() override {
        HostTest::TearDown();
        g_pSeen = nullptr;
    }

    template <typename Pred>
    bool WaitSeen(Pred pred) {
        return WaitUntil([&] {
            std::lock_guard<std::mutex> lock(m_seen.mutex);
            return pred(m_seen);
        });
    }
    const Seen6::Conn* ConnFrom(const TalvornAddr& remote) {
        std::lock_guard<std::mutex> lock(m_seen.mutex);
        for (const Seen6::Conn& c : m_seen.conns) {
            if (Same(c.remote, remote)) return &c;
        }
        return nullptr;
    }
    std::string BytesFor(SockCtxt* p, TalvornAddr* pPeer = nullptr) {
        std::lock_guard<std::mutex> lock(m_seen.mutex);
        std::string s;
        for (const Seen6::Recv& r : m_seen.recvs) {
            if (r.pSockCtxt != p) continue;
            s += r.data;
            if (pPeer != nullptr) *pPeer = r.peer;
        }
        return s;
    }

    // A listener of the library at [sz]:port 0, and the port it was given.
    SockCtxt* Listen6(const char* psz, uint16_t* pPort) {
        SockCtxt* p = nullptr;
        EXPECT_EQ(IOCP_OpenTcpListen6(psz, 0, 4, kListenParam, &p), 0) << psz;
        if (p == nullptr) return nullptr;
        TalvornAddr local;
        EXPECT_EQ(IOCP_GetLocalAddr6(p, &local), 0);
        *pPort = local.wPort;
        return p;
    }

    // A client of either family reaches the listener: the connect callback
    // tells the client's own name as the peer and the name the client is
    // connected to as the local address; data goes both ways.
    void ExpectEcho(int nFamily, uint16_t wPort) {
        {
            // Handles are reused: what the earlier connections saw goes.
            std::lock_guard<std::mutex> lock(m_seen.mutex);
            m_seen.recvs.clear();
        }
        Sock client = ConnectTo(nFamily, wPort);
        ASSERT_TRUE(client.Valid());
        const TalvornAddr mine = NameOf(client.Get(), false);
        const TalvornAddr theirs = NameOf(client.Get(), true);
        ASSERT_TRUE(WaitSeen([&](Seen6&) { return ConnFromLocked(mine); })) << Text(mine);
        const Seen6::Conn conn = *ConnFrom(mine);
        EXPECT_TRUE(Same(conn.local, theirs)) << Text(conn.local) << " vs " << Text(theirs);
        TalvornAddr peer;
        ASSERT_EQ(IOCP_GetPeerAddr6(conn.pSockCtxt, &peer), 0);
        EXPECT_TRUE(Same(peer, mine)) << Text(peer);
        TalvornAddr local;
        ASSERT_EQ(IOCP_GetLocalAddr6(conn.pSockCtxt, &local), 0);
        EXPECT_TRUE(Same(local, theirs)) << Text(local);

        ASSERT_TRUE(SendAll(client.Get(), "ping over " + Text(mine)));
        TalvornAddr dataPeer = {};
        ASSERT_TRUE(WaitUntil([&] { return BytesFor(conn.pSockCtxt).size() >= 10; }));
        BytesFor(conn.pSockCtxt, &dataPeer);
        EXPECT_TRUE(Same(dataPeer, mine)) << "the data callback's peer " << Text(dataPeer);
        EXPECT_EQ(SendTcp(conn.pSockCtxt, "pong"), 0);
        std::string got;
        EXPECT_TRUE(RecvExactly(client.Get(), 4, &got));
        EXPECT_EQ(got, "pong");
        EXPECT_EQ(IOCP_CloseTcpConn(conn.pSockCtxt), 0);
        EXPECT_TRUE(rec.WaitDisFor(conn.pSockCtxt));
    }

    Seen6 m_seen;

  private:
    bool ConnFromLocked(const TalvornAddr& remote) {
        for (const Seen6::Conn& c : m_seen.conns) {
            if (Same(c.remote, remote)) return true;
        }
        return false;
    }
};

TEST_F(Ipv6, TcpEchoOverLoopbackAndFromIpv4ToADualStackListener) {
    uint16_t wPort = 0;
    SockCtxt* pListener = Listen6("::1", &wPort);
    ASSERT_NE(pListener, nullptr);
    {
        SCOPED_TRACE("[::1]");
        ExpectEcho(AF_INET6, wPort);
    }
    // IOCP_GetLocalAddr has 16 bytes: it refuses an IPv6 address.
    sockaddr_in v4;
    EXPECT_EQ(IOCP_GetLocalAddr(pListener, &v4), 3);
    EXPECT_EQ(IOCP_CloseTcpListen(pListener), 0);

    // On "::" (and on a null address) the listener takes both families; an
    // IPv4 client is told as the IPv4 address it is.
    for (const char* psz : {"::", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(psz == nullptr ? "null" : psz);
        SockCtxt* pAny = Listen6(psz, &wPort);
        ASSERT_NE(pAny, nullptr);
        TalvornAddr any;
        ASSERT_EQ(IOCP_GetLocalAddr6(pAny, &any), 0);
        EXPECT_EQ(Formatted(any, 0), "::");
        ExpectEcho(AF_INET6, wPort);
        ExpectEcho(AF_INET, wPort);
        EXPECT_EQ(IOCP_CloseTcpListen(pAny), 0);
    }
}

TEST_F(Ipv6, OutgoingConnectionsOfEveryKindReachAnIpv6Peer) {
    uint16_t wPort = 0;
    SockCtxt* pListener = Listen6("::1", &wPort);
    ASSERT_NE(pListener, nullptr);
    const TalvornAddr target = [&] {
        TalvornAddr a;
        EXPECT_EQ(IOCP_ParseAddr("::1", wPort, &a), 0);
        return a;
    }();

    SockCtxt* pBlocking = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConn6("::1", wPort, 0x71, &pBlocking), 0);
    SockCtxt* pAsync = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConnAsync6("::1", wPort, 0x72, 5000, &pAsync), 0);
    ASSERT_TRUE(rec.WaitResultForParam(0x72));
    EXPECT_EQ(rec.Snapshot().ResultForParam(0x72)->dwError, 0u);
    // A socket the host connected itself, adopted.
    Sock mine = ConnectTo(AF_INET6, wPort);
    ASSERT_TRUE(mine.Valid());
    SockCtxt* pAdopted = nullptr;
    ASSERT_EQ(IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(mine.Release()), 0x73, &pAdopted), 0);

    ASSERT_TRUE(WaitSeen([](Seen6& s) { return s.conns.size() >= 3; }));
    for (SockCtxt* p : {pBlocking, pAsync, pAdopted}) {
        TalvornAddr peer;
        ASSERT_EQ(IOCP_GetPeerAddr6(p, &peer), 0);
        EXPECT_TRUE(Same(peer, target)) << Text(peer);
        TalvornAddr local;
        ASSERT_EQ(IOCP_GetLocalAddr6(p, &local), 0);
        // The accepted end of this very connection has it as its peer.
        const Seen6::Conn* pAccepted = ConnFrom(local);
        ASSERT_NE(pAccepted, nullptr) << Text(local);
        const std::string msg = "to the listener from " + Text(local);
        EXPECT_EQ(SendTcp(p, msg), 0);
        EXPECT_TRUE(WaitUntil([&] { return BytesFor(pAccepted->pSockCtxt) == msg; }));
        EXPECT_EQ(IOCP_CloseTcpConn(p), 0);
    }
    EXPECT_EQ(IOCP_CloseTcpListen(pListener), 0);

    // An IPv4-mapped address reaches an IPv4 listener, told as IPv4.
    uint16_t wV4Port = 0;
    SockCtxt* pV4Listener = OpenListener(&wV4Port);
    ASSERT_NE(pV4Listener, nullptr);
    SockCtxt* pMapped = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConn6("::ffff:127.0.0.1", wV4Port, 0x74, &pMapped), 0);
    TalvornAddr peer;
    ASSERT_EQ(IOCP_GetPeerAddr6(pMapped, &peer), 0);
    EXPECT_EQ(Text(peer), "127.0.0.1:" + std::to_string(wV4Port));
    EXPECT_EQ(IOCP_CloseTcpConn(pMapped), 0);
    EXPECT_EQ(IOCP_CloseTcpListen(pV4Listener), 0);
}

TEST_F(Ipv6, AConnectToAClosedPortIsRefusedOnce) {
    // A port bound and not listening: nothing else takes it meanwhile.
    Sock reserved(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in6 addr = Loopback6(0);
    ASSERT_EQ(bind(reserved.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const uint16_t wPort = NameOf(reserved.Get(), false).wPort;
    SockCtxt* p = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConnAsync6("::1", wPort, 0x81, 5000, &p), 0);
    ASSERT_TRUE(rec.WaitResultForParam(0x81));
    EXPECT_EQ(rec.Snapshot().ResultForParam(0x81)->dwError, static_cast<DWORD>(WSAECONNREFUSED));
    EXPECT_FALSE(rec.Wait([](const Events& e) { return e.ResultsForParam(0x81) > 1; }, 300));
    EXPECT_EQ(rec.Snapshot().DisForParam(0x81), 0);
    SockCtxt* pBlocking = reinterpret_cast<SockCtxt*>(&addr);
    EXPECT_EQ(IOCP_OpenTcpConn6("::1", wPort, 0x82, &pBlocking), 2);
    EXPECT_EQ(pBlocking, nullptr);
    EXPECT_EQ(IOCP_GetLastNetError(), WSAECONNREFUSED);
}

TEST_F(Ipv6, UdpEchoesEverySizeAndBothFamiliesOnADualStackEndpoint) {
    m_seen.bEchoUdp = true;
    for (const char* psz : {"::1", "::"}) {
        SCOPED_TRACE(psz);
        SockCtxt* pEndpoint = nullptr;
        ASSERT_EQ(IOCP_OpenUdpListen6(psz, 0, 0x91, &pEndpoint), 0);
        TalvornAddr local;
        ASSERT_EQ(IOCP_GetLocalAddr6(pEndpoint, &local), 0);
        std::vector<int> families = {AF_INET6};
        if (std::strcmp(psz, "::") == 0) families.push_back(AF_INET);
        for (int nFamily : families) {
            SCOPED_TRACE(nFamily == AF_INET6 ? "from ::1" : "from 127.0.0.1");
            Sock client(socket(nFamily, SOCK_DGRAM, IPPROTO_UDP));
            ASSERT_TRUE(client.Valid());
            SetRecvTimeout(client.Get(), kWaitMs);
            sockaddr_in6 to6 = Loopback6(local.wPort);
            sockaddr_in to4 = Loopback(local.wPort);
            const sockaddr* pTo = nFamily == AF_INET6 ? reinterpret_cast<sockaddr*>(&to6)
                                                      : reinterpret_cast<sockaddr*>(&to4);
            const int nToLen = nFamily == AF_INET6 ? sizeof(to6) : sizeof(to4);
            for (size_t n : {size_t(1), size_t(2), size_t(700), size_t(1471), size_t(1472)}) {
                SCOPED_TRACE(n);
                const std::string data = Pattern(n, static_cast<uint32_t>(n));
                ASSERT_EQ(sendto(client.Get(), data.data(), static_cast<int>(n), 0, pTo, nToLen),
                          static_cast<int>(n));
                char aBuf[2048];
                const int nGot = recv(client.Get(), aBuf, static_cast<int>(sizeof(aBuf)), 0);
                ASSERT_EQ(nGot, static_cast<int>(n)) << "the echo did not come back";
                EXPECT_EQ(std::string(aBuf, n), data);
            }
            // The source the host was told is the client's port on the
            // loopback address, an IPv4 one as IPv4 (the client's own name
            // is the wildcard address: it never bound one).
            TalvornAddr peer = {};
            BytesFor(pEndpoint, &peer);
            TalvornAddr expected;
            ASSERT_EQ(IOCP_ParseAddr(nFamily == AF_INET6 ? "::1" : "127.0.0.1",
                                     NameOf(client.Get(), false).wPort, &expected),
                      0);
            EXPECT_TRUE(Same(peer, expected)) << Text(peer);
        }
        EXPECT_EQ(IOCP_CloseUdpListen(pEndpoint), 0);
        std::lock_guard<std::mutex> lock(m_seen.mutex);
        for (int n : m_seen.echoResults) EXPECT_EQ(n, 0);
        m_seen.recvs.clear();
    }
}

TEST_F(Ipv6, SendsToAFamilyTheEndpointCannotReachAreRefused) {
    // An IPv4 endpoint opened through the open of either family.
    SockCtxt* pV4 = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen6("127.0.0.1", 0, 0xA1, &pV4), 0);
    TalvornAddr to6;
    ASSERT_EQ(IOCP_ParseAddr("::1", 9, &to6), 0);
    EXPECT_EQ(IOCP_SendUdpData6(pV4, &to6, "x", 1), WSAEAFNOSUPPORT);
    NetSendBuf buf;
    ASSERT_EQ(IOCP_GetNetSendBuf(&buf), 0);
    buf.pBuf[0] = 'x';
    EXPECT_EQ(IOCP_SendUdpDataEx6(pV4, &to6, &buf, 1), WSAEAFNOSUPPORT);
    EXPECT_EQ(IOCP_SendUdpData6(pV4, nullptr, "x", 1), WSAEFAULT);
    EXPECT_EQ(IOCP_SendUdpData6(nullptr, &to6, "x", 1), TALVORN_NO_SERVICE);

    // A lent buffer to an IPv4 peer from a dual-stack endpoint arrives.
    SockCtxt* pDual = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen6("::", 0, 0xA2, &pDual), 0);
    uint16_t wPeer = 0;
    Sock peer = UdpLoopback(&wPeer);
    SetRecvTimeout(peer.Get(), kWaitMs);
    TalvornAddr to4;
    ASSERT_EQ(IOCP_ParseAddr("127.0.0.1", wPeer, &to4), 0);
    ASSERT_EQ(IOCP_GetNetSendBuf(&buf), 0);
    std::memcpy(buf.pBuf, "lent", 4);
    EXPECT_EQ(IOCP_SendUdpDataEx6(pDual, &to4, &buf, 4), 0);
    char aBuf[16];
    EXPECT_EQ(recv(peer.Get(), aBuf, static_cast<int>(sizeof(aBuf)), 0), 4);
    // And so does the IPv4 send of 16 bytes from it.
    const sockaddr_in plain = Loopback(wPeer);
    EXPECT_EQ(IOCP_SendUdpData(pDual, &plain, "plain", 5), 0);
    EXPECT_EQ(recv(peer.Get(), aBuf, static_cast<int>(sizeof(aBuf)), 0), 5);
    EXPECT_EQ(IOCP_CloseUdpListen(pV4), 0);
    EXPECT_EQ(IOCP_CloseUdpListen(pDual), 0);
}

TEST_F(Ipv6, MalformedAddressesAreRefusedBeforeAnySocket) {
    const ServiceCounts before = Counts();
    for (const char* psz : {"::1x", "1::2::3", "12345::1", "fe80::1%", "::1%3", "127.0.0.01", ""}) {
        SCOPED_TRACE(psz);
        SockCtxt* p = reinterpret_cast<SockCtxt*>(&m_seen);
        EXPECT_EQ(IOCP_OpenTcpListen6(psz, 0, 4, 0, &p), 2);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(IOCP_GetLastNetError(), WSAEINVAL);
        EXPECT_EQ(IOCP_OpenUdpListen6(psz, 0, 0, &p), 2);
        EXPECT_EQ(IOCP_GetLastNetError(), WSAEINVAL);
        EXPECT_EQ(IOCP_OpenTcpConn6(psz, 7, 0, &p), 2);
        EXPECT_EQ(IOCP_GetLastNetError(), WSAEINVAL);
        EXPECT_EQ(IOCP_OpenTcpConnAsync6(psz, 7, 0xB1, 0, &p), 2);
        EXPECT_EQ(IOCP_GetLastNetError(), WSAEINVAL);
    }
    // The IPv4 opens keep reading IPv4 text only.
    SockCtxt* p = nullptr;
    EXPECT_EQ(IOCP_OpenTcpListen("::1", 0, 4, 0, &p), 2);
    EXPECT_EQ(IOCP_OpenUdpListen("::", 0, 0, &p), 2);
    const ServiceCounts after = Counts();
    EXPECT_EQ(after.nCtxtTotal - after.nCtxtFree, before.nCtxtTotal - before.nCtxtFree);
    EXPECT_EQ(after.nConns, before.nConns);
    EXPECT_EQ(after.nListens, before.nListens);
    EXPECT_EQ(rec.Snapshot().ResultsForParam(0xB1), 0);
}

TEST_F(Ipv6, TheIpv4CallbacksAreHandedTheSystemsIpv6Name) {
    // Without the callbacks of either family the IPv4 ones are raised, with
    // the sockaddr_in6 of an IPv6 peer behind their pointer.
    ASSERT_EQ(IOCP_SetTcpConnCallback6(0, nullptr), 0);
    ASSERT_EQ(IOCP_SetRecvDataCallBack6(0, nullptr), 0);
    uint16_t wPort = 0;
    SockCtxt* pListener = Listen6("::1", &wPort);
    ASSERT_NE(pListener, nullptr);
    Sock client = ConnectTo(AF_INET6, wPort);
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(rec.WaitConns(1));
    const ConnEvent conn = rec.Snapshot().conns[0];
    EXPECT_EQ(conn.remoteAddr.sin_family, AF_INET6);
    EXPECT_EQ(ntohs(conn.remoteAddr.sin_port), NameOf(client.Get(), false).wPort);
    ASSERT_TRUE(SendAll(client.Get(), "v4 callback"));
    ASSERT_TRUE(rec.WaitBytesFor(conn.pSockCtxt, 11));
    EXPECT_EQ(rec.Snapshot().recvs[0].peerAddr.sin_family, AF_INET6);
    EXPECT_TRUE(m_seen.conns.empty());
    EXPECT_EQ(IOCP_CloseTcpConn(conn.pSockCtxt), 0);
    EXPECT_EQ(IOCP_CloseTcpListen(pListener), 0);
}

}  // namespace
}  // namespace tvtest
