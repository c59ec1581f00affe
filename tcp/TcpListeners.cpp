// SPDX-License-Identifier: MIT
#include "tcp/TcpListeners.h"

#include "include/talvorn.h"

#include <cstring>

#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "pool/CtxtLock.h"
#include "pool/NetIoBufPool.h"
#include "pool/SockCtxtList.h"
#include "pool/SockCtxtPool.h"
#include "service/ContextLife.h"
#include "service/NetError.h"
#include "service/SockAddr.h"
#include "service/ThreadEnd.h"
#include "tcp/TcpConnections.h"

// Fetched once per process by the first listener open and kept for good.
LPFN_ACCEPTEX g_lpfnAcceptEx = nullptr;

namespace {

// Room for one address block as the accept writes it: the address plus 16,
// for a name of either family.
const DWORD kAcceptAddrLen = sizeof(SockAddrAny) + 16;

}  // namespace

TcpListeners::TcpListeners(const ServiceParts& parts, TcpConnections* pConnection)
    : m_parts(parts), m_pConnection(pConnection) {}

TcpListeners::~TcpListeners() {}

SockCtxt* TcpListeners::OpenTcpListen(const char* pszAddr, int nPort, DWORD dwSockParam,
                                      int nAcceptCount, AddrForm kind) {
    // The host's count was checked by the export; 0 here makes a listener
    // whose accepts come only from the deficit (tests build that state).
    if (nAcceptCount < 0 || nAcceptCount > MAX_ACCEPT_COUNT) {
        NetError::Record(WSAEINVAL);
        return nullptr;
    }
    SockAddrAny addr;
    if (!MakeOpenName(kind, pszAddr, nPort, &addr)) {
        NetError::Record(WSAEINVAL);
        return nullptr;
    }
    SockCtxt* pSockCtxt = m_parts.pLife->Take();
    if (pSockCtxt == nullptr) return nullptr;

    pSockCtxt->bySockType = SOCKTYPE_TCP;
    pSockCtxt->hSocket = MakeSocketFor(&addr, pszAddr == nullptr, SOCK_STREAM, IPPROTO_TCP);
    pSockCtxt->bySockFamily = static_cast<BYTE>(addr.sa.sa_family);
    // Each step's error is taken as it fails, before the cleanup's calls.
    bool bOk = pSockCtxt->hSocket != INVALID_SOCKET &&
               bind(pSockCtxt->hSocket, &addr.sa, SockNameLen(addr)) == 0 &&
               listen(pSockCtxt->hSocket, LISTEN_BACKLOG) == 0;
    if (!bOk) NetError::RecordSocketError();
    if (bOk && CreateIoCompletionPort(reinterpret_cast<HANDLE>(pSockCtxt->hSocket), m_parts.hPort,
                                      reinterpret_cast<ULONG_PTR>(pSockCtxt), 0) == nullptr) {
        NetError::RecordSystemError();
        bOk = false;
    }
    if (bOk && g_lpfnAcceptEx == nullptr) {
        GUID guidAcceptEx = WSAID_ACCEPTEX;
        LPFN_ACCEPTEX pfn = nullptr;
        DWORD dwBytes = 0;
        bOk = WSAIoctl(pSockCtxt->hSocket, SIO_GET_EXTENSION_FUNCTION_POINTER, &guidAcceptEx,
                       sizeof(guidAcceptEx), &pfn, sizeof(pfn), &dwBytes, nullptr,
                       nullptr) != SOCKET_ERROR;
        // Concurrent first opens may both fetch it; both store the same value.
        if (bOk) __atomic_store_n(&g_lpfnAcceptEx, pfn, __ATOMIC_RELEASE);
        if (!bOk) NetError::RecordSocketError();
    }
    if (!bOk) {
        m_parts.pLife->Abandon(pSockCtxt);
        return nullptr;
    }
    {
        // Accept completions may already be handled on workers while the
        // open finishes; they read these under the listener's lock.
        CtxtLock lock(pSockCtxt);
        TcpConnections::GetLocalAddr(pSockCtxt);  // with the port a port 0 was given
        pSockCtxt->byStatus = SOCKSTATUS_LISTEN;
        pSockCtxt->bUsing = 1;
        pSockCtxt->dwSockParam = dwSockParam;
        pSockCtxt->lAcceptDeficit = 0;
    }
    PostAcceptEx(pSockCtxt, static_cast<WORD>(nAcceptCount));
    m_parts.pListenList->Add(pSockCtxt);
    return pSockCtxt;
}

