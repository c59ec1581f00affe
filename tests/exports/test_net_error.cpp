// SPDX-License-Identifier: MIT
// Why a call failed: the thread's last Windows Sockets error after a failed
// export (IOCP_GetLastNetError), kept by calls that succeed and by other
// threads, and the texts of statuses and errors, whole or not at all within
// the host's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/NetError.h"
#include "tests/support/host_fixture.h"

namespace tvtest {
namespace {

class NetError : public HostTest {};

// A port of 127.0.0.1 that nothing listens on: bound, read and closed again.
uint16_t ClosedTcpPort() {
    uint16_t wPort = 0;
    Sock s = ListenLoopback(&wPort);
    return wPort;  // closed with s
}

// Every way an open or adoption fails that a host can cause, with the
// status it has always returned and the error that now says why.
TEST_F(NetError, FailedOpensTellTheirCause) {
    uint16_t wTcpBusy = 0;
    Sock tcpBusy = ListenLoopback(&wTcpBusy);
    uint16_t wUdpBusy = 0;
    Sock udpBusy = UdpLoopback(&wUdpBusy);
    const uint16_t wRefused = ClosedTcpPort();
    Sock datagram(WSASocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED));
    Sock unconnected = TcpSocket(true);
    ASSERT_TRUE(tcpBusy.Valid() && udpBusy.Valid() && datagram.Valid() && unconnected.Valid());

    struct Case {
        const char* pszWhat;
        std::function<int(SockCtxt**)> call;
        int nStatus;
        int nError;
    };
    const std::vector<Case> cases = {
        {"listener on a port in use",
         [&](SockCtxt** pp) { return IOCP_OpenTcpListen("127.0.0.1", wTcpBusy, 4, 0, pp); }, 2,
         WSAEADDRINUSE},
        // Binding only: no packet leaves for the address of the documentation range.
        {"listener on an address not of this machine",
         [&](SockCtxt** pp) { return IOCP_OpenTcpListen("192.0.2.1", 0, 4, 0, pp); }, 2,
         WSAEADDRNOTAVAIL},
        {"accept count 0",
         [&](SockCtxt** pp) { return IOCP_OpenTcpListen("127.0.0.1", 0, 0, 0, pp); }, 2, WSAEINVAL},
        {"accept count 1025",
         [&](SockCtxt** pp) { return IOCP_OpenTcpListen("127.0.0.1", 0, 1025, 0, pp); }, 2,
         WSAEINVAL},
        {"malformed address",
         [&](SockCtxt** pp) { return IOCP_OpenTcpListen("127.0.0.one", 0, 4, 0, pp); }, 2,
         WSAEINVAL},
        {"port 65536", [&](SockCtxt** pp) { return IOCP_OpenUdpListen("127.0.0.1", 65536, 0, pp); },
         2, WSAEINVAL},
        {"endpoint on a port in use",
         [&](SockCtxt** pp) { return IOCP_OpenUdpListen("127.0.0.1", wUdpBusy, 0, pp); }, 2,
         WSAEADDRINUSE},
        {"connect refused",
         [&](SockCtxt** pp) { return IOCP_OpenTcpConn("127.0.0.1", wRefused, 0, pp); }, 2,
         WSAECONNREFUSED},
        {"connect to port 0",
         [&](SockCtxt** pp) { return IOCP_OpenTcpConn("127.0.0.1", 0, 0, pp); }, 2, WSAEINVAL},
        {"connect without an address",
         [&](SockCtxt** pp) { return IOCP_OpenTcpConnAsync(nullptr, 80, 0, 0, pp); }, 2, WSAEINVAL},
        {"adopting a datagram socket",
         [&](SockCtxt** pp) {
             return IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(datagram.Release()), 0, pp);
         },
         1, WSAEPROTOTYPE},
        {"adopting an unconnected socket",
         [&](SockCtxt** pp) {
             return IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(unconnected.Release()), 0, pp);
         },
         1, WSAENOTCONN},
        {"no free context",
         [&](SockCtxt** pp) {
             SockCtxtDrain drain(NetServiceTestAccess::CtxtPool(Svc()));
             return IOCP_OpenUdpListen("127.0.0.1", 0, 0, pp);
         },
         2, WSAENOBUFS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        SockCtxt* p = nullptr;
        EXPECT_EQ(c.call(&p), c.nStatus);
        EXPECT_EQ(IOCP_GetLastNetError(), c.nError);
    }
}

