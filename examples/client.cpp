// SPDX-License-Identifier: MIT
// A small client host: connects out with IOCP_OpenTcpConn6 (or, with
// --async, with IOCP_OpenTcpConnAsync6 and its result callback) to an IPv4 or
// IPv6 address, sends a
// message in two parts (a header and a body, cut into pieces by the library),
// reads the echo back through the data callback and checks it.
//
//   client [--port PORT] [--host ADDR] [--bytes N] [--async] [--help]
//
// Run it against the echo host. Exits 0 when every byte came back in order.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "args.h"
#include "talvorn.h"

namespace {

// The callbacks and main meet in the variables below. A callback takes g_lock, appends bytes or
// raises a flag, and notifies g_changed; main waits on g_changed with a predicate over the same
// variables. Because the predicate is tested under the lock before sleeping, a change that lands
// before main starts to wait is still seen.
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<unsigned char> g_received;
bool g_bDisconnected = false;
// Kept apart from g_dwConnectError, because an error of 0 means connected and so cannot also mean
// "no result yet".
bool g_bConnectDone = false;
TALVORN_DWORD g_dwConnectError = 0;

// How long the connect of --async may take.
const TALVORN_DWORD kConnectTimeoutMs = 10000;

// TCP keeps no message boundaries, so the echo may come in pieces of other sizes than were sent.
// Appending them all lets main compare the whole and ignore where the cuts fell.
void TALVORN_CALL OnData(TALVORN_DWORD dwSockType, const unsigned char* pData,
                         TALVORN_DWORD dwDataLen, const TalvornAddr* pPeerAddr, SockCtxt* pSockCtxt,
                         TALVORN_DWORD dwSockParam, TALVORN_DWORD dwUser) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_received.insert(g_received.end(), pData, pData + dwDataLen);
    g_changed.notify_all();
}

// Ends main's wait for the echo early; what had arrived by then stays in g_received and is still
// compared.
void TALVORN_CALL OnDisconnect(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                               TALVORN_DWORD dwUser) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_bDisconnected = true;
    g_changed.notify_all();
}

// The flag and the error change under one lock, so when main sees g_bConnectDone it also sees the
// error that belongs to it.
void TALVORN_CALL OnConnectResult(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                  TALVORN_DWORD dwError, TALVORN_DWORD dwUser) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_bConnectDone = true;
    g_dwConnectError = dwError;
    g_changed.notify_all();
}

void Usage(std::FILE* pOut, const char* pszProgram) {
    std::fprintf(pOut,
                 "usage: %s [--port PORT] [--host ADDR] [--bytes N] [--async] [--help]\n"
                 "Connects to an echo host, sends a message of a 16-byte header and N bytes\n"
                 "(default 10000) and checks that all of it comes back in order.\n"
                 "  --port PORT  the echo host's port (default 7000)\n"
                 "  --host ADDR  its IPv4 or IPv6 address (default 127.0.0.1; ::1 for IPv6)\n"
                 "  --bytes N    bytes of the body, 0 to 67108864\n"
                 "  --async      connect without blocking (IOCP_OpenTcpConnAsync, at most 10 s)\n",
                 pszProgram);
}

}  // namespace

