// SPDX-License-Identifier: MIT
// Fuzzes the cutting of a two-part TCP send into 1472-byte pieces, end to
// end: each input is split into two parts at a point it chooses, sent with
// IOCP_SendTcpData on a real loopback connection, and the peer must read
// exactly the input's bytes, in order.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "include/talvorn.h"
#include "platform/platform.h"
#include "service/NetService.h"

namespace {

std::atomic<SockCtxt*> g_pConn{nullptr};
SOCKET g_hPeer = INVALID_SOCKET;

void TALVORN_CALL OnConnect(const sockaddr_in*, const sockaddr_in*, SockCtxt* pSockCtxt,
                            TALVORN_DWORD, TALVORN_DWORD*, TALVORN_DWORD) {
    g_pConn.store(pSockCtxt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    IOCP_Initialize();
    if (IOCP_StartNetService(8, 256) != 0) std::abort();
    IOCP_SetTcpConnCallback(0, OnConnect);
    SockCtxt* pListener = nullptr;
    if (IOCP_OpenTcpListen("127.0.0.1", 0, 1, 0, &pListener) != 0) std::abort();
    sockaddr_in addr;
    int nLen = sizeof(addr);
    getsockname(pListener->hSocket, reinterpret_cast<sockaddr*>(&addr), &nLen);

    g_hPeer = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (connect(g_hPeer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    DWORD dwTimeout = 5000;
    setsockopt(g_hPeer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout),
               sizeof(dwTimeout));
    for (int i = 0; i < 500 && g_pConn.load() == nullptr; ++i) Sleep(10);
    if (g_pConn.load() == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 2) return 0;
    // The first two bytes choose the split; the rest is the message.
    const size_t nSplitSeed = static_cast<size_t>(pData[0]) << 8 | pData[1];
    const uint8_t* pMsg = pData + 2;
    const size_t nMsg = nSize - 2;
    const size_t nSplit = nMsg == 0 ? 0 : nSplitSeed % (nMsg + 1);

    WSABUF first;
    first.len = static_cast<uint32_t>(nSplit);
    first.buf = const_cast<char*>(reinterpret_cast<const char*>(pMsg));
    WSABUF second;
    second.len = static_cast<uint32_t>(nMsg - nSplit);
    second.buf = const_cast<char*>(reinterpret_cast<const char*>(pMsg + nSplit));
    if (IOCP_SendTcpData(g_pConn.load(), &first, &second) != 0) std::abort();

    std::vector<char> received(nMsg);
    size_t nGot = 0;
    while (nGot < nMsg) {
        const int n = recv(g_hPeer, received.data() + nGot, static_cast<int>(nMsg - nGot), 0);
        if (n <= 0) std::abort();  // lost bytes or a closed connection
        nGot += static_cast<size_t>(n);
    }
    if (nMsg != 0 && std::memcmp(received.data(), pMsg, nMsg) != 0) std::abort();
    return 0;
}
