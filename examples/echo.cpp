// SPDX-License-Identifier: MIT
// The echo host: a small program that loads TALVORN as any host would,
// listens on one TCP port and one UDP port of the same number, and sends
// every byte it receives back to where it came from.
//
//   echo [--port PORT] [--bind ADDR] [--accepts N] [--stats SECONDS] [--quiet] [--help]
//
// ADDR (also --host) is an IPv4 or IPv6 address: it serves through the opens
// and callbacks of either family, so "::1" serves IPv6 and "::" both families.
//
// It prints a line for every connection opened and closed, the library's
// counters every SECONDS with --stats and, on Ctrl-C or SIGTERM, the
// counters once more and a summary; then it stops the service and exits.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "args.h"
#include "talvorn.h"

namespace {

// The callbacks do the echoing and count in these atomics, while main only polls, prints and shuts
// down. The atomics need no lock; g_outputLock guards printed lines, not the counts. g_bQuiet can
// be a plain bool because it is written only during option parsing, before the service starts and
// any callback can read it.
std::atomic<bool> g_bStop{false};
std::atomic<unsigned long long> g_qwOpened{0};
std::atomic<unsigned long long> g_qwClosed{0};
std::atomic<unsigned long long> g_qwTcpBytes{0};
std::atomic<unsigned long long> g_qwUdpDatagrams{0};
std::atomic<unsigned long long> g_qwSendFailures{0};
bool g_bQuiet = false;
std::mutex g_outputLock;

// Only stores a flag, since printing or taking a lock is not allowed in a signal handler. The loop
// in main sees the flag and does the actual shutdown.
void OnSignal(int) { g_bStop.store(true); }

// The callbacks of either family: an IPv4 peer of a listener on "::" comes as
// the IPv4 address it is.
void TALVORN_CALL OnConnect(const TalvornAddr* pLocal, const TalvornAddr* pRemote,
                            SockCtxt* pSockCtxt, TALVORN_DWORD dwListenParam,
                            TALVORN_DWORD* pdwSockParam, TALVORN_DWORD dwUser) {
    // The increment and the read are one atomic step, so connections opened at the same moment get
    // different ids, starting at 1. Reading g_qwOpened again later could give another connection's
    // number.
    const unsigned long long qwId = ++g_qwOpened;
    *pdwSockParam = static_cast<TALVORN_DWORD>(qwId);  // comes back in every later callback
    if (!g_bQuiet) {
        // Two buffers are needed because AddressText returns the array it was given, and both
        // texts are used in the same printf.
        char szRemote[TALVORN_ADDR_TEXT_SIZE];
        char szLocal[TALVORN_ADDR_TEXT_SIZE];
        // Held over the printf and the flush, so that lines from different callbacks and from
        // PrintCounters do not mix.
        std::lock_guard<std::mutex> lock(g_outputLock);
        std::printf("connection %llu opened: %s -> %s\n", qwId,
                    example::AddressText(pRemote, szRemote), example::AddressText(pLocal, szLocal));
        // Output to a pipe or a file is normally block-buffered; the flush makes the line appear
        // at once there too.
        std::fflush(stdout);
    }
}

// dwSockParam is the id that OnConnect stored, so "connection 3 closed" pairs with "connection 3
// opened".
void TALVORN_CALL OnDisconnect(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                               TALVORN_DWORD dwUser) {
    ++g_qwClosed;
    if (!g_bQuiet) {
        std::lock_guard<std::mutex> lock(g_outputLock);
        std::printf("connection %lu closed\n", static_cast<unsigned long>(dwSockParam));
        std::fflush(stdout);
    }
}

// Serves both protocols. A TCP piece goes back on its own connection, while a datagram needs
// pPeerAddr as well, because one UDP endpoint serves many senders.
void TALVORN_CALL OnData(TALVORN_DWORD dwSockType, const unsigned char* pData,
                         TALVORN_DWORD dwDataLen, const TalvornAddr* pPeerAddr, SockCtxt* pSockCtxt,
                         TALVORN_DWORD dwSockParam, TALVORN_DWORD dwUser) {
    // Only the low byte is compared, so higher bits do not affect the choice: 0x0102 would count
    // as 0x02. Whatever is not TCP takes the datagram path.
    if ((dwSockType & 0xFF) == SOCKTYPE_TCP) {
        WSABUF first;
        first.len = dwDataLen;
        // WSABUF holds a non-const pointer, hence the cast; nothing here writes through it.
        first.buf = const_cast<char*>(reinterpret_cast<const char*>(pData));
        WSABUF second;
        // The send takes two parts, as the client's header and body show; an echo has one, so the
        // second is left empty.
        second.len = 0;
        second.buf = nullptr;
        // The library copies the bytes: the receive buffer may go back at once.
        if (IOCP_SendTcpData(pSockCtxt, &first, &second) == 0) {
            // Counts bytes the send call accepted, which does not yet mean the peer has received
            // them.
            g_qwTcpBytes += dwDataLen;
        } else {
            // Counts refused calls, not bytes: a refused piece of 4096 bytes adds 1. The piece is
            // not sent again.
            ++g_qwSendFailures;
        }
    } else {
        if (IOCP_SendUdpData6(pSockCtxt, pPeerAddr, reinterpret_cast<const char*>(pData),
                              dwDataLen) == 0) {
            ++g_qwUdpDatagrams;
        } else {
            ++g_qwSendFailures;
        }
    }
}

// One line of the library's counters, prefixed with pszWhen.
void PrintCounters(const char* pszWhen) {
    TalvornCounters c;
    std::memset(&c, 0, sizeof(c));
    // Tells the library how large this structure is. It must follow the memset, which would
    // otherwise clear it.
    c.cbSize = sizeof(c);
    // Read before g_outputLock is taken, so callbacks that want to print are not held up by the
    // library call.
    const int nResult = IOCP_GetNetCounters(&c);
    std::lock_guard<std::mutex> lock(g_outputLock);
    if (nResult != 0) {
        std::printf("echo: %s: no counters (status %d)\n", pszWhen, nResult);
    } else {
        // printf does not convert its arguments, so each cast makes the value match its %lu or
        // %llu whatever the width of the library's types.
        std::printf(
            "echo: %s: TCP %lu open, %llu accepted, %llu connected out, %llu adopted, closed "
            "%llu by peer, %llu by host, %llu idle; TCP bytes %llu in, %llu out, %llu waiting; "
            "datagrams %llu in, %llu out; contexts %lu used, %lu free, %lu blocks; buffers "
            "%lu used, %lu free, %lu blocks\n",
            pszWhen, static_cast<unsigned long>(c.dwTcpConnsOpen),
            static_cast<unsigned long long>(c.qwTcpAccepted),
            static_cast<unsigned long long>(c.qwTcpConnectedOut),
            static_cast<unsigned long long>(c.qwTcpAdopted),
            static_cast<unsigned long long>(c.qwTcpClosedByPeer),
            static_cast<unsigned long long>(c.qwTcpClosedByHost),
            static_cast<unsigned long long>(c.qwTcpClosedIdle),
            static_cast<unsigned long long>(c.qwTcpBytesRecv),
            static_cast<unsigned long long>(c.qwTcpBytesSent),
            static_cast<unsigned long long>(c.qwTcpSendPending),
            static_cast<unsigned long long>(c.qwUdpDatagramsRecv),
            static_cast<unsigned long long>(c.qwUdpDatagramsSent),
            static_cast<unsigned long>(c.dwSockCtxtInUse),
            static_cast<unsigned long>(c.dwSockCtxtFree),
            static_cast<unsigned long>(c.dwSockCtxtBlocks),
            static_cast<unsigned long>(c.dwNetIoBufInUse),
            static_cast<unsigned long>(c.dwNetIoBufFree),
            static_cast<unsigned long>(c.dwNetIoBufBlocks));
    }
    std::fflush(stdout);
}

void Usage(std::FILE* pOut, const char* pszProgram) {
    std::fprintf(pOut,
                 "usage: %s [--port PORT] [--bind ADDR] [--accepts N] [--stats SECONDS] [--quiet] "
                 "[--help]\n"
                 "Echoes every TCP byte and UDP datagram back to where it came from, until\n"
                 "Ctrl-C or SIGTERM.\n"
                 "  --port PORT       the TCP and the UDP port (default 7000)\n"
                 "  --bind ADDR       IPv4 or IPv6 address to serve on (default 127.0.0.1);\n"
                 "                    :: serves both families (--host ADDR: the same)\n"
                 "  --accepts N       accepts kept posted, 1 to 65535 (default 64)\n"
                 "  --stats SECONDS   print the library's counters every SECONDS, 1 to 86400\n"
                 "                    (default: only once, at the stop)\n"
                 "  --quiet           no line per connection\n",
                 pszProgram);
}

}  // namespace

