// SPDX-License-Identifier: MIT
// TCP listeners: a listening socket with a fixed number of overlapped
// accepts outstanding. Each completed accept becomes a connection context,
// is shown to the host, starts receiving, and is replaced by one new accept.
#include <cstring>

#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "pool/AutoLock.h"
#include "service/NetService.h"
#include "service/SockAddr.h"

// Fetched once per process by the first listener open and kept for good.
LPFN_ACCEPTEX g_lpfnAcceptEx = nullptr;

namespace {

// Room for one address block as the accept writes it: the address plus 16.
const DWORD kAcceptAddrLen = sizeof(sockaddr_in) + 16;

}  // namespace

SockCtxt* NetService::OpenTcpListen(const char* pszAddr, int nPort, DWORD dwSockParam,
                                    int nAcceptCount) {
    // The host's count was checked by the export; 0 here makes a listener
    // whose accepts come only from the deficit (tests build that state).
    if (nAcceptCount < 0 || nAcceptCount > MAX_ACCEPT_COUNT) return nullptr;
    sockaddr_in addr;
    if (!MakeSockAddr(pszAddr, nPort, &addr)) return nullptr;
    SockCtxt* pSockCtxt = m_pSockCtxtPool->Alloc();
    if (pSockCtxt == nullptr) return nullptr;

    pSockCtxt->bySockType = SOCKTYPE_TCP;
    pSockCtxt->hSocket =
        WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    bool bOk = pSockCtxt->hSocket != INVALID_SOCKET;
    bOk = bOk && bind(pSockCtxt->hSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          listen(pSockCtxt->hSocket, m_nBacklog) == 0 &&
          CreateIoCompletionPort(reinterpret_cast<HANDLE>(pSockCtxt->hSocket), m_hCompletionPort,
                                 reinterpret_cast<ULONG_PTR>(pSockCtxt), 0) != nullptr;
    if (bOk && g_lpfnAcceptEx == nullptr) {
        GUID guidAcceptEx = WSAID_ACCEPTEX;
        LPFN_ACCEPTEX pfn = nullptr;
        DWORD dwBytes = 0;
        bOk = WSAIoctl(pSockCtxt->hSocket, SIO_GET_EXTENSION_FUNCTION_POINTER, &guidAcceptEx,
                       sizeof(guidAcceptEx), &pfn, sizeof(pfn), &dwBytes, nullptr,
                       nullptr) != SOCKET_ERROR;
        // Concurrent first opens may both fetch it; both store the same value.
        if (bOk) __atomic_store_n(&g_lpfnAcceptEx, pfn, __ATOMIC_RELEASE);
    }
    if (!bOk) {
        pSockCtxt->byStatus = SOCKSTATUS_IDLE;
        pSockCtxt->bUsing = 0;
        pSockCtxt->dwSockParam = 0;
        CloseSocketOf(pSockCtxt);
        m_pSockCtxtPool->Free(pSockCtxt);
        return nullptr;
    }
    {
        // Accept completions may already be handled on workers while the
        // open finishes; they read these under the listener's lock.
        AutoLock lock(&pSockCtxt->csLock);
        pSockCtxt->byStatus = SOCKSTATUS_LISTEN;
        pSockCtxt->bUsing = 1;
        pSockCtxt->dwSockParam = dwSockParam;
        pSockCtxt->lAcceptDeficit = 0;
        pSockCtxt->lHostRefs = 0;
    }
    PostAcceptEx(pSockCtxt, static_cast<WORD>(nAcceptCount));
    m_pListenList->Add(pSockCtxt);
    return pSockCtxt;
}

int NetService::CloseTcpListen(SockCtxt* pSockCtxt) {
    {
        AutoLock lock(&pSockCtxt->csLock);
        if (pSockCtxt->bUsing != 1) return TALVORN_BAD_HANDLE;
        // A connection or UDP endpoint handle is refused: it is not a member
        // of m_pListenList, and the removal below must never see it.
        if (pSockCtxt->bySockType != SOCKTYPE_TCP || pSockCtxt->byStatus != SOCKSTATUS_LISTEN) {
            return TALVORN_BAD_HANDLE;
        }
        // Every outstanding accept now completes with failure; the last of
        // them releases the listener (NetService::HandleCompletion).
        CloseSocketOf(pSockCtxt);
        if (!Unheld(pSockCtxt)) return TALVORN_OK;
        MarkReleased(pSockCtxt);
    }
    FinishRelease(pSockCtxt, m_pListenList);
    return TALVORN_OK;
}

void NetService::PostAcceptEx(SockCtxt* pSockCtxt, WORD wCount) {
    // The buffer and socket of the first accept are made before the lock is
    // taken: making a socket is the slowest step, and every accept completion
    // of the listener takes this lock.
    NetIoBuf* pReady = wCount > 0 ? m_pNetIoBufPool->Alloc() : nullptr;
    if (pReady != nullptr) {
        pReady->Reset();
        pReady->hAcceptSocket =
            WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    }
    // Held for the whole run: a close waits for it, and a run that starts
    // after the close finds the socket closed and posts nothing.
    AutoLock lock(&pSockCtxt->csLock);
    if (pSockCtxt->hSocket == INVALID_SOCKET || pSockCtxt->bUsing != 1) {
        TvLog("PostAcceptEx(" TV_PTR ") Param Error(%d)(%d)",
              reinterpret_cast<uintptr_t>(pSockCtxt), static_cast<int>(pSockCtxt->hSocket),
              static_cast<int>(pSockCtxt->bUsing));
        if (pReady != nullptr) {
            if (pReady->hAcceptSocket != INVALID_SOCKET) closesocket(pReady->hAcceptSocket);
            pReady->hAcceptSocket = INVALID_SOCKET;
            m_pNetIoBufPool->Free(pReady);
        }
        return;
    }
    LPFN_ACCEPTEX pfnAcceptEx = __atomic_load_n(&g_lpfnAcceptEx, __ATOMIC_ACQUIRE);
    // The accepts that could not be posted before are tried again with these.
    const DWORD dwCount =
        static_cast<DWORD>(wCount) + static_cast<DWORD>(pSockCtxt->lAcceptDeficit);
    pSockCtxt->lAcceptDeficit = 0;
    for (DWORD i = 0; i < dwCount; ++i) {
        NetIoBuf* pNetIoBuf = pReady;
        pReady = nullptr;
        if (pNetIoBuf == nullptr) {
            pNetIoBuf = m_pNetIoBufPool->Alloc();
            if (pNetIoBuf == nullptr) {
                TvLog("PostAcceptEx(" TV_PTR ") m_pNetIoBufPool->Alloc() Failed",
                      reinterpret_cast<uintptr_t>(pSockCtxt));
                ++pSockCtxt->lAcceptDeficit;
                continue;
            }
            pNetIoBuf->Reset();
            pNetIoBuf->hAcceptSocket =
                WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        }
        pNetIoBuf->nOperator = ACCEPT_POSTED;
        pNetIoBuf->lCtxtSerial = pSockCtxt->lUseSerial;
        // Counted before the post: its completion may be handled on another
        // worker before AcceptEx has even returned here.
        InterlockedIncrement(&pSockCtxt->lIoCount);
        DWORD dwBytes = 0;
        if (pfnAcceptEx(pSockCtxt->hSocket, pNetIoBuf->hAcceptSocket, pNetIoBuf->byData, 0,
                        kAcceptAddrLen, kAcceptAddrLen, &dwBytes, &pNetIoBuf->overlapped) ||
            WSAGetLastError() == WSA_IO_PENDING) {
            continue;
        }
        const int nError = WSAGetLastError();
        InterlockedDecrement(&pSockCtxt->lIoCount);
        TvLog("PostAcceptEx(" TV_PTR ") g_lpfnAcceptEx Failed, Error:%d,Socket:%d",
              reinterpret_cast<uintptr_t>(pSockCtxt), nError,
              static_cast<int>(pNetIoBuf->hAcceptSocket));
        if (pNetIoBuf->hAcceptSocket != INVALID_SOCKET) {
            closesocket(pNetIoBuf->hAcceptSocket);
            pNetIoBuf->hAcceptSocket = INVALID_SOCKET;
        }
        m_pNetIoBufPool->Free(pNetIoBuf);
        ++pSockCtxt->lAcceptDeficit;
    }
}

void NetService::TopUpAccepts(NetService* pService, SockCtxt* pSockCtxt) {
    bool bShort;
    {
        AutoLock lock(&pSockCtxt->csLock);
        bShort = pSockCtxt->bySockType == SOCKTYPE_TCP &&
                 pSockCtxt->byStatus == SOCKSTATUS_LISTEN && pSockCtxt->bUsing == 1 &&
                 pSockCtxt->hSocket != INVALID_SOCKET && pSockCtxt->lAcceptDeficit > 0;
    }
    if (bShort) pService->PostAcceptEx(pSockCtxt, 0);
}

void NetService::DoAcceptPosted(NetIoBuf* pNetIoBuf, SockCtxt* pListenCtxt) {
    SockCtxt* pSockCtxt = m_pSockCtxtPool->Alloc();
    if (pSockCtxt == nullptr) {
        TvLog("DoAcceptPosted(" TV_PTR ") SockCtxtPool Alloc Failed",
              reinterpret_cast<uintptr_t>(pListenCtxt));
        if (pNetIoBuf->hAcceptSocket != INVALID_SOCKET) {
            closesocket(pNetIoBuf->hAcceptSocket);  // the peer sees the connection closed
            pNetIoBuf->hAcceptSocket = INVALID_SOCKET;
        }
    } else {
        // Set up before it is published, so without its lock.
        pSockCtxt->Reset();
        pSockCtxt->bySockType = SOCKTYPE_TCP;
        pSockCtxt->bUsing = 1;
        pSockCtxt->hSocket = pNetIoBuf->hAcceptSocket;
        pNetIoBuf->hAcceptSocket = INVALID_SOCKET;  // the context owns it now
        pSockCtxt->byStatus = SOCKSTATUS_CONNECTED;
        pSockCtxt->bDisconnNotified = 0;
        pSockCtxt->dwSockParam = 0;
        StoreRelaxed(pSockCtxt->dwLastRecvTick, GetTickCount());
        SOCKET hListenSocket = LoadRelaxed(pListenCtxt->hSocket);
        setsockopt(pSockCtxt->hSocket, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                   reinterpret_cast<const char*>(&hListenSocket), sizeof(hListenSocket));
        GetSockAddrs(pSockCtxt);
        SetSockOpts(pSockCtxt);
        if (AssociateSock(pSockCtxt) != 0) {
            TvLog("DoAcceptPosted(" TV_PTR ") AssociateSock Failed",
                  reinterpret_cast<uintptr_t>(pListenCtxt));
            CloseSocketOf(pSockCtxt);
            pSockCtxt->bUsing = 0;
            pSockCtxt->byStatus = SOCKSTATUS_CLOSED;
            m_pSockCtxtPool->Free(pSockCtxt);
        } else {
            ServeAccepted(pSockCtxt, pListenCtxt);
        }
    }
    m_pNetIoBufPool->Free(pNetIoBuf);
    PostAcceptEx(pListenCtxt, 1);
}

void NetService::ServeAccepted(SockCtxt* pSockCtxt, SockCtxt* pListenCtxt) {
    // On the port and in m_pConnList before the host sees it: a connection
    // the host sends on or closes in its connect callback is a connection
    // like any other, whose completions reach a worker and whose release
    // finds it in its list. Held through the callback (bInConnCallback), so
    // that whatever the host does there, the record stays this connection's
    // until the callback has returned and the first receive is posted.
    const LONG lSerial = pSockCtxt->lUseSerial;
    pSockCtxt->bInConnCallback = 1;
    CountAccepted();  // before anything can close it
    m_pConnList->Add(pSockCtxt);
    // The listener's value is read without its lock, which accepts and their
    // posts hold for long: it was set before its first accept was posted,
    // and this accept's count keeps the listener from release.
    const DWORD dwListenParam = LoadRelaxed(pListenCtxt->dwSockParam);
    RaiseTcpConn(&pSockCtxt->localAddr, &pSockCtxt->remoteAddr, pSockCtxt, dwListenParam,
                 &pSockCtxt->dwSockParam);
    // The first receive only after the callback: it comes before the
    // connection receives anything.
    FirstReceiveOrDisconnect(pSockCtxt, lSerial);
    bool bClosed;
    {
        AutoLock lock(&pSockCtxt->csLock);
        pSockCtxt->bInConnCallback = 0;
        bClosed = pSockCtxt->hSocket == INVALID_SOCKET;
    }
    // Releases a connection closed meanwhile (by the host, or by a failed
    // send of its greeting) once nothing else holds it; otherwise nothing.
    if (bClosed) CloseSockCtxt(pSockCtxt, lSerial);
}

void NetService::SetSockOpts(SockCtxt* pSockCtxt) {
    // Lingering off: closesocket returns at once, the system finishes sending.
    LINGER lingerOff;
    lingerOff.l_onoff = 0;
    lingerOff.l_linger = 0;
    setsockopt(pSockCtxt->hSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerOff),
               sizeof(lingerOff));
    int nReuse = 1;
    setsockopt(pSockCtxt->hSocket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&nReuse),
               sizeof(nReuse));
}

void NetService::GetSockAddrs(SockCtxt* pSockCtxt) {
    sockaddr_in addr;
    int nLen = sizeof(addr);
    std::memset(&addr, 0, sizeof(addr));
    getpeername(pSockCtxt->hSocket, reinterpret_cast<sockaddr*>(&addr), &nLen);
    std::memcpy(&pSockCtxt->remoteAddr, &addr, sizeof(addr));
    nLen = sizeof(addr);
    std::memset(&addr, 0, sizeof(addr));
    getsockname(pSockCtxt->hSocket, reinterpret_cast<sockaddr*>(&addr), &nLen);
    std::memcpy(&pSockCtxt->localAddr, &addr, sizeof(addr));
}