// The calls on handles and records: what the status lumps together, the
// error tells apart.
TEST_F(NetError, RefusedArgumentsAndHandlesTellWhich) {
    uint16_t wPort = 0;
    SockCtxt* pListener = OpenListener(&wPort);
    ASSERT_NE(pListener, nullptr);
    SockCtxt* pUdp = nullptr;
    ASSERT_EQ(IOCP_OpenUdpListen("127.0.0.1", 0, 0, &pUdp), 0);
    TALVORN_DWORD dwBytes = 0;
    TalvornCounters small = {};
    small.cbSize = TALVORN_COUNTERS_SIZE_V1 - 8;
    const sockaddr_in to = Loopback(9);
    const std::string big(TALVORN_IO_SIZE + 1, 'x');
    char szStack = 0;

    struct Case {
        const char* pszWhat;
        std::function<int()> call;
        int nStatus;
        int nError;
    };
    const std::vector<Case> cases = {
        {"a null out pointer", [&] { return IOCP_GetConnSendBytes(pListener, nullptr); }, 3,
         WSAEFAULT},
        {"a listener where a connection is needed",
         [&] { return IOCP_GetConnSendBytes(pListener, &dwBytes); }, 3, WSAENOTSOCK},
        {"a pointer that is no handle",
         [&] { return IOCP_CloseTcpConn(reinterpret_cast<SockCtxt*>(&szStack)); }, 3, WSAENOTSOCK},
        {"a null handle for a send", [&] { return IOCP_SendTcpData(nullptr, nullptr, nullptr); }, 9,
         WSAENOTSOCK},
        {"a counters record too small", [&] { return IOCP_GetNetCounters(&small); }, 3, WSAEINVAL},
        {"a datagram too long",
         [&] {
             return IOCP_SendUdpData(pUdp, &to, big.data(), static_cast<TALVORN_DWORD>(big.size()));
         },
         WSAEMSGSIZE, WSAEMSGSIZE},
        {"a second start", [&] { return IOCP_StartNetService(16, 64); }, 8, WSAEALREADY},
        {"no place for the version", [&] { return IOCP_GetVersion(nullptr); }, 3, WSAEFAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        EXPECT_EQ(c.call(), c.nStatus);
        EXPECT_EQ(IOCP_GetLastNetError(), c.nError);
    }
    EXPECT_EQ(IOCP_CloseUdpListen(pUdp), 0);
}

// Without a started service every call says so in its error too.
TEST_F(NetError, NoServiceIsNotInitialised) {
    StopService();
    SockCtxt* p = nullptr;
    EXPECT_EQ(IOCP_OpenTcpListen("127.0.0.1", 0, 4, 0, &p), 2);
    EXPECT_EQ(IOCP_GetLastNetError(), WSANOTINITIALISED);
    EXPECT_EQ(IOCP_GetVersion(nullptr), 3);
    EXPECT_EQ(IOCP_GetLastNetError(), WSAEFAULT);
    EXPECT_EQ(IOCP_SetRecvDataCallBack(0, nullptr), 9);
    EXPECT_EQ(IOCP_GetLastNetError(), WSANOTINITIALISED);
    // A start whose block size is refused.
    EXPECT_EQ(IOCP_StartNetService(MAX_SOCKCTXT_BLOCK + 1, 64), 4);
    EXPECT_EQ(IOCP_GetLastNetError(), WSAEINVAL);
    StopService();
    StartService();
}

// A call that succeeds leaves the error of the last one that failed; each
// thread has its own.
TEST_F(NetError, SuccessKeepsTheErrorAndThreadsKeepTheirOwn) {
    const uint16_t wRefused = ClosedTcpPort();
    SockCtxt* p = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConn("127.0.0.1", wRefused, 0, &p), 2);
    ASSERT_EQ(IOCP_GetLastNetError(), WSAECONNREFUSED);

    uint16_t wPort = 0;
    SockCtxt* pListener = OpenListener(&wPort);
    ASSERT_NE(pListener, nullptr);
    TALVORN_DWORD dwVersion = 0;
    EXPECT_EQ(IOCP_GetVersion(&dwVersion), 0);
    EXPECT_EQ(IOCP_GetLastNetError(), WSAECONNREFUSED) << "a success changed it";

    int nOtherBefore = -1;
    int nOtherAfter = -1;
    std::thread other([&] {
        nOtherBefore = IOCP_GetLastNetError();
        SockCtxt* pBusy = nullptr;
        IOCP_OpenTcpListen("127.0.0.1", wPort, 4, 0, &pBusy);
        nOtherAfter = IOCP_GetLastNetError();
    });
    other.join();
    EXPECT_EQ(nOtherBefore, 0) << "a new thread starts without an error";
    EXPECT_EQ(nOtherAfter, WSAEADDRINUSE);
    EXPECT_EQ(IOCP_GetLastNetError(), WSAECONNREFUSED) << "another thread's failure changed it";
}

