// SPDX-License-Identifier: MIT
// Outgoing connections and the adoption of a socket the host connected
// itself. Either way the result behaves like an accepted connection, but no
// connect callback is raised: the host learns the handle from the out value.
#include "pool/AtomicField.h"
#include "pool/AutoLock.h"
#include "service/NetService.h"
#include "service/SockAddr.h"

namespace {

void MarkConnected(SockCtxt* pSockCtxt, DWORD dwSockParam) {
    pSockCtxt->bDisconnNotified = 0;
    pSockCtxt->bUsing = 1;
    StoreRelaxed(pSockCtxt->dwLastRecvTick, GetTickCount());
    pSockCtxt->byStatus = SOCKSTATUS_CONNECTED;
    pSockCtxt->dwSockParam = dwSockParam;
}

}  // namespace

SockCtxt* NetService::NewOutgoing(const char* pszAddr, int nPort, sockaddr_in* pAddr) {
    // No connect to port 0: there is no such peer.
    if (pszAddr == nullptr || nPort == 0) return nullptr;
    if (!MakeSockAddr(pszAddr, nPort, pAddr)) return nullptr;
    SockCtxt* pSockCtxt = m_pSockCtxtPool->Alloc();
    if (pSockCtxt == nullptr) return nullptr;
    pSockCtxt->Reset();
    pSockCtxt->bySockType = SOCKTYPE_TCP;
    pSockCtxt->hSocket =
        WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    return pSockCtxt;
}

void NetService::UndoConnSetUp(SockCtxt* pSockCtxt) {
    pSockCtxt->bDisconnNotified = 0;
    pSockCtxt->bUsing = 0;
    pSockCtxt->dwSockParam = 0;
    pSockCtxt->byStatus = SOCKSTATUS_CLOSED;
    CloseSocketOf(pSockCtxt);
    m_pSockCtxtPool->Free(pSockCtxt);
}

void NetService::FirstReceiveOrDisconnect(SockCtxt* pSockCtxt, LONG lSerial) {
    bool bOpen;
    {
        AutoLock lock(&pSockCtxt->csLock);
        bOpen = pSockCtxt->hSocket != INVALID_SOCKET;
    }
    if (bOpen) {
        // Held back instead when the host paused the connection in its
        // callback or sent past the high mark there.
        ReceiveNext(pSockCtxt, lSerial);
    } else {
        NotifyDisconnect(pSockCtxt, lSerial);
    }
}

SockCtxt* NetService::OpenTcpConn(const char* pszAddr, int nPort, DWORD dwSockParam) {
    sockaddr_in addr;
    SockCtxt* pSockCtxt = NewOutgoing(pszAddr, nPort, &addr);
    if (pSockCtxt == nullptr) return nullptr;
    // A blocking connect: the caller waits until it is established or failed.
    if (pSockCtxt->hSocket == INVALID_SOCKET ||
        connect(pSockCtxt->hSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        UndoConnSetUp(pSockCtxt);
        return nullptr;
    }
    SetSockOpts(pSockCtxt);
    MarkConnected(pSockCtxt, dwSockParam);
    if (AssociateSock(pSockCtxt) != 0) {
        UndoConnSetUp(pSockCtxt);
        return nullptr;
    }
    // Counted before the first receive, whose refusal counts a close.
    CountConnectedOut();
    // In the list before the first receive, so that a receive completing at
    // once, or a refused post, finds it there when the connection closes.
    m_pConnList->Add(pSockCtxt);
    if (PostTcpRecv(pSockCtxt) != 0) return nullptr;  // closed and released by it
    return pSockCtxt;
}

int NetService::BindTcpConn(SOCKET hSocket, DWORD dwSockParam, SockCtxt** ppSockCtxt) {
    // Only a connected TCP socket can become a connection: a datagram socket,
    // a listening or unconnected one (or no socket at all) is refused and
    // closed, as every socket that cannot be set up.
    int nType = 0;
    int nLen = sizeof(nType);
    sockaddr_in peer;
    int nPeerLen = sizeof(peer);
    if (getsockopt(hSocket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&nType), &nLen) != 0 ||
        nType != SOCK_STREAM ||
        getpeername(hSocket, reinterpret_cast<sockaddr*>(&peer), &nPeerLen) != 0) {
        if (hSocket != INVALID_SOCKET) closesocket(hSocket);
        return TALVORN_NULL_HANDLE;
    }
    // A socket the library holds already (adopted twice, or a listener's or
    // endpoint's) is refused and left open: closing it, or serving it twice,
    // would break the context that has it.
    if (m_pConnList->HoldsSocket(hSocket) || m_pListenList->HoldsSocket(hSocket)) {
        return TALVORN_NULL_HANDLE;
    }
    SockCtxt* pSockCtxt = m_pSockCtxtPool->Alloc();
    if (pSockCtxt == nullptr) return TALVORN_NO_RECORD;  // the socket is still the host's
    pSockCtxt->Reset();
    pSockCtxt->bySockType = SOCKTYPE_TCP;
    pSockCtxt->hSocket = hSocket;
    SetSockOpts(pSockCtxt);
    MarkConnected(pSockCtxt, dwSockParam);
    if (AssociateSock(pSockCtxt) != 0) {
        UndoConnSetUp(pSockCtxt);  // closes the host's socket
        return TALVORN_NULL_HANDLE;
    }
    CountAdopted();
    m_pConnList->Add(pSockCtxt);
    if (PostTcpRecv(pSockCtxt) != 0) return TALVORN_NULL_HANDLE;
    *ppSockCtxt = pSockCtxt;
    return TALVORN_OK;
}
