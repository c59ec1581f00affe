// SPDX-License-Identifier: MIT
#include "tcp/TcpConnects.h"

#include "include/talvorn.h"

#include <cstring>

#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "pool/CtxtLock.h"
#include "pool/NetIoBufPool.h"
#include "pool/SockCtxtList.h"
#include "pool/SockCtxtPool.h"
#include "service/ContextLife.h"
#include "service/HostCallbacks.h"
#include "service/NetCounters.h"
#include "service/NetError.h"
#include "service/SockAddr.h"
#include "service/ThreadEnd.h"
#include "tcp/TcpClosing.h"
#include "tcp/TcpConnections.h"

// Fetched once per process by the first asynchronous connect and kept for good.
LPFN_CONNECTEX g_lpfnConnectEx = nullptr;

namespace {

LPFN_CONNECTEX FetchConnectEx(SOCKET hSocket) {
    LPFN_CONNECTEX pfn = __atomic_load_n(&g_lpfnConnectEx, __ATOMIC_ACQUIRE);
    if (pfn != nullptr) return pfn;
    GUID guidConnectEx = WSAID_CONNECTEX;
    DWORD dwBytes = 0;
    if (WSAIoctl(hSocket, SIO_GET_EXTENSION_FUNCTION_POINTER, &guidConnectEx, sizeof(guidConnectEx),
                 &pfn, sizeof(pfn), &dwBytes, nullptr, nullptr) == SOCKET_ERROR) {
        return nullptr;
    }
    // Concurrent first connects may both fetch it; both store the same value.
    __atomic_store_n(&g_lpfnConnectEx, pfn, __ATOMIC_RELEASE);
    return pfn;
}

void MarkConnected(SockCtxt* pSockCtxt, DWORD dwSockParam) {
    pSockCtxt->bDisconnNotified = 0;
    pSockCtxt->bUsing = 1;
    StoreRelaxed(pSockCtxt->dwLastRecvTick, GetTickCount());
    pSockCtxt->byStatus = SOCKSTATUS_CONNECTED;
    pSockCtxt->dwSockParam = dwSockParam;
}

}  // namespace

TcpConnects::TcpConnects(const ServiceParts& parts, TcpConnections* pConnection, HANDLE hCheckWake)
    : m_parts(parts), m_pConnection(pConnection), m_hCheckWake(hCheckWake), m_lTimedConnects(0) {}

TcpConnects::~TcpConnects() {}

bool TcpConnects::TimedConnects() const { return LoadAcquire(m_lTimedConnects) > 0; }

SockCtxt* TcpConnects::NewOutgoing(const char* pszAddr, int nPort, AddrForm kind,
                                   SockAddrAny* pAddr) {
    // No connect to port 0: there is no such peer.
    if (pszAddr == nullptr || nPort == 0 || !MakeOpenName(kind, pszAddr, nPort, pAddr)) {
        NetError::Record(WSAEINVAL);
        return nullptr;
    }
    SockCtxt* pSockCtxt = m_parts.pLife->Take();
    if (pSockCtxt == nullptr) return nullptr;
    pSockCtxt->Reset();
    pSockCtxt->bySockType = SOCKTYPE_TCP;
    pSockCtxt->byConnKind = CONN_KIND_OUTGOING;
    pSockCtxt->hSocket = MakeSocketFor(pAddr, false, SOCK_STREAM, IPPROTO_TCP);
    pSockCtxt->bySockFamily = static_cast<BYTE>(pAddr->sa.sa_family);
    if (pSockCtxt->hSocket == INVALID_SOCKET) NetError::RecordSocketError();
    return pSockCtxt;
}

bool TcpConnects::Publish(SockCtxt* pSockCtxt, DWORD dwSockParam) {
    TcpConnections::SetSockOpts(pSockCtxt);
    // Only the local address: the peer's stays zero in the data callback of
    // a connection made with IOCP_OpenTcpConn or adopted, as it always was.
    TcpConnections::GetLocalAddr(pSockCtxt);
    MarkConnected(pSockCtxt, dwSockParam);
    if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(pSockCtxt->hSocket), m_parts.hPort,
                               reinterpret_cast<ULONG_PTR>(pSockCtxt), 0) == nullptr) {
        NetError::RecordSystemError();
        m_parts.pLife->Abandon(pSockCtxt);
        return false;
    }
    // In the list before the first receive, so that a receive completing at
    // once, or a refused post, finds it there when the connection closes.
    m_parts.pConnList->Add(pSockCtxt);
    return true;
}