int TcpListeners::CloseTcpListen(SockCtxt* pSockCtxt) {
    LONG lSerial;
    {
        CtxtLock lock(pSockCtxt);
        if (pSockCtxt->bUsing != 1) return TALVORN_BAD_HANDLE;
        // A connection or UDP endpoint handle is refused: it is not a member
        // of the listener list, and the removal below must never see it.
        if (pSockCtxt->bySockType != SOCKTYPE_TCP || pSockCtxt->byStatus != SOCKSTATUS_LISTEN) {
            return TALVORN_BAD_HANDLE;
        }
        lSerial = pSockCtxt->lUseSerial;
        // Every outstanding accept now completes with failure; the last of
        // them releases the listener (AcceptCompleted).
        ContextLife::CloseSocketOf(pSockCtxt);
    }
    // Nothing outstanding: the listener goes back at once.
    m_parts.pLife->TryRelease(pSockCtxt, lSerial);
    return TALVORN_OK;
}

void TcpListeners::PostAcceptEx(SockCtxt* pSockCtxt, WORD wCount) {
    // The buffer and socket of the first accept are made before the lock is
    // taken: making a socket is the slowest step, and every accept completion
    // of the listener takes this lock.
    NetIoBuf* pReady = wCount > 0 ? m_parts.pBufPool->Alloc() : nullptr;
    if (pReady != nullptr) {
        pReady->Reset();
        pReady->hAcceptSocket = WSASocket(pSockCtxt->bySockFamily, SOCK_STREAM, IPPROTO_TCP,
                                          nullptr, 0, WSA_FLAG_OVERLAPPED);
    }
    // Held for the whole run: a close waits for it, and a run that starts
    // after the close finds the socket closed and posts nothing.
    CtxtLock lock(pSockCtxt);
    if (pSockCtxt->hSocket == INVALID_SOCKET || pSockCtxt->bUsing != 1) {
        TvLog("PostAcceptEx(" TV_PTR ") Param Error(%d)(%d)",
              reinterpret_cast<uintptr_t>(pSockCtxt), static_cast<int>(pSockCtxt->hSocket),
              static_cast<int>(pSockCtxt->bUsing));
        if (pReady != nullptr) {
            if (pReady->hAcceptSocket != INVALID_SOCKET) closesocket(pReady->hAcceptSocket);
            pReady->hAcceptSocket = INVALID_SOCKET;
            m_parts.pBufPool->Free(pReady);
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
            pNetIoBuf = m_parts.pBufPool->Alloc();
            if (pNetIoBuf == nullptr) {
                TvLog("PostAcceptEx(" TV_PTR ") m_pNetIoBufPool->Alloc() Failed",
                      reinterpret_cast<uintptr_t>(pSockCtxt));
                ++pSockCtxt->lAcceptDeficit;
                continue;
            }
            pNetIoBuf->Reset();
            pNetIoBuf->hAcceptSocket = WSASocket(pSockCtxt->bySockFamily, SOCK_STREAM, IPPROTO_TCP,
                                                 nullptr, 0, WSA_FLAG_OVERLAPPED);
        }
        pNetIoBuf->nOperator = ACCEPT_POSTED;
        pNetIoBuf->lCtxtSerial = pSockCtxt->lUseSerial;
        // Held before the post: its completion may be handled on another
        // worker before AcceptEx has even returned here.
        ContextLife::Hold(pSockCtxt);
        DWORD dwBytes = 0;
        if (pfnAcceptEx(pSockCtxt->hSocket, pNetIoBuf->hAcceptSocket, pNetIoBuf->byData, 0,
                        kAcceptAddrLen, kAcceptAddrLen, &dwBytes, &pNetIoBuf->overlapped) ||
            WSAGetLastError() == WSA_IO_PENDING) {
            continue;
        }
        const int nError = WSAGetLastError();
        ContextLife::Drop(pSockCtxt);
        TvLog("PostAcceptEx(" TV_PTR ") g_lpfnAcceptEx Failed, Error:%d,Socket:%d",
              reinterpret_cast<uintptr_t>(pSockCtxt), nError,
              static_cast<int>(pNetIoBuf->hAcceptSocket));
        if (pNetIoBuf->hAcceptSocket != INVALID_SOCKET) {
            closesocket(pNetIoBuf->hAcceptSocket);
            pNetIoBuf->hAcceptSocket = INVALID_SOCKET;
        }
        m_parts.pBufPool->Free(pNetIoBuf);
        ++pSockCtxt->lAcceptDeficit;
    }
}