// A call inside a call (an export from a callback raised on the host's
// thread) has its own cause; the one around it, when it fails, gives the
// cause it recorded itself, not the inner one's.
TEST(NetErrorScopes, InnerCallsKeepTheirCausesApart) {
    {
        NetErrorScope outer;
        ::NetError::Record(WSAECONNREFUSED);
        {
            NetErrorScope inner;
            ::NetError::Record(WSAEINVAL);
            EXPECT_EQ(inner.Finish(TALVORN_OPEN_FAILED), TALVORN_OPEN_FAILED);
        }
        EXPECT_EQ(IOCP_GetLastNetError(), WSAEINVAL);
        {
            NetErrorScope inner;  // succeeds, having met a failure it got over
            ::NetError::Record(WSAEWOULDBLOCK);
            inner.Finish(TALVORN_OK);
        }
        ::NetError::Record(WSAEADDRINUSE);  // a later failure of the outer call: its cleanup
        outer.Finish(TALVORN_OPEN_FAILED);
    }
    EXPECT_EQ(IOCP_GetLastNetError(), WSAECONNREFUSED);
    // Outside every call nothing is kept for the next one.
    ::NetError::Record(WSAENETDOWN);
    NetErrorScope next;
    next.Finish(TALVORN_BAD_HANDLE);
    EXPECT_EQ(IOCP_GetLastNetError(), WSAENOTSOCK);
}

// ---------------------------------------------------------------- texts

using TextFn = int(TALVORN_CALL*)(int, char*, TALVORN_DWORD, TALVORN_DWORD*);

std::string TextOf(TextFn fn, int nCode) {
    char sz[128];
    TALVORN_DWORD dwNeeded = 0;
    EXPECT_EQ(fn(nCode, sz, sizeof(sz), &dwNeeded), 0) << nCode;
    EXPECT_EQ(dwNeeded, std::strlen(sz) + 1) << nCode;
    return sz;
}

TEST(NetErrorText, NamesStatusesAndErrors) {
    struct Case {
        TextFn fn;
        int nCode;
        const char* pszText;
    };
    const Case cases[] = {
        {IOCP_GetStatusText, 0, "success"},
        {IOCP_GetStatusText, 2, "the open failed, or there is no started service"},
        {IOCP_GetStatusText, 9, "there is no started service"},
        {IOCP_GetStatusText, 11, "the text does not fit the buffer"},
        {IOCP_GetStatusText, 5, "unknown status 5"},
        {IOCP_GetStatusText, -1, "unknown status -1"},
        // A status that is a Windows Sockets error reads as the error.
        {IOCP_GetStatusText, 10040, "WSAEMSGSIZE: the message is too long"},
        {IOCP_GetNetErrorText, 0, "no error"},
        {IOCP_GetNetErrorText, 10048, "WSAEADDRINUSE: the address and port are in use"},
        {IOCP_GetNetErrorText, 10061,
         "WSAECONNREFUSED: the peer refused the connection (nothing listens there)"},
        {IOCP_GetNetErrorText, 995,
         "WSA_OPERATION_ABORTED: the operation was aborted (its socket was closed)"},
        {IOCP_GetNetErrorText, 12345, "Windows error 12345"},
    };
    for (const Case& c : cases) EXPECT_EQ(TextOf(c.fn, c.nCode), c.pszText);
}

