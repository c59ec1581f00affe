// SPDX-License-Identifier: MIT
// Outgoing connections that do not block the caller: the socket is bound to
// 0.0.0.0:0, associated with the port and connected with an overlapped
// ConnectEx. The host gets the handle at once and hears of the outcome
// through its connect-result callback on a worker; a connection that
// connected then lives like every other, one that failed is released after
// the callback (and never gets a disconnect callback: it never was a
// connection).
//
// The connect is an outstanding operation of the context: it counts in
// lIoCount from its post to the end of DoConnectPosted, so the record stays
// this connect's through the host's callback whatever else happens. A close
// or the time-out only closes the socket; the aborted connect's completion
// does the rest, so the host is told exactly once.
#include <cstring>

#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "pool/AutoLock.h"
#include "service/NetService.h"
#include "service/SockAddr.h"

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

}  // namespace

DWORD NetService::ConnectError(DWORD dwError) {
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

int NetService::OpenTcpConnAsync(const char* pszAddr, int nPort, DWORD dwSockParam,
                                 DWORD dwTimeoutMs, SockCtxt** ppSockCtxt) {
    *ppSockCtxt = nullptr;
    sockaddr_in addr;
    SockCtxt* pSockCtxt = NewOutgoing(pszAddr, nPort, &addr);
    if (pSockCtxt == nullptr) return TALVORN_OPEN_FAILED;
    // ConnectEx connects only a bound socket: any address, a port of the
    // system's choice, as connect would pick.
    sockaddr_in any;
    std::memset(&any, 0, sizeof(any));
    any.sin_family = AF_INET;
    LPFN_CONNECTEX pfnConnectEx = nullptr;
    bool bOk = pSockCtxt->hSocket != INVALID_SOCKET &&
               bind(pSockCtxt->hSocket, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0;
    if (bOk) pfnConnectEx = FetchConnectEx(pSockCtxt->hSocket);
    bOk = bOk && pfnConnectEx != nullptr;
    if (bOk) {
        SetSockOpts(pSockCtxt);
        const DWORD dwNow = GetTickCount();
        pSockCtxt->bDisconnNotified = 0;
        pSockCtxt->bUsing = 1;
        StoreRelaxed(pSockCtxt->dwLastRecvTick, dwNow);
        pSockCtxt->byStatus = SOCKSTATUS_CONNECTING;
        pSockCtxt->dwSockParam = dwSockParam;
        pSockCtxt->dwConnectStart = dwNow;
        pSockCtxt->dwConnectTimeout = 0;  // set with the post, see below
        pSockCtxt->byConnectEnd = CONNECT_END_NONE;
        bOk = AssociateSock(pSockCtxt) == 0;
    }
    NetIoBuf* pNetIoBuf = bOk ? m_pNetIoBufPool->Alloc() : nullptr;
    if (pNetIoBuf == nullptr) {
        UndoConnSetUp(pSockCtxt);
        return TALVORN_OPEN_FAILED;
    }
    pNetIoBuf->Reset();
    pNetIoBuf->bySockType = SOCKTYPE_TCP;
    pNetIoBuf->nOperator = CONNECT_POSTED;
    pNetIoBuf->pSockCtxt = pSockCtxt;
    // Counted before the post, so that the idle-check thread, woken for the
    // first of them, never sees a timed connect it would not look at.
    if (dwTimeoutMs != 0 && InterlockedIncrement(&m_lTimedConnects) == 1) {
        SetEvent(m_hCheckStopEvent);  // ends the check thread's long wait
    }
    // In the list before the post, as a connection is before its first
    // receive: the completion may come on a worker before this returns.
    m_pConnList->Add(pSockCtxt);
    bool bPosted;
    {
        // Held from the post until it is known to be outstanding, so that a
        // close (a host guessing the handle) or the sweep cannot come in
        // between.
        AutoLock lock(&pSockCtxt->csLock);
        // Only from here on may the sweep time the connect out: a sweep
        // that came between the list's add and this lock must not close the
        // socket of a connect not yet posted.
        pSockCtxt->dwConnectTimeout = dwTimeoutMs;
        pNetIoBuf->lCtxtSerial = pSockCtxt->lUseSerial;
        InterlockedIncrement(&pSockCtxt->lIoCount);
        DWORD dwSent = 0;
        bPosted = pfnConnectEx(pSockCtxt->hSocket, reinterpret_cast<const sockaddr*>(&addr),
                               sizeof(addr), nullptr, 0, &dwSent, &pNetIoBuf->overlapped) ||
                  WSAGetLastError() == WSA_IO_PENDING;
        if (!bPosted) {
            TvLog("OpenTcpConnAsync(" TV_PTR ") ConnectEx Failed, Error:%d",
                  reinterpret_cast<uintptr_t>(pSockCtxt), static_cast<int>(WSAGetLastError()));
            InterlockedDecrement(&pSockCtxt->lIoCount);
            CloseSocketOf(pSockCtxt);
            // Nothing else can hold it: no operation is outstanding, the
            // host has not been given the handle, and a host reference is
            // refused while it connects.
            MarkReleased(pSockCtxt);
        }
    }
    if (!bPosted) {
        m_pNetIoBufPool->Free(pNetIoBuf);
        if (dwTimeoutMs != 0) InterlockedDecrement(&m_lTimedConnects);
        FinishRelease(pSockCtxt, m_pConnList);
        return TALVORN_OPEN_FAILED;
    }
    *ppSockCtxt = pSockCtxt;
    return TALVORN_OK;
}

void NetService::DoConnectPosted(BOOL bOk, DWORD dwError, NetIoBuf* pNetIoBuf,
                                 SockCtxt* pSockCtxt) {
    const LONG lSerial = pNetIoBuf->lCtxtSerial;
    m_pNetIoBufPool->Free(pNetIoBuf);  // a connect carries no data
    DWORD dwResult = 0;
    DWORD dwSockParam;
    bool bTimed;
    {
        AutoLock lock(&pSockCtxt->csLock);
        bTimed = pSockCtxt->dwConnectTimeout != 0;
        // The library's own ending decides over what the system reported
        // for it: an abort's number differs between systems, and a connect
        // that won the race against its close is still closed.
        if (pSockCtxt->byConnectEnd == CONNECT_END_TIMEOUT) {
            dwResult = WSAETIMEDOUT;
        } else if (pSockCtxt->byConnectEnd == CONNECT_END_CLOSED ||
                   pSockCtxt->hSocket == INVALID_SOCKET) {
            dwResult = WSA_OPERATION_ABORTED;
        } else if (!bOk) {
            dwResult = ConnectError(dwError);
        }
        if (dwResult == 0) {
            // Gives the socket its connected state for getpeername, shutdown
            // and the rest on Windows.
            setsockopt(pSockCtxt->hSocket, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
            GetSockAddrs(pSockCtxt);
            pSockCtxt->byStatus = SOCKSTATUS_CONNECTED;
            // Counted under the lock that a close takes: no close of this
            // connection can be counted before its open.
            CountConnectedOut();
            // The idle clock starts with the connection, not with the connect.
            StoreRelaxed(pSockCtxt->dwLastRecvTick, GetTickCount());
        } else {
            CloseSocketOf(pSockCtxt);
            // A connection that never was gets no disconnect callback.
            pSockCtxt->bDisconnNotified = 1;
        }
        dwSockParam = pSockCtxt->dwSockParam;
    }
    if (bTimed) InterlockedDecrement(&m_lTimedConnects);
    if (!bOk && dwResult != WSAETIMEDOUT && dwResult != WSA_OPERATION_ABORTED) {
        TvLog("DoConnectPosted(" TV_PTR ") Failed, Error:%d",
              reinterpret_cast<uintptr_t>(pSockCtxt), static_cast<int>(dwError));
    }
    // The host is called with no lock of the context held, and with the
    // connect still counted: the handle is this connection's for the call.
    RaiseTcpConnectResult(pSockCtxt, dwSockParam, dwResult);
    if (dwResult != 0) {
        bool bRelease;
        {
            AutoLock lock(&pSockCtxt->csLock);
            InterlockedDecrement(&pSockCtxt->lIoCount);
            bRelease =
                pSockCtxt->lUseSerial == lSerial && pSockCtxt->bUsing == 1 && Unheld(pSockCtxt);
            if (bRelease) MarkReleased(pSockCtxt);
        }
        if (bRelease) FinishRelease(pSockCtxt, m_pConnList);
        return;
    }
    // The first receive only after the callback, as for an accepted
    // connection.
    FirstReceiveOrDisconnect(pSockCtxt, lSerial);
    bool bClosed;
    {
        AutoLock lock(&pSockCtxt->csLock);
        InterlockedDecrement(&pSockCtxt->lIoCount);
        bClosed = pSockCtxt->lUseSerial == lSerial && pSockCtxt->hSocket == INVALID_SOCKET;
    }
    // Releases a connection closed meanwhile once nothing else holds it.
    if (bClosed) CloseSockCtxt(pSockCtxt, lSerial);
}
