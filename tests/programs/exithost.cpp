// SPDX-License-Identifier: MIT
// A careless host: starts the service, keeps it busy (an echo over TCP with
// peers that connect, send and reset, so that workers write log lines all
// the time, and a stream of datagrams), and returns from main without ever
// stopping it. The process must end as any process does, with status 0:
// nothing the library's unload touches may still be in use by its workers.
//
// Exit status: 0 done, 3 the service could not be set up, 4 no peer socket.

// talvorn.h first: on Windows it brings in the socket headers before windows.h.
#include "talvorn.h"

#include <cstdio>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
typedef SOCKET PeerSocket;
typedef int SockLen;
static void CloseSock(PeerSocket s) { closesocket(s); }
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
typedef int PeerSocket;
typedef socklen_t SockLen;
static void CloseSock(PeerSocket s) { close(s); }
#endif

namespace {

void TALVORN_CALL OnData(TALVORN_DWORD dwSockType, const unsigned char* pData,
                         TALVORN_DWORD dwDataLen, const struct sockaddr_in* pPeer,
                         SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam, TALVORN_DWORD dwUser) {
    (void)pPeer;
    (void)dwSockParam;
    (void)dwUser;
    if ((dwSockType & 0xFF) != SOCKTYPE_TCP) return;
    WSABUF first = {dwDataLen, reinterpret_cast<char*>(const_cast<unsigned char*>(pData))};
    IOCP_SendTcpData(pSockCtxt, &first, nullptr);
}

sockaddr_in Loopback(int nPort) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(nPort));
    return addr;
}

// Connects, sends, and resets the connection (a linger of 0), for ever: each
// reset fails the library's receive, which it logs.
void ResetLoop(int nPort) {
    char byData[512];
    std::memset(byData, 'r', sizeof(byData));
    for (;;) {
        PeerSocket s = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in addr = Loopback(nPort);
        if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
            send(s, byData, sizeof(byData), 0);
            recv(s, byData, sizeof(byData), 0);
            struct linger off = {1, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof(off));
        }
        CloseSock(s);
    }
}

// Datagrams to the endpoint, empty and oversized ones among them.
void DatagramLoop(int nPort) {
    PeerSocket s = socket(AF_INET, SOCK_DGRAM, 0);
    static char s_byData[3000];
    const sockaddr_in addr = Loopback(nPort);
    for (int i = 0;; ++i) {
        const int nLen = i % 3 == 0 ? 0 : i % 3 == 1 ? 64 : 2000;
        sendto(s, s_byData, nLen, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    }
}

}  // namespace

int main() {
    IOCP_Initialize();
    if (IOCP_StartNetService(64, 256) != 0) return 3;
    IOCP_SetRecvDataCallBack(0, OnData);
    // A port the system chooses for a probe, then bound by the library.
    PeerSocket probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    SockLen nLen = sizeof(addr);
    if (bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        return 4;
    }
    CloseSock(probe);
    const int nPort = ntohs(addr.sin_port);
    SockCtxt* pListener = nullptr;
    SockCtxt* pEndpoint = nullptr;
    if (IOCP_OpenTcpListen("127.0.0.1", nPort, 16, 0, &pListener) != 0 ||
        IOCP_OpenUdpListen("127.0.0.1", nPort, 0, &pEndpoint) != 0) {
        return 3;
    }
    for (int i = 0; i < 16; ++i) std::thread(ResetLoop, nPort).detach();
    std::thread(DatagramLoop, nPort).detach();
    // Busy for a moment, then gone without a stop.
#if defined(_WIN32)
    Sleep(150);
#else
    usleep(150 * 1000);
#endif
    std::printf("exithost: leaving with the service running\n");
    return 0;
}