// The documented bound: every text fits 128 bytes, and every status the
// header defines has a text of its own.
TEST(NetErrorText, EveryTextFitsTheDocumentedBound) {
    for (int n = -2; n <= 12100; ++n) {
        char sz[128];
        ASSERT_EQ(IOCP_GetStatusText(n, sz, sizeof(sz), nullptr), 0) << n;
        ASSERT_EQ(IOCP_GetNetErrorText(n, sz, sizeof(sz), nullptr), 0) << n;
    }
    for (int n : {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11}) {
        EXPECT_EQ(TextOf(IOCP_GetStatusText, n).rfind("unknown", 0), std::string::npos) << n;
    }
}

// Never a byte past the size given; a text that does not fit is not cut
// but refused with the size it needs.
TEST(NetErrorText, BufferIsBoundedAndNothingIsCut) {
    const std::string full = TextOf(IOCP_GetNetErrorText, 10048);
    const TALVORN_DWORD dwNeeded = static_cast<TALVORN_DWORD>(full.size() + 1);
    for (TextFn fn : {IOCP_GetStatusText, IOCP_GetNetErrorText}) {
        const int nCode = 10048;  // as a status, a Windows Sockets error reads as the error
        for (TALVORN_DWORD cb : {dwNeeded, dwNeeded - 1, TALVORN_DWORD(1)}) {
            SCOPED_TRACE(cb);
            std::vector<char> buf(dwNeeded + 16, '#');
            TALVORN_DWORD dwTold = 0;
            const int nResult = fn(nCode, buf.data(), cb, &dwTold);
            EXPECT_EQ(dwTold, dwNeeded);
            if (cb >= dwNeeded) {
                EXPECT_EQ(nResult, 0);
                EXPECT_EQ(std::string(buf.data()), full);
            } else {
                EXPECT_EQ(nResult, TALVORN_BUFFER_TOO_SMALL);
                EXPECT_EQ(buf[0], '\0') << "a cut text was left";
            }
            for (size_t i = cb; i < buf.size(); ++i) {
                ASSERT_EQ(buf[i], '#') << "written past the buffer at " << i;
            }
        }
    }
    // The size alone, and a buffer without memory.
    TALVORN_DWORD dwTold = 0;
    EXPECT_EQ(IOCP_GetNetErrorText(10048, nullptr, 0, &dwTold), TALVORN_BUFFER_TOO_SMALL);
    EXPECT_EQ(dwTold, dwNeeded);
    EXPECT_EQ(IOCP_GetNetErrorText(10048, nullptr, 8, &dwTold), TALVORN_BAD_HANDLE);
}

// Reading the error and its texts changes nothing: they can come in any order.
TEST_F(NetError, TextsLeaveTheErrorAlone) {
    SockCtxt* p = nullptr;
    ASSERT_EQ(IOCP_OpenTcpConn("127.0.0.1", 0, 0, &p), 2);
    ASSERT_EQ(IOCP_GetLastNetError(), WSAEINVAL);
    char sz[4];
    EXPECT_EQ(IOCP_GetStatusText(2, sz, sizeof(sz), nullptr), TALVORN_BUFFER_TOO_SMALL);
    EXPECT_EQ(IOCP_GetNetErrorText(10022, nullptr, 8, nullptr), TALVORN_BAD_HANDLE);
    EXPECT_EQ(IOCP_GetLastNetError(), WSAEINVAL);
}

}  // namespace
}  // namespace tvtest
