// SPDX-License-Identifier: MIT
// Bad input at every export family: address strings that are not quite
// dotted IPv4 addresses and ports beyond 16 bits for the opens; handles of
// the wrong kind, released handles, lengths past the data area, a missing
// out pointer and sockets that break the host's promise for the calls on
// handles; block sizes below two for the start; and for the log writer a
// configuration full of junk, lines far past its buffers and a log
// directory that cannot be made. Each gets a clear status or a dropped
// line, nothing else changes, and what was already open goes on serving.
// (The refusals other test files already show are not repeated here.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log/log_test_util.h"
#include "reliability/reliability_util.h"

using namespace reltest;

namespace {

class ReliabilityBadInput : public HostTest {};

}  // namespace

// Address strings an open must either refuse (2, a null handle, the context
// back in the pool) or read as the one address they can mean, 127.0.0.1;
// ports taken by their low 16 bits. A string such as "1.2.3" is a legal old
// form of 1.2.0.3, which is not this machine: binding to it fails, and no
// connection is ever tried to it.
TEST_F(ReliabilityBadInput, OpensTakeWellFormedAddressesAndPortsInRange) {
    uint16_t wServerPort = 0;
    Sock server = ListenLoopback(&wServerPort);
    ASSERT_TRUE(server.Valid());
    const Usage before = UsageOf(Svc());
    const std::string longText(10000, '1');
    enum : unsigned { kListen = 1, kUdp = 2, kConn = 4, kAll = 7 };
    struct AddrRow {
        const char* pszAddr;
        bool bMayMeanLoopback;  // false: must be refused
        unsigned uOpens;        // which opens are given it
    } addrRows[] = {
        {"256.0.0.1", false, kAll},
        // Old forms of other addresses: 1.2.0.3 is not this machine, and
        // 127.1.0.2, a loopback address too, has nothing listening.
        {"1.2.3", false, kListen | kUdp},
        {"127.1.2", false, kConn},
        {"", false, kAll},
        {"127.0.0.1.1", false, kAll},
        {"127.0.0.-1", false, kAll},
        {longText.c_str(), false, kAll},
        {"127.0.0.1 ", true, kAll},
        {" 127.0.0.1", true, kAll},
        {"0x7f.1", true, kAll},
    };
    int nConnsMade = 0;
    for (const AddrRow& r : addrRows) {
        SCOPED_TRACE(std::string("address \"") + std::string(r.pszAddr).substr(0, 20) + "\"");
        for (unsigned uKind : {kListen, kUdp, kConn}) {
            if ((r.uOpens & uKind) == 0) continue;
            SockCtxt* p = reinterpret_cast<SockCtxt*>(&server);  // any value the open overwrites
            int nStatus;
            if (uKind == kListen) {
                nStatus = IOCP_OpenTcpListen(r.pszAddr, 0, 1, 7, &p);
            } else if (uKind == kUdp) {
                nStatus = IOCP_OpenUdpListen(r.pszAddr, 0, 7, &p);
            } else {
                nStatus = IOCP_OpenTcpConn(r.pszAddr, wServerPort, 7, &p);
            }
            const char* pszKind = uKind == kListen ? "listener"
                                  : uKind == kUdp  ? "endpoint"
                                                   : "connection";
            if (nStatus == 0 && uKind == kUdp && !r.bMayMeanLoopback && IsWine()) {
                // Wine binds a UDP socket to an address this machine does not
                // have; Windows refuses (WSAEADDRNOTAVAIL). Not the library's.
                Note(std::string("Wine bound an endpoint to \"") + r.pszAddr + "\"");
                EXPECT_EQ(IOCP_CloseUdpListen(p), 0);
                continue;
            }
            if (nStatus != 0 || !r.bMayMeanLoopback) {
                EXPECT_EQ(nStatus, 2) << pszKind;
                EXPECT_EQ(p, nullptr) << pszKind;
                continue;
            }
            ASSERT_NE(p, nullptr) << pszKind;
            const SOCKET h = StateOf(p).hSocket;
            if (uKind == kConn) {
                // Connected to the test's server and nothing else.
                ASSERT_TRUE(SameAddr(PeerName(h), Loopback(wServerPort))) << AddrText(PeerName(h));
                Sock accepted = AcceptOne(server.Get());
                EXPECT_TRUE(accepted.Valid());
                ++nConnsMade;
                EXPECT_EQ(IOCP_CloseTcpConn(p), 0);
            } else {
                EXPECT_EQ(SockName(h).sin_addr.s_addr, inet_addr("127.0.0.1"))
                    << pszKind << " bound to " << AddrText(SockName(h));
                EXPECT_EQ(uKind == kListen ? IOCP_CloseTcpListen(p) : IOCP_CloseUdpListen(p), 0);
            }
        }
    }

    // Ports: one outside 0 to 65535 (or 0 for a connect) is refused before
    // any socket is made, not cut to its low 16 bits, which would bind to
    // another port or to any port and connect to the wrong peer.
    ASSERT_TRUE(WaitUntil([&] { return UsageOf(Svc()) == before; })) << UsageOf(Svc());
    const Usage beforePorts = UsageOf(Svc());
    const int badPorts[] = {-1,
                            65536,
                            100000,
                            0x10000 + wServerPort,
                            -0x10000 + wServerPort,
                            0x7FFF0000,
                            static_cast<int>(0x80000000u)};
    for (int nPort : badPorts) {
        SCOPED_TRACE("port " + std::to_string(nPort));
        SockCtxt* p = reinterpret_cast<SockCtxt*>(&server);
        EXPECT_EQ(IOCP_OpenTcpListen("127.0.0.1", nPort, 1, 7, &p), 2);
        EXPECT_EQ(p, nullptr);
        p = reinterpret_cast<SockCtxt*>(&server);
        EXPECT_EQ(IOCP_OpenUdpListen("127.0.0.1", nPort, 7, &p), 2);
        EXPECT_EQ(p, nullptr);
        p = reinterpret_cast<SockCtxt*>(&server);
        EXPECT_EQ(IOCP_OpenTcpConn("127.0.0.1", nPort, 7, &p), 2);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(UsageOf(Svc()), beforePorts);
    }
    SockCtxt* pZero = reinterpret_cast<SockCtxt*>(&server);
    EXPECT_EQ(IOCP_OpenTcpConn("127.0.0.1", 0, 7, &pZero), 2);
    EXPECT_EQ(pZero, nullptr);
    // The edges that are ports: 0 binds to one the system picks, 65535 is
    // taken as it is.
    SockCtxt* p = nullptr;
    ASSERT_EQ(IOCP_OpenTcpListen("127.0.0.1", 0, 1, 7, &p), 0);
    EXPECT_NE(PortOf(StateOf(p).hSocket), 0);
    EXPECT_EQ(IOCP_CloseTcpListen(p), 0);
    if (IOCP_OpenUdpListen("127.0.0.1", 65535, 7, &p) == 0) {  // unless another holds it
        EXPECT_EQ(PortOf(StateOf(p).hSocket), 65535);
        EXPECT_EQ(IOCP_CloseUdpListen(p), 0);
    }
    // Each connection made was closed by the host: one disconnect each from
    // its failing receive, and every context back.
    EXPECT_TRUE(rec.Wait(
        [&](const Events& e) { return e.diss.size() == static_cast<size_t>(nConnsMade); }));
    EXPECT_TRUE(WaitUntil([&] { return UsageOf(Svc()) == before; })) << UsageOf(Svc());
    EXPECT_TRUE(rec.Snapshot().conns.empty());
}

