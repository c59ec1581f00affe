// SPDX-License-Identifier: MIT
// A UDP host that builds its datagrams in place: it borrows a send buffer
// from the library (IOCP_GetNetSendBuf), writes into it, and sends it with
// IOCP_SendUdpDataEx6, without a copy, to an IPv4 or IPv6 address (from an
// endpoint on the loopback address of the same family). It then waits for
// the echoes.
//
//   udp_sender [--port PORT] [--host ADDR] [--count N] [--help]
//
// Run it against the echo host. Exits 0 when every datagram came back.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "args.h"
#include "talvorn.h"

namespace {

// Sends numbered datagrams to an echo host and waits for as many to come back. Each pass of main's
// loop borrows a buffer, writes the text straight into it and hands it over; from then on the
// result code decides who owns it. OnData counts arrivals under g_lock and signals g_changed, on
// which main waits with a time limit, since UDP may lose datagrams. The callback is registered
// before the endpoint opens, so the first echo is already counted.
std::mutex g_lock;
std::condition_variable g_changed;
int g_nEchoes = 0;

void TALVORN_CALL OnData(TALVORN_DWORD dwSockType, const unsigned char* pData,
                         TALVORN_DWORD dwDataLen, const TalvornAddr* pPeerAddr, SockCtxt* pSockCtxt,
                         TALVORN_DWORD dwSockParam, TALVORN_DWORD dwUser) {
    std::lock_guard<std::mutex> lock(g_lock);
    ++g_nEchoes;
    g_changed.notify_all();
}

void Usage(std::FILE* pOut, const char* pszProgram) {
    std::fprintf(pOut,
                 "usage: %s [--port PORT] [--host ADDR] [--count N] [--help]\n"
                 "Sends N datagrams (default 10) from lent buffers to an echo host and waits\n"
                 "for their echoes.\n"
                 "  --port PORT  the echo host's port (default 7000)\n"
                 "  --host ADDR  its IPv4 or IPv6 address (default 127.0.0.1; ::1 for IPv6)\n"
                 "  --count N    datagrams to send, 0 to 1000000\n",
                 pszProgram);
}

}  // namespace

int main(int argc, char** argv) {
    const char* pszProgram = "udp_sender";
    long nPort = 7000;
    std::string strHost = "127.0.0.1";
    long nCount = 10;
    static const option kOptions[] = {{"port", required_argument, nullptr, 'p'},
                                      {"host", required_argument, nullptr, 'a'},
                                      {"count", required_argument, nullptr, 'c'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    int nOption;
    while ((nOption = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
        switch (nOption) {
            case 'p':
                if (!example::ParseNumber(pszProgram, "port", optarg, 1, 65535, &nPort)) return 2;
                break;
            case 'a':
                strHost = optarg;
                break;
            case 'c':
                if (!example::ParseNumber(pszProgram, "count", optarg, 0, 1000000, &nCount)) {
                    return 2;
                }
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
    TalvornAddr to;
    if (!example::ParseAddress(pszProgram, "host", strHost.c_str(), nPort, &to)) return 2;

    IOCP_Initialize();
    if (IOCP_StartNetService(16, 256) != 0) return 1;
    IOCP_SetRecvDataCallBack6(0, OnData);

    SockCtxt* pEndpoint = nullptr;
    const char* pszLocal = to.wFamily == TALVORN_FAMILY_IPV6 ? "::1" : "127.0.0.1";
    if (IOCP_OpenUdpListen6(pszLocal, 0, 0, &pEndpoint) != 0) {
        std::fprintf(stderr, "udp_sender: cannot open a UDP endpoint on %s\n", pszLocal);
        return 1;
    }

    int nSent = 0;
    for (long i = 0; i < nCount; ++i) {
        NetSendBuf sendBuf;
        if (IOCP_GetNetSendBuf(&sendBuf) != 0) break;
        const int nLen = std::snprintf(reinterpret_cast<char*>(sendBuf.pBuf), sendBuf.wBufSize,
                                       "datagram %ld", i);
        const int nResult = IOCP_SendUdpDataEx6(pEndpoint, &to, &sendBuf, nLen);
        if (nResult == 0) {
            ++nSent;  // the library owns the buffer now
        } else if (nResult == 3 || nResult == 9) {
            IOCP_FreeNetSendBuf(&sendBuf);  // refused before the send: still ours
        }
    }

    bool bOk;
    {
        std::unique_lock<std::mutex> lock(g_lock);
        bOk =
            g_changed.wait_for(lock, std::chrono::seconds(5), [&] { return g_nEchoes >= nCount; });
    }
    std::printf("udp_sender: %d sent, %d echoed\n", nSent, g_nEchoes);
    IOCP_CloseUdpListen(pEndpoint);
    IOCP_StopNetService();
    IOCP_UnInitialize();
    return bOk && nSent == nCount ? 0 : 1;
}