SockCtxt* TcpConnects::OpenTcpConn(const char* pszAddr, int nPort, DWORD dwSockParam,
                                   AddrForm kind) {
    SockAddrAny addr;
    SockCtxt* pSockCtxt = NewOutgoing(pszAddr, nPort, kind, &addr);
    if (pSockCtxt == nullptr) return nullptr;
    // A blocking connect: the caller waits until it is established or failed.
    if (pSockCtxt->hSocket == INVALID_SOCKET ||
        connect(pSockCtxt->hSocket, &addr.sa, SockNameLen(addr)) != 0) {
        NetError::RecordSocketError();  // refused, unreachable, timed out, ...
        m_parts.pLife->Abandon(pSockCtxt);
        return nullptr;
    }
    if (!Publish(pSockCtxt, dwSockParam)) return nullptr;
    // Counted before the first receive, whose refusal counts a close.
    m_parts.pCounters->Add(NetCounters::kConnectedOut, 1);
    if (m_pConnection->PostTcpRecv(pSockCtxt) != 0) return nullptr;  // closed and released by it
    return pSockCtxt;
}

int TcpConnects::BindTcpConn(SOCKET hSocket, DWORD dwSockParam, SockCtxt** ppSockCtxt) {
    // Only a connected TCP socket can become a connection: a datagram socket,
    // a listening or unconnected one (or no socket at all) is refused and
    // closed, as every socket that cannot be set up.
    int nType = 0;
    int nLen = sizeof(nType);
    SockAddrAny peer;
    int nPeerLen = sizeof(peer);
    bool bUsable =
        getsockopt(hSocket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&nType), &nLen) == 0;
    if (!bUsable) {
        NetError::RecordSocketError();  // not a socket
    } else if (nType != SOCK_STREAM) {
        NetError::Record(WSAEPROTOTYPE);
        bUsable = false;
    } else if (getpeername(hSocket, &peer.sa, &nPeerLen) != 0) {
        NetError::RecordSocketError();  // not connected
        bUsable = false;
    }
    if (!bUsable) {
        if (hSocket != INVALID_SOCKET) closesocket(hSocket);
        return TALVORN_NULL_HANDLE;
    }
    // A socket the library holds already (adopted twice, or a listener's or
    // endpoint's) is refused and left open: closing it, or serving it twice,
    // would break the context that has it.
    if (m_parts.pConnList->HoldsSocket(hSocket) || m_parts.pListenList->HoldsSocket(hSocket)) {
        NetError::Record(WSAEINVAL);
        return TALVORN_NULL_HANDLE;
    }
    SockCtxt* pSockCtxt = m_parts.pLife->Take();
    if (pSockCtxt == nullptr) return TALVORN_NO_RECORD;  // the socket is still the host's
    pSockCtxt->Reset();
    pSockCtxt->bySockType = SOCKTYPE_TCP;
    pSockCtxt->byConnKind = CONN_KIND_ADOPTED;
    pSockCtxt->hSocket = hSocket;
    pSockCtxt->bySockFamily = static_cast<BYTE>(peer.sa.sa_family);
    if (!Publish(pSockCtxt, dwSockParam)) return TALVORN_NULL_HANDLE;  // closes the host's socket
    m_parts.pCounters->Add(NetCounters::kAdopted, 1);
    if (m_pConnection->PostTcpRecv(pSockCtxt) != 0) return TALVORN_NULL_HANDLE;
    *ppSockCtxt = pSockCtxt;
    return TALVORN_OK;
}

DWORD TcpConnects::ConnectError(DWORD dwError) {
    // A failed completion carries the system's error number (what
    // GetQueuedCompletionStatus leaves); the host is given the Windows
    // Sockets number a failed connect has.
    switch (dwError) {
        case ERROR_CONNECTION_REFUSED:
            return WSAECONNREFUSED;
        case ERROR_SEM_TIMEOUT:
            return WSAETIMEDOUT;
        case ERROR_NETWORK_UNREACHABLE:
            return WSAENETUNREACH;
        case ERROR_HOST_UNREACHABLE:
            return WSAEHOSTUNREACH;
        case ERROR_CONNECTION_ABORTED:
            return WSAECONNABORTED;
        case ERROR_NETNAME_DELETED:
            return WSAECONNRESET;
        case ERROR_OPERATION_ABORTED:
            return WSA_OPERATION_ABORTED;
        case 0:
            return WSAECONNREFUSED;  // a failure without a number: no connection was had
        default:
            return dwError;  // a Windows Sockets number already, or logged by the caller
    }
}

