// A small client host: connects out with IOCP_OpenTcpConn, sends a message
// in two parts (a header and a body, cut into pieces by the library), reads
// the echo back through the data callback and checks it.
//
//   client [--port PORT] [--host ADDR] [--bytes N]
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

#include "talvorn.h"

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
std::vector<unsigned char> g_received;
bool g_bDisconnected = false;

void TALVORN_CALL OnData(TALVORN_DWORD dwSockType, const unsigned char* pData,
                         TALVORN_DWORD dwDataLen, const sockaddr_in* pPeerAddr, SockCtxt* pSockCtxt,
                         TALVORN_DWORD dwSockParam, TALVORN_DWORD dwUser) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_received.insert(g_received.end(), pData, pData + dwDataLen);
    g_changed.notify_all();
}

void TALVORN_CALL OnDisconnect(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                               TALVORN_DWORD dwUser) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_bDisconnected = true;
    g_changed.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    int nPort = 7000;
    std::string strHost = "127.0.0.1";
    size_t nBytes = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string strArg = argv[i];
        if (strArg == "--port") {
            nPort = std::atoi(argv[i + 1]);
        } else if (strArg == "--host") {
            strHost = argv[i + 1];
        } else if (strArg == "--bytes") {
            nBytes = static_cast<size_t>(std::strtoul(argv[i + 1], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: %s [--port PORT] [--host ADDR] [--bytes N]\n", argv[0]);
            return 2;
        }
    }

    IOCP_Initialize();
    if (IOCP_StartNetService(16, 256) != 0) {
        std::fprintf(stderr, "client: the net service did not start\n");
        return 1;
    }
    IOCP_SetRecvDataCallBack(0, OnData);
    IOCP_SetTcpDisCntCallback(0, OnDisconnect);

    SockCtxt* pConn = nullptr;
    int nResult = IOCP_OpenTcpConn(strHost.c_str(), nPort, 1, &pConn);
    if (nResult != 0) {
        std::fprintf(stderr, "client: cannot connect to %s:%d (status %d)\n", strHost.c_str(),
                     nPort, nResult);
        IOCP_StopNetService();
        IOCP_UnInitialize();
        return 1;
    }

    // A 16-byte header and a body; the library sends them as one message.
    std::vector<unsigned char> message(16 + nBytes);
    std::snprintf(reinterpret_cast<char*>(message.data()), 16, "LEN %010zu", nBytes);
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
        g_changed.wait_for(lock, std::chrono::seconds(10),
                           [&] { return g_received.size() >= message.size() || g_bDisconnected; });
        bOk = g_received == message;
    }
    std::printf("client: sent %zu bytes, %zu came back, %s\n", message.size(), g_received.size(),
                bOk ? "all in order" : "MISMATCH");
    IOCP_CloseTcpConn(pConn);
    IOCP_StopNetService();
    IOCP_UnInitialize();
    return bOk ? 0 : 1;
}