void TcpListeners::TopUpAccepts() { m_parts.pListenList->ForEach(TopUp, this); }

void TcpListeners::TopUp(void* pContext, SockCtxt* pSockCtxt) {
    bool bShort;
    {
        CtxtLock lock(pSockCtxt);
        bShort = pSockCtxt->bySockType == SOCKTYPE_TCP &&
                 pSockCtxt->byStatus == SOCKSTATUS_LISTEN && pSockCtxt->bUsing == 1 &&
                 pSockCtxt->hSocket != INVALID_SOCKET && pSockCtxt->lAcceptDeficit > 0;
    }
    if (bShort) static_cast<TcpListeners*>(pContext)->PostAcceptEx(pSockCtxt, 0);
}

void TcpListeners::OnAccepted(NetIoBuf* pNetIoBuf, SockCtxt* pListenCtxt) {
    // Last, also when the connect callback ends the thread: the listener
    // gets an accept in place of this one.
    ScopeExit replace([&] {
        m_parts.pBufPool->Free(pNetIoBuf);
        PostAcceptEx(pListenCtxt, 1);
    });
    SockCtxt* pSockCtxt = m_parts.pLife->Take();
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
        pSockCtxt->byConnKind = CONN_KIND_ACCEPTED;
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
        TcpConnections::GetSockAddrs(pSockCtxt);
        TcpConnections::SetSockOpts(pSockCtxt);
        if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(pSockCtxt->hSocket), m_parts.hPort,
                                   reinterpret_cast<ULONG_PTR>(pSockCtxt), 0) == nullptr) {
            TvLog("DoAcceptPosted(" TV_PTR ") AssociateSock Failed",
                  reinterpret_cast<uintptr_t>(pListenCtxt));
            m_parts.pLife->Abandon(pSockCtxt);
        } else {
            // The listener's value is read without its lock, which accepts
            // and their posts hold for long: it was set before its first
            // accept was posted, and this accept's hold keeps the listener.
            m_pConnection->ServeAccepted(pSockCtxt, LoadRelaxed(pListenCtxt->dwSockParam));
        }
    }
}

void TcpListeners::AcceptCompleted(void* pOwner, const Completion& c) {
    TcpListeners* pSelf = static_cast<TcpListeners*>(pOwner);
    SockCtxt* pListenCtxt = c.pSockCtxt;
    NetIoBuf* pNetIoBuf = c.pNetIoBuf;
    if (c.bOk) {
        // A closed listener whose last accept succeeded after its close goes
        // back here: no later completion would release it. Also when the
        // connect callback ends the thread.
        ScopeExit release([&] { pSelf->m_parts.pLife->DropAndRelease(pListenCtxt, c.lSerial); });
        pSelf->OnAccepted(pNetIoBuf, pListenCtxt);
        return;
    }
    // Taken off first, so that the last failing accept of a closed listener
    // can release it; what follows acts only while the listener still serves
    // the use this accept was posted for.
    ContextLife::Drop(pListenCtxt);
    TvLog("NetIoThreadProcess GQCS ACCEPT_POSTED Failed(SockCtxt:" TV_PTR
          ", SOCKET:%d, OPERATOR:%d, ERROR:%d)",
          reinterpret_cast<uintptr_t>(pListenCtxt), c.nSocket, c.nOperator,
          static_cast<int>(c.dwError));
    if (pNetIoBuf->hAcceptSocket != INVALID_SOCKET) {
        closesocket(pNetIoBuf->hAcceptSocket);
        pNetIoBuf->hAcceptSocket = INVALID_SOCKET;
    }
    bool bOpen;
    {
        CtxtLock lock(pListenCtxt);
        bOpen = pListenCtxt->lUseSerial == c.lSerial && pListenCtxt->hSocket != INVALID_SOCKET &&
                pListenCtxt->bUsing == 1;
    }
    if (bOpen) {
        pSelf->PostAcceptEx(pListenCtxt, 1);
    } else {
        pSelf->m_parts.pLife->TryRelease(pListenCtxt, c.lSerial);
    }
    pSelf->m_parts.pBufPool->Free(pNetIoBuf);
}