int TcpConnects::OpenTcpConnAsync(const char* pszAddr, int nPort, DWORD dwSockParam,
                                  DWORD dwTimeoutMs, SockCtxt** ppSockCtxt, AddrForm kind) {
    *ppSockCtxt = nullptr;
    SockAddrAny addr;
    SockCtxt* pSockCtxt = NewOutgoing(pszAddr, nPort, kind, &addr);
    if (pSockCtxt == nullptr) return TALVORN_OPEN_FAILED;
    // ConnectEx connects only a bound socket: any address of the peer's
    // family, a port of the system's choice, as connect would pick.
    SockAddrAny any;
    std::memset(&any, 0, sizeof(any));
    any.sa.sa_family = addr.sa.sa_family;
    LPFN_CONNECTEX pfnConnectEx = nullptr;
    bool bOk = pSockCtxt->hSocket != INVALID_SOCKET &&
               bind(pSockCtxt->hSocket, &any.sa, SockNameLen(any)) == 0;
    if (bOk) pfnConnectEx = FetchConnectEx(pSockCtxt->hSocket);
    bOk = bOk && pfnConnectEx != nullptr;
    if (!bOk) NetError::RecordSocketError();
    if (bOk) {
        TcpConnections::SetSockOpts(pSockCtxt);
        const DWORD dwNow = GetTickCount();
        pSockCtxt->bDisconnNotified = 0;
        pSockCtxt->bUsing = 1;
        StoreRelaxed(pSockCtxt->dwLastRecvTick, dwNow);
        pSockCtxt->byStatus = SOCKSTATUS_CONNECTING;
        pSockCtxt->dwSockParam = dwSockParam;
        pSockCtxt->dwConnectStart = dwNow;
        pSockCtxt->dwConnectTimeout = 0;  // set with the post, see below
        pSockCtxt->byConnectEnd = CONNECT_END_NONE;
        bOk = CreateIoCompletionPort(reinterpret_cast<HANDLE>(pSockCtxt->hSocket), m_parts.hPort,
                                     reinterpret_cast<ULONG_PTR>(pSockCtxt), 0) != nullptr;
        if (!bOk) NetError::RecordSystemError();
    }
    NetIoBuf* pNetIoBuf = bOk ? m_parts.pBufPool->Alloc() : nullptr;
    if (bOk && pNetIoBuf == nullptr) NetError::Record(WSAENOBUFS);
    if (pNetIoBuf == nullptr) {
        m_parts.pLife->Abandon(pSockCtxt);
        return TALVORN_OPEN_FAILED;
    }
    pNetIoBuf->Reset();
    pNetIoBuf->bySockType = SOCKTYPE_TCP;
    pNetIoBuf->nOperator = CONNECT_POSTED;
    pNetIoBuf->pSockCtxt = pSockCtxt;
    // Counted before the post, so that the idle-check thread, woken for the
    // first of them, never sees a timed connect it would not look at.
    if (dwTimeoutMs != 0 && InterlockedIncrement(&m_lTimedConnects) == 1) {
        SetEvent(m_hCheckWake);  // ends the check thread's long wait
    }
    // In the list before the post, as a connection is before its first
    // receive: the completion may come on a worker before this returns.
    m_parts.pConnList->Add(pSockCtxt);
    bool bPosted;
    LONG lSerial;
    {
        // Held from the post until it is known to be outstanding, so that a
        // close (a host guessing the handle) or the sweep cannot come in
        // between.
        CtxtLock lock(pSockCtxt);
        // Only from here on may the sweep time the connect out: a sweep
        // that came between the list's add and this lock must not close the
        // socket of a connect not yet posted.
        pSockCtxt->dwConnectTimeout = dwTimeoutMs;
        lSerial = pSockCtxt->lUseSerial;
        pNetIoBuf->lCtxtSerial = lSerial;
        ContextLife::Hold(pSockCtxt);
        DWORD dwSent = 0;
        int nError = 0;
        bPosted = pfnConnectEx(pSockCtxt->hSocket, &addr.sa, SockNameLen(addr), nullptr, 0, &dwSent,
                               &pNetIoBuf->overlapped) ||
                  (nError = WSAGetLastError()) == WSA_IO_PENDING;
        if (!bPosted) {
            NetError::Record(nError);
            TvLog("OpenTcpConnAsync(" TV_PTR ") ConnectEx Failed, Error:%d",
                  reinterpret_cast<uintptr_t>(pSockCtxt), nError);
            ContextLife::Drop(pSockCtxt);
            ContextLife::CloseSocketOf(pSockCtxt);
            // A connection that never was: no callback of any kind (the host
            // has not been given the handle, and a host reference is refused
            // while it connects).
            pSockCtxt->bDisconnNotified = 1;
        }
    }
    if (!bPosted) {
        m_parts.pBufPool->Free(pNetIoBuf);
        if (dwTimeoutMs != 0) InterlockedDecrement(&m_lTimedConnects);
        m_parts.pLife->TryRelease(pSockCtxt, lSerial);
        return TALVORN_OPEN_FAILED;
    }
    *ppSockCtxt = pSockCtxt;
    return TALVORN_OK;
}