// Calls on handles that are not what the call needs: each is refused with
// its status and changes nothing, and the objects go on serving afterwards.
TEST_F(ReliabilityBadInput, HandleCallsRefuseWhatTheyCannotServe) {
    uint16_t wPort = 0;
    SockCtxt* pListen = OpenListener(&wPort, 2);
    ASSERT_NE(pListen, nullptr);
    Accepted conn;
    ASSERT_TRUE(AcceptVia(wPort, &conn));
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 0x0D, &pUdp), 0);
    const sockaddr_in toUdp = Loopback(PortOf(pUdp->hSocket));

    // Released ones: a listener, an endpoint and a connection, each closed
    // and back in the pool (the pool hands out its last freed record first,
    // so none of them is reused before the rows below run).
    SockCtxt* pGoneListen = nullptr;
    ASSERT_EQ(IOCP_OpenTcpListen("127.0.0.1", 0, 1, 1, &pGoneListen), 0);
    SockCtxt* pGoneUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 1, &pGoneUdp), 0);
    Accepted gone;
    ASSERT_TRUE(AcceptVia(wPort, &gone));
    const LONG lGoneListen = StateOf(pGoneListen).lUseSerial;
    const LONG lGoneUdp = StateOf(pGoneUdp).lUseSerial;
    const LONG lGone = StateOf(gone.pSockCtxt).lUseSerial;
    ASSERT_EQ(IOCP_CloseTcpListen(pGoneListen), 0);
    ASSERT_EQ(IOCP_CloseUdpListen(pGoneUdp), 0);
    ASSERT_EQ(IOCP_CloseTcpConn(gone.pSockCtxt), 0);
    ASSERT_TRUE(WaitUntil([&] {
        return ReleasedSince(pGoneListen, lGoneListen) && ReleasedSince(pGoneUdp, lGoneUdp) &&
               ReleasedSince(gone.pSockCtxt, lGone);
    }));
    ASSERT_TRUE(rec.WaitDisFor(gone.pSockCtxt));
    ASSERT_TRUE(WaitUntil([&] { return UsageOf(Svc()).nBufs == 2 + 1 + UDP_RECV_COUNT; }));
    const Usage before = UsageOf(Svc());
    const size_t nDissBefore = rec.Snapshot().diss.size();

    SockCtxt* const c = conn.pSockCtxt;
    const char kData[8] = "payload";
    sockaddr_in badFamily = toUdp;
    badFamily.sin_family = 0x7777;
    NetSendBuf lent = {};
    auto lend = [&lent] {
        EXPECT_EQ(IOCP_GetNetSendBuf(&lent), 0);
        return &lent;
    };
    struct Row {
        const char* pszWhat;
        std::function<int()> call;
        int nStatus;  // kWinsockError: any Windows Sockets error number
        bool bHostKeepsBuffer;
    };
    const int kWinsockError = -1;
    Row rows[] = {
        {"CloseUdpListen(connection)", [&] { return IOCP_CloseUdpListen(c); }, 3, false},
        {"CloseUdpListen(released connection)", [&] { return IOCP_CloseUdpListen(gone.pSockCtxt); },
         3, false},
        {"CloseTcpListen(released listener)", [&] { return IOCP_CloseTcpListen(pGoneListen); }, 3,
         false},
        {"CloseTcpListen(released connection)", [&] { return IOCP_CloseTcpListen(gone.pSockCtxt); },
         3, false},
        {"CloseTcpConn(released endpoint)", [&] { return IOCP_CloseTcpConn(pGoneUdp); }, 3, false},
        {"GetConnIOCount(connection, no out pointer)",
         [&] { return IOCP_GetConnIOCount(c, nullptr); }, 3, false},
        {"SendTcpData(released listener)", [&] { return HostTest::SendTcp(pGoneListen, "x"); }, 3,
         false},
        {"SendTcpData(released endpoint)", [&] { return HostTest::SendTcp(pGoneUdp, "x"); }, 3,
         false},
        {"SendTcpData(connection, no parts)", [&] { return IOCP_SendTcpData(c, nullptr, nullptr); },
         0, false},
        {"PauseTcpRecv(listener)", [&] { return IOCP_PauseTcpRecv(pListen); }, 3, false},
        {"PauseTcpRecv(endpoint)", [&] { return IOCP_PauseTcpRecv(pUdp); }, 3, false},
        {"PauseTcpRecv(released connection)", [&] { return IOCP_PauseTcpRecv(gone.pSockCtxt); }, 3,
         false},
        {"ResumeTcpRecv(listener)", [&] { return IOCP_ResumeTcpRecv(pListen); }, 3, false},
        {"ResumeTcpRecv(endpoint)", [&] { return IOCP_ResumeTcpRecv(pUdp); }, 3, false},
        {"ResumeTcpRecv(released connection)", [&] { return IOCP_ResumeTcpRecv(gone.pSockCtxt); },
         3, false},
        {"ResumeTcpRecv(connection not paused)", [&] { return IOCP_ResumeTcpRecv(c); }, 0, false},
        {"SendUdpData(connection)", [&] { return IOCP_SendUdpData(c, &toUdp, kData, 7); }, 3,
         false},
        {"SendUdpData(released endpoint)",
         [&] { return IOCP_SendUdpData(pGoneUdp, &toUdp, kData, 7); }, 3, false},
        {"SendUdpData(length 0xFFFFFFFF)",
         [&] { return IOCP_SendUdpData(pUdp, &toUdp, kData, 0xFFFFFFFFu); }, WSAEMSGSIZE, false},
        {"SendUdpData(no data, length 7)",
         [&] { return IOCP_SendUdpData(pUdp, &toUdp, nullptr, 7); }, WSAEFAULT, false},
        {"SendUdpData(address family 0x7777)",
         [&] { return IOCP_SendUdpData(pUdp, &badFamily, kData, 7); }, kWinsockError, false},
        {"SendUdpDataEx(connection)", [&] { return IOCP_SendUdpDataEx(c, &toUdp, lend(), 7); }, 3,
         true},
        {"SendUdpDataEx(length 0xFFFFFFFF)",
         [&] { return IOCP_SendUdpDataEx(pUdp, &toUdp, lend(), 0xFFFFFFFFu); }, WSAEMSGSIZE, false},
        {"SendUdpDataEx(address family 0x7777)",
         [&] { return IOCP_SendUdpDataEx(pUdp, &badFamily, lend(), 7); }, kWinsockError, false},
        {"BindTcpConn(INVALID_SOCKET)",
         [&] {
             SockCtxt* pOut = nullptr;
             const int n = IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(INVALID_SOCKET), 1, &pOut);
             EXPECT_EQ(pOut, nullptr);
             return n;
         },
         1, false},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.pszWhat);
        lent = NetSendBuf{};
        const int nStatus = r.call();
        if (r.nStatus == kWinsockError) {
            EXPECT_GE(nStatus, 10000) << nStatus;
            EXPECT_NE(nStatus, WSA_IO_PENDING);
        } else {
            EXPECT_EQ(nStatus, r.nStatus);
        }
        Usage expected = before;
        expected.nBufs += r.bHostKeepsBuffer ? 1 : 0;
        EXPECT_EQ(UsageOf(Svc()), expected);
        if (r.bHostKeepsBuffer) IOCP_FreeNetSendBuf(&lent);
        EXPECT_EQ(UsageOf(Svc()), before);
        EXPECT_EQ(StateOf(pUdp).lIoCount, UDP_RECV_COUNT);
        EXPECT_EQ(StateOf(pListen).lIoCount, 2);
    }
    // No row raised a callback.
    Events e = rec.Snapshot();
    EXPECT_EQ(e.diss.size(), nDissBefore);
    EXPECT_TRUE(e.sends.empty());

    // Sockets that break the host's promise (a TCP socket not connected, a
    // datagram socket): refused before anything is made of them, and closed
    // as every socket that cannot be set up (each was bound to a port of its
    // own, which a new socket can have again only once it is closed); no
    // callback for a handle the host never got.
    for (int nType : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(nType == SOCK_STREAM ? "unconnected TCP socket" : "UDP socket");
        const int nProto = nType == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
        Sock adopted(socket(AF_INET, nType, nProto));
        ASSERT_TRUE(adopted.Valid());
        sockaddr_in addr = Loopback(0);
        ASSERT_EQ(bind(adopted.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        addr = SockName(adopted.Get());
        SockCtxt* pOut = nullptr;
        EXPECT_EQ(IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(adopted.Release()), 0xB1u, &pOut),
                  1);
        EXPECT_EQ(pOut, nullptr);
        EXPECT_EQ(UsageOf(Svc()), before);
        Sock again(socket(AF_INET, nType, nProto));
        EXPECT_EQ(bind(again.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0)
            << "the refused socket still holds its port";
    }
    EXPECT_EQ(rec.Snapshot().DisForParam(0xB1u), 0);

    // Everything still serves.
    ASSERT_TRUE(SendAll(conn.peer.Get(), "alive"));
    ASSERT_TRUE(rec.WaitBytesFor(c, 5));
    ASSERT_EQ(HostTest::SendTcp(c, "back"), 0);
    std::string got;
    ASSERT_TRUE(RecvExactly(conn.peer.Get(), 4, &got));
    EXPECT_EQ(got, "back");
    uint16_t wOwn = 0;
    Sock udpPeer = UdpLoopback(&wOwn);
    ASSERT_EQ(sendto(udpPeer.Get(), "dgram", 5, 0, reinterpret_cast<const sockaddr*>(&toUdp),
                     sizeof(toUdp)),
              5);
    EXPECT_TRUE(rec.WaitBytesFor(pUdp, 5));
    Accepted next;
    EXPECT_TRUE(AcceptVia(wPort, &next));
}

// Block sizes below two for the start: the pools still hand out records, and
// the service serves TCP and UDP.
TEST_F(ReliabilityBadInput, StartWithBlockSizesBelowTwoServes) {
    const int sizes[][2] = {{0, 0}, {-7, -7}, {1, 1}, {1, -2147483647 - 1}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s[0]) + ", " + std::to_string(s[1]));
        StopService();
        StartService(s[0], s[1]);
        uint16_t wPort = 0;
        ASSERT_NE(OpenListener(&wPort, 2), nullptr);
        Accepted acc;
        ASSERT_TRUE(AcceptVia(wPort, &acc));
        const std::string data = Pattern(5000, 9);
        ASSERT_TRUE(SendAll(acc.peer.Get(), data));
        ASSERT_TRUE(rec.WaitBytesFor(acc.pSockCtxt, data.size()));
        EXPECT_TRUE(rec.Snapshot().BytesFor(acc.pSockCtxt) == data);
        ASSERT_EQ(HostTest::SendTcp(acc.pSockCtxt, data), 0);
        std::string got;
        ASSERT_TRUE(RecvExactly(acc.peer.Get(), data.size(), &got));
        EXPECT_TRUE(got == data);
        SockCtxt* pUdp = nullptr;
        ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 2, &pUdp), 0);
        EXPECT_TRUE(WaitUntil([&] { return StateOf(pUdp).lIoCount == UDP_RECV_COUNT; }));
    }
}