int main(int argc, char** argv) {
    const char* pszProgram = "client";
    long nPort = 7000;
    std::string strHost = "127.0.0.1";
    long nBody = 10000;
    bool bAsync = false;
    static const option kOptions[] = {
        {"port", required_argument, nullptr, 'p'},  {"host", required_argument, nullptr, 'a'},
        {"bytes", required_argument, nullptr, 'b'}, {"async", no_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0}};
    int nOption;
    // The short option string is just "h", so 'p', 'a', 'b' and 'c' are only return values of the
    // long options; typing -p ends in the default case.
    while ((nOption = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
        switch (nOption) {
            case 'p':
                if (!example::ParseNumber(pszProgram, "port", optarg, 1, 65535, &nPort)) return 2;
                break;
            case 'a':
                strHost = optarg;
                break;
            case 'b':
                // The upper limit is 64 * 1048576 = 67108864 bytes, which keeps the later cast of
                // the length to uint32_t exact. 0 is allowed and sends the header alone.
                if (!example::ParseNumber(pszProgram, "bytes", optarg, 0, 64L << 20, &nBody)) {
                    return 2;
                }
                break;
            case 'c':
                bAsync = true;
                break;
            case 'h':
                Usage(stdout, pszProgram);
                return 0;
            default:  // getopt_long has said what was wrong
                Usage(stderr, pszProgram);
                return 2;
        }
    }
    if (!example::NoArgumentsLeft(pszProgram, argc, argv)) {
        Usage(stderr, pszProgram);
        return 2;
    }
    const size_t nBytes = static_cast<size_t>(nBody);
    TalvornAddr peer;
    // peer only supplies the text for messages; the opens below take strHost and nPort themselves.
    // A bad address returns here, before there is a service to stop.
    if (!example::ParseAddress(pszProgram, "host", strHost.c_str(), nPort, &peer)) return 2;
    char szPeer[TALVORN_ADDR_TEXT_SIZE];
    example::AddressText(&peer, szPeer);

    IOCP_Initialize();
    if (IOCP_StartNetService(16, 256) != 0) {
        std::fprintf(stderr, "client: the net service did not start\n");
        return 1;
    }
    // Set before the connect starts, so that its result, the echo and a disconnect all find their
    // callback in place.
    IOCP_SetRecvDataCallBack6(0, OnData);
    IOCP_SetTcpDisCntCallback(0, OnDisconnect);
    IOCP_SetTcpConnectResultCallback(0, OnConnectResult);

    SockCtxt* pConn = nullptr;
    // With --async a result of 0 means only that the connect is under way; whether it succeeded
    // comes through OnConnectResult.
    int nResult = bAsync ? IOCP_OpenTcpConnAsync6(strHost.c_str(), static_cast<int>(nPort), 1,
                                                  kConnectTimeoutMs, &pConn)
                         : IOCP_OpenTcpConn6(strHost.c_str(), static_cast<int>(nPort), 1, &pConn);
    if (nResult == 0 && bAsync) {
        // The result callback comes once, within the time-out (and a sweep).
        std::unique_lock<std::mutex> lock(g_lock);
        g_changed.wait(lock, [] { return g_bConnectDone; });
        if (g_dwConnectError != 0) {
            std::fprintf(stderr, "client: cannot connect to %s (error %lu)\n", szPeer,
                         static_cast<unsigned long>(g_dwConnectError));
            // A negative value marks a failure already reported, so the shared exit below cleans
            // up without printing a second message.
            nResult = -1;
        }
    }
    if (nResult != 0) {
        if (nResult > 0) {
            std::fprintf(stderr, "client: cannot connect to %s (status %d)\n", szPeer, nResult);
        }
        IOCP_StopNetService();
        IOCP_UnInitialize();
        return 1;
    }

    // A 16-byte header and a body; the library sends them as one message.
    std::vector<unsigned char> message(16 + nBytes);
    // "LEN " and ten digits make 14 characters, 15 with the terminator, so the text fits the 16
    // bytes and the last stays zero. For 10000 it reads "LEN 0000010000".
    std::snprintf(reinterpret_cast<char*>(message.data()), 16, "LEN %010zu", nBytes);
    // The byte is i * 7 modulo 256: 112 at i = 16, and 3 at i = 37 (259 - 256). As 7 is odd, the
    // pattern repeats only after 256 bytes, so most lost or swapped pieces show in the comparison.
    for (size_t i = 16; i < message.size(); ++i) message[i] = static_cast<unsigned char>(i * 7);
    WSABUF header;
    header.len = 16;
    header.buf = reinterpret_cast<char*>(message.data());
    WSABUF body;
    body.len = static_cast<uint32_t>(nBytes);
    body.buf = reinterpret_cast<char*>(message.data() + 16);
    nResult = IOCP_SendTcpData(pConn, &header, &body);

    bool bOk = false;
    if (nResult == 0) {
        std::unique_lock<std::mutex> lock(g_lock);
        // The test is >= so that surplus bytes also end the wait; the comparison then fails on the
        // size. Without enough bytes or a disconnect, the wait gives up after 10 seconds.
        g_changed.wait_for(lock, std::chrono::seconds(10),
                           [&] { return g_received.size() >= message.size() || g_bDisconnected; });
        // Vector equality checks the length and every byte, so a short, long or reordered echo
        // fails. If the send was refused this is skipped and bOk stays false.
        bOk = g_received == message;
    }
    std::printf("client: sent %zu bytes, %zu came back, %s\n", message.size(), g_received.size(),
                bOk ? "all in order" : "MISMATCH");
    IOCP_CloseTcpConn(pConn);
    IOCP_StopNetService();
    IOCP_UnInitialize();
    return bOk ? 0 : 1;
}