int main(int argc, char** argv) {
    const char* pszProgram = "echo";
    long nPort = 7000;
    std::string strBind = "127.0.0.1";
    long nAccepts = 64;
    long nStatsSeconds = 0;  // 0: no periodic counters
    // --host returns the same 'b' as --bind, so they are one option and the last one given wins.
    static const option kOptions[] = {
        {"port", required_argument, nullptr, 'p'},  {"bind", required_argument, nullptr, 'b'},
        {"host", required_argument, nullptr, 'b'},  {"accepts", required_argument, nullptr, 'a'},
        {"stats", required_argument, nullptr, 's'}, {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0}};
    int nOption;
    while ((nOption = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
        switch (nOption) {
            case 'p':
                if (!example::ParseNumber(pszProgram, "port", optarg, 1, 65535, &nPort)) return 2;
                break;
            case 'b':
                strBind = optarg;
                break;
            case 'a':
                if (!example::ParseNumber(pszProgram, "accepts", optarg, 1, 65535, &nAccepts)) {
                    return 2;
                }
                break;
            case 's':
                // The minimum of 1 keeps 0 free to mean that --stats was not given.
                if (!example::ParseNumber(pszProgram, "stats", optarg, 1, 86400, &nStatsSeconds)) {
                    return 2;
                }
                break;
            case 'q':
                g_bQuiet = true;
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

    TalvornAddr bindAddr;
    // bindAddr is used only for the messages; the opens below parse strBind themselves. Mistakes
    // on the command line exit with 2, failures of the service or the opens with 1.
    if (!example::ParseAddress(pszProgram, "bind", strBind.c_str(), nPort, &bindAddr)) return 2;

    // Installed before the service starts, so a Ctrl-C during start-up is remembered: the loop
    // below is then skipped and the normal shutdown runs.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    IOCP_Initialize();
    int nResult = IOCP_StartNetService(1024, 4096);
    if (nResult != 0) {
        std::fprintf(stderr, "echo: the net service did not start (status %d)\n", nResult);
        IOCP_StopNetService();
        IOCP_UnInitialize();
        return 1;
    }
    // Set before the opens, so that the first connection or datagram already finds its callback.
    IOCP_SetTcpConnCallback6(0, OnConnect);
    IOCP_SetTcpDisCntCallback(0, OnDisconnect);
    IOCP_SetRecvDataCallBack6(0, OnData);

    SockCtxt* pListener = nullptr;
    SockCtxt* pEndpoint = nullptr;
    char szBind[TALVORN_ADDR_TEXT_SIZE];
    example::AddressText(&bindAddr, szBind);
    nResult = IOCP_OpenTcpListen6(strBind.c_str(), static_cast<int>(nPort),
                                  static_cast<int>(nAccepts), 0, &pListener);
    // The UDP open is tried only after the TCP one succeeded, so nResult keeps the status of the
    // first failure and one exit serves both.
    if (nResult == 0) {
        nResult = IOCP_OpenUdpListen6(strBind.c_str(), static_cast<int>(nPort), 0, &pEndpoint);
    }
    if (nResult != 0) {
        std::fprintf(stderr, "echo: cannot listen on %s (status %d)\n", szBind, nResult);
        IOCP_StopNetService();
        IOCP_UnInitialize();
        return 1;
    }
    std::printf("echo: listening on %s (TCP and UDP); Ctrl-C stops\n", szBind);
    std::fflush(stdout);

    // Without --stats this deadline is already due, but the nStatsSeconds > 0 test in the loop
    // keeps it from printing. The steady clock is unaffected by changes to the system time.
    auto nextStats = std::chrono::steady_clock::now() + std::chrono::seconds(nStatsSeconds);
    while (!g_bStop.load()) {
        // The sleep sets how quickly a stop is noticed, about 100 ms at worst. It does not delay
        // echoes, which are sent from the callbacks.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (nStatsSeconds > 0 && std::chrono::steady_clock::now() >= nextStats) {
            PrintCounters("counters");
            // Adding to the old deadline rather than to the current time keeps lateness from
            // building up: with 10 seconds, a line printed at 10.07 is still followed by one due
            // at 20.
            nextStats += std::chrono::seconds(nStatsSeconds);
        }
    }

    // Both opens are closed before the last counters are read, so that line is taken after the
    // host has stopped listening.
    IOCP_CloseUdpListen(pEndpoint);
    IOCP_CloseTcpListen(pListener);
    PrintCounters("counters at stop");  // the last chance: a stop drops them
    IOCP_StopNetService();
    IOCP_UnInitialize();
    // These totals are the host's own atomics, so they outlive the library. Printing them last
    // also takes in any OnDisconnect calls made while the service stops.
    std::printf(
        "echo: stopped; %llu connections opened, %llu closed, %llu TCP bytes and %llu datagrams "
        "echoed, %llu sends refused\n",
        g_qwOpened.load(), g_qwClosed.load(), g_qwTcpBytes.load(), g_qwUdpDatagrams.load(),
        g_qwSendFailures.load());
    return 0;
}