// LOGFILE.INI full of junk: the values come out as the profile rules read
// them (the leading number, 32-bit wrap-around, the first section and key
// of a name), the budget always within 5 to 1024 MiB, and the writer writes
// or drops its lines by the level it read.
TEST_F(ReliabilityBadInput, LogConfigurationJunkTable) {
    std::string binary;
    for (int i = 0; i < 4096; ++i) {
        const char c = static_cast<char>((i * 37) % 256);
        binary += (c == '[' || c == '=' || c == ']') ? '.' : c;
    }
    binary[0] = 'x';  // nothing a byte-order mark could be taken for
    binary[1] = 'x';
    std::string huge;
    huge.reserve(2 << 20);
    huge += "[OTHER]\r\n";
    while (huge.size() < (2u << 20)) huge += "JUNK=0123456789abcdef\r\n";
    huge += "[LOG]\r\nSIZE=7\r\n";
    const int kAnySize = -1;
    struct Case {
        const char* pszWhat;
        std::string ini;
        int nSize;  // kAnySize: any value the budget rule allows
        bool bWrites;
    } cases[] = {
        {"letters", "[LOG]\r\nSIZE=abc\r\nLEVEL=abc\r\n", 5, true},
        {"digits then letters", "[LOG]\r\nSIZE=12abc\r\nLEVEL=1x\r\n", 12, true},
        {"blanks around", "[LOG]\r\n  SIZE =   7   \r\n", 7, true},
        {"past 32 bits", "[LOG]\r\nSIZE=99999999999\r\nLEVEL=99999999999\r\n", 5, false},
        {"negative past 32 bits", "[LOG]\r\nSIZE=-99999999999\r\nLEVEL=-99999999999\r\n", 5, true},
        {"most negative", "[LOG]\r\nLEVEL=-2147483648\r\n", 5, true},
        {"100000 digits", "[LOG]\r\nSIZE=" + std::string(100000, '9') + "\r\n", kAnySize, true},
        {"keys without values", "[LOG]\r\nSIZE\r\nLEVEL\r\nSIZE=\r\n", 5, true},
        {"binary junk", binary, 5, true},
        {"2 MiB before the section", huge, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        tvtest::ScratchDir dir("junkini");
        tvtest::WriteText(dir.Sub("LOGFILE.INI"), c.ini);
        LogFile log(dir.Path().c_str());
        if (c.nSize == kAnySize) {
            EXPECT_TRUE(log.m_nSize == 5 || (log.m_nSize > 5 && log.m_nSize <= 1024))
                << log.m_nSize;
        } else {
            EXPECT_EQ(log.m_nSize, c.nSize);
        }
        log.WriteLog(2, "configured");
        const std::string logDir = dir.Path() + "Log" + TV_PATH_SEP_STR;
        EXPECT_EQ(tvtest::FileNames(logDir).size(), c.bWrites ? 1u : 0u)
            << "level " << log.m_nLevel;
        EXPECT_EQ(tvtest::DirExists(logDir), c.bWrites);
        log.CloseLogFile();
    }
}

// Messages that the buffers cannot hold are cut to the longest line they
// can, whatever made them long; the members behind the buffers are intact.
// A "Log" that is a plain file cannot become the directory: every line is
// dropped, the file is left as it was, and the writer gets going as soon as
// the way is clear.
TEST_F(ReliabilityBadInput, LogLinesPastTheBuffersAndALogDirectoryThatCannotBeMade) {
    tvtest::ScratchDir dir("badlog");
    const std::string blocker = dir.Sub("Log");
    tvtest::WriteText(blocker, "a file, not a directory");
    LogFile log(dir.Path().c_str());
    const std::string baseDir = log.m_szBaseDir;
    const std::string mib(1 << 20, 'm');
    const std::string piece(5000, 'p');
    auto writeAll = [&] {
        log.WriteLog(2, "%s", mib.c_str());
        log.WriteLog(2, "%*d", 1000000, 7);
        log.WriteLog(2, "%s%s%s%s%s", piece.c_str(), piece.c_str(), piece.c_str(), piece.c_str(),
                     piece.c_str());
        log.WriteLog(2, "%.20000s|", mib.c_str());
    };
    writeAll();
    EXPECT_EQ(log.m_hFile, nullptr);
    EXPECT_EQ(tvtest::ReadAll(blocker), "a file, not a directory");
    EXPECT_EQ(std::string(log.m_szBaseDir), baseDir);

    ASSERT_TRUE(DeleteFileA(blocker.c_str()));
    writeAll();
    ASSERT_NE(log.m_hFile, nullptr);
    log.CloseLogFile();
    EXPECT_EQ(std::string(log.m_szBaseDir), baseDir) << "a buffer ran over";
    const std::string logDir = blocker + TV_PATH_SEP_STR;
    const std::vector<std::string> names = tvtest::FileNames(logDir);
    ASSERT_EQ(names.size(), 1u);
    const std::string text = tvtest::ReadAll(logDir + names[0]);
    const std::vector<std::string> lines = tvtest::SplitLines(text);
    ASSERT_EQ(lines.size(), 4u);
    const size_t kLongest = LOG_TEXT_SIZE - 24 - 3;  // prefix, CR LF, terminating zero
    const std::string expected[] = {std::string(kLongest, 'm'),
                                    std::string(kLongest, ' '),  // the 7 is cut off
                                    std::string(kLongest, 'p'), std::string(kLongest, 'm')};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(lines[i].size(), 24 + kLongest);
        EXPECT_TRUE(lines[i].substr(24) == expected[i]) << lines[i].substr(24, 40);
    }
    EXPECT_EQ(text.size(), 4 * (24 + kLongest + 2));
}
