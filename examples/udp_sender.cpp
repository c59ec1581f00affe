// A UDP host that builds its datagrams in place: it borrows a send buffer
// from the library (IOCP_GetNetSendBuf), writes into it, and sends it with
// IOCP_SendUdpDataEx, without a copy. It then waits for the echoes.
//
//   udp_sender [--port PORT] [--host ADDR] [--count N]
//
// Run it against the echo host. Exits 0 when every datagram came back.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "talvorn.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
int g_nEchoes = 0;

void TALVORN_CALL OnData(TALVORN_DWORD dwSockType, const unsigned char* pData,
                         TALVORN_DWORD dwDataLen, const sockaddr_in* pPeerAddr, SockCtxt* pSockCtxt,
                         TALVORN_DWORD dwSockParam, TALVORN_DWORD dwUser) {
    std::lock_guard<std::mutex> lock(g_lock);
    ++g_nEchoes;
    g_changed.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    int nPort = 7000;
    std::string strHost = "127.0.0.1";
    int nCount = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string strArg = argv[i];
        if (strArg == "--port") {
            nPort = std::atoi(argv[i + 1]);
        } else if (strArg == "--host") {
            strHost = argv[i + 1];
        } else if (strArg == "--count") {
            nCount = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--port PORT] [--host ADDR] [--count N]\n", argv[0]);
            return 2;
        }
    }

    IOCP_Initialize();
    if (IOCP_StartNetService(16, 256) != 0) return 1;
    IOCP_SetRecvDataCallBack(0, OnData);

    SockCtxt* pEndpoint = nullptr;
    if (IOCP_OpenUdpListen("127.0.0.1", 0, 0, &pEndpoint) != 0) {
        std::fprintf(stderr, "client: cannot open a UDP endpoint\n");
        return 1;
    }
    sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(nPort));
    to.sin_addr.s_addr = inet_addr(strHost.c_str());

    int nSent = 0;
    for (int i = 0; i < nCount; ++i) {
        NetSendBuf sendBuf;
        if (IOCP_GetNetSendBuf(&sendBuf) != 0) break;
        const int nLen = std::snprintf(reinterpret_cast<char*>(sendBuf.pBuf), sendBuf.wBufSize,
                                       "datagram %d", i);
        const int nResult = IOCP_SendUdpDataEx(pEndpoint, &to, &sendBuf, nLen);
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