void TcpConnects::ConnectCompleted(void* pOwner, const Completion& c) {
    static_cast<TcpConnects*>(pOwner)->OnConnected(c);
}

void TcpConnects::OnConnected(const Completion& c) {
    SockCtxt* pSockCtxt = c.pSockCtxt;
    const LONG lSerial = c.lSerial;
    m_parts.pBufPool->Free(c.pNetIoBuf);  // a connect carries no data
    DWORD dwResult = 0;
    DWORD dwSockParam;
    bool bTimed;
    {
        CtxtLock lock(pSockCtxt);
        bTimed = pSockCtxt->dwConnectTimeout != 0;
        // The library's own ending decides over what the system reported
        // for it: an abort's number differs between systems, and a connect
        // that won the race against its close is still closed.
        if (pSockCtxt->byConnectEnd == CONNECT_END_TIMEOUT) {
            dwResult = WSAETIMEDOUT;
        } else if (pSockCtxt->byConnectEnd == CONNECT_END_CLOSED ||
                   pSockCtxt->hSocket == INVALID_SOCKET) {
            dwResult = WSA_OPERATION_ABORTED;
        } else if (!c.bOk) {
            dwResult = ConnectError(c.dwError);
        }
        if (dwResult == 0) {
            // Gives the socket its connected state for getpeername, shutdown
            // and the rest on Windows.
            setsockopt(pSockCtxt->hSocket, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
            TcpConnections::GetSockAddrs(pSockCtxt);
            pSockCtxt->byStatus = SOCKSTATUS_CONNECTED;
            // Counted under the lock that a close takes: no close of this
            // connection can be counted before its open.
            m_parts.pCounters->Add(NetCounters::kConnectedOut, 1);
            // The idle clock starts with the connection, not with the connect.
            StoreRelaxed(pSockCtxt->dwLastRecvTick, GetTickCount());
        } else {
            ContextLife::CloseSocketOf(pSockCtxt);
            // A connection that never was gets no disconnect callback.
            pSockCtxt->bDisconnNotified = 1;
        }
        dwSockParam = pSockCtxt->dwSockParam;
    }
    if (bTimed) InterlockedDecrement(&m_lTimedConnects);
    if (!c.bOk && dwResult != WSAETIMEDOUT && dwResult != WSA_OPERATION_ABORTED) {
        TvLog("DoConnectPosted(" TV_PTR ") Failed, Error:%d",
              reinterpret_cast<uintptr_t>(pSockCtxt), static_cast<int>(c.dwError));
    }
    // Last, also when the callback ends the thread: a failed connect goes
    // back now; a connection closed meanwhile once nothing else holds it.
    ScopeExit release([&] { m_parts.pLife->DropAndRelease(pSockCtxt, lSerial); });
    // A connection whose callback ended the thread gets no first receive:
    // it is closed, and a worker tells the host of its end.
    ScopeExit ended([&] { m_pConnection->Closing().HandOffEnd(pSockCtxt, lSerial); });
    // The host is called with no lock of the context held, and with the
    // connect still holding it: the handle is this connection's for the call.
    m_parts.pCallbacks->RaiseTcpConnectResult(pSockCtxt, dwSockParam, dwResult);
    // On success the first receive only after the callback, as for an
    // accepted connection.
    if (dwResult == 0) m_pConnection->FirstReceiveOrDisconnect(pSockCtxt, lSerial);
    ended.Dismiss();
}
