// SPDX-License-Identifier: MIT
// The exported functions of the net service. Each holds a ServiceGuard for
// its run (so a stop on another thread cannot free the service under it),
// validates the handle against the service's pool before anything reads
// through it, and forwards to the NetService operation of the same name.
//
// The exports act only on a service whose start succeeded: after a start
// that failed no worker serves the port (after status 4 there is no port),
// so opens are refused with 2 and the other calls with 9, as if no service
// existed; the setters and a second start still see the service object.
#include "include/talvorn.h"
#include "service/NetService.h"
#include "service/ServiceGuard.h"

#include <new>

extern "C" {

int TALVORN_CALL IOCP_StartNetService(int nSockCtxtBlock, int nNetIoBufBlock) {
    // A callback runs only while a service exists, the one that raised it,
    // and a stop may be waiting for this very thread under the lifecycle
    // lock: answered at once, without the lock.
    if (InHostCallback()) return TALVORN_SERVICE_EXISTS;
    LockServiceLifecycle();
    int nResult = TALVORN_SERVICE_EXISTS;
    if (__atomic_load_n(&g_pNetService, __ATOMIC_SEQ_CST) == nullptr) {
        NetService* pService = new (std::nothrow) NetService();
        if (pService == nullptr) {
            nResult = TALVORN_NO_PORT;
        } else {
            // Published whether or not the start succeeds: a failed start
            // leaves the service object, which only a stop removes.
            nResult = pService->StartNetService(nSockCtxtBlock, nNetIoBufBlock);
            PublishService(pService);
        }
    }
    UnlockServiceLifecycle();
    return nResult;
}

int TALVORN_CALL IOCP_StopNetService(void) {
    // From a callback the stop would wait for the worker it runs on, or for
    // the export the callback was raised from: refused, nothing is stopped.
    if (InHostCallback()) return TALVORN_BAD_HANDLE;
    LockServiceLifecycle();
    // No callback from here on, also while the calls still inside the
    // service are waited for. (Under the lifecycle lock no other stop can
    // free the service meanwhile.)
    NetService* pCurrent = __atomic_load_n(&g_pNetService, __ATOMIC_SEQ_CST);
    if (pCurrent != nullptr) pCurrent->BeginStop();
    NetService* pService = RetireService();
    if (pService != nullptr) {
        pService->StopNetService();
        delete pService;
    }
    UnlockServiceLifecycle();
    return TALVORN_OK;
}

int TALVORN_CALL IOCP_SetTcpConnCallback(TALVORN_DWORD dwUser, TcpConnCallback pfnCallback) {
    ServiceGuard guard;
    NetService* pService = guard.Service();
    return pService == nullptr ? TALVORN_NO_SERVICE
                               : pService->SetTcpConnCallback(dwUser, pfnCallback);
}

int TALVORN_CALL IOCP_SetTcpDisCntCallback(TALVORN_DWORD dwUser, TcpDisCntCallback pfnCallback) {
    ServiceGuard guard;
    NetService* pService = guard.Service();
    return pService == nullptr ? TALVORN_NO_SERVICE
                               : pService->SetTcpDisCntCallback(dwUser, pfnCallback);
}

int TALVORN_CALL IOCP_SetSendCompleteCallBack(TALVORN_DWORD dwUser,
                                              SendCompleteCallBack pfnCallback) {
    ServiceGuard guard;
    NetService* pService = guard.Service();
    return pService == nullptr ? TALVORN_NO_SERVICE
                               : pService->SetSendCompleteCallBack(dwUser, pfnCallback);
}

int TALVORN_CALL IOCP_SetRecvDataCallBack(TALVORN_DWORD dwUser, RecvDataCallBack pfnCallback) {
    ServiceGuard guard;
    NetService* pService = guard.Service();
    return pService == nullptr ? TALVORN_NO_SERVICE
                               : pService->SetRecvDataCallBack(dwUser, pfnCallback);
}

int TALVORN_CALL IOCP_SetTcpConnectResultCallback(TALVORN_DWORD dwUser,
                                                  TcpConnectResultCallback pfnCallback) {
    ServiceGuard guard;
    NetService* pService = guard.Service();
    return pService == nullptr ? TALVORN_NO_SERVICE
                               : pService->SetTcpConnectResultCallback(dwUser, pfnCallback);
}

int TALVORN_CALL IOCP_OpenTcpListen(const char* pszAddr, int nPort, int nAcceptCount,
                                    TALVORN_DWORD dwSockParam, SockCtxt** ppSockCtxt) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_OPEN_FAILED;
    // A listener without an accept never accepts; one with tens of
    // thousands holds as many pre-made sockets. Refused before any socket.
    if (nAcceptCount < 1 || nAcceptCount > MAX_ACCEPT_COUNT) return TALVORN_OPEN_FAILED;
    SockCtxt* pSockCtxt = pService->OpenTcpListen(pszAddr, nPort, dwSockParam, nAcceptCount);
    if (ppSockCtxt != nullptr) *ppSockCtxt = pSockCtxt;
    return pSockCtxt != nullptr ? TALVORN_OK : TALVORN_OPEN_FAILED;
}

int TALVORN_CALL IOCP_CloseTcpListen(SockCtxt* pSockCtxt) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_NO_SERVICE;
    if (!pService->IsHandle(pSockCtxt)) return TALVORN_BAD_HANDLE;
    return pService->CloseTcpListen(pSockCtxt);
}

int TALVORN_CALL IOCP_OpenTcpConn(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                                  SockCtxt** ppSockCtxt) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_OPEN_FAILED;
    SockCtxt* pSockCtxt = pService->OpenTcpConn(pszAddr, nPort, dwSockParam);
    if (ppSockCtxt != nullptr) *ppSockCtxt = pSockCtxt;
    return pSockCtxt != nullptr ? TALVORN_OK : TALVORN_OPEN_FAILED;
}

int TALVORN_CALL IOCP_OpenTcpConnAsync(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                                       TALVORN_DWORD dwTimeoutMs, SockCtxt** ppSockCtxt) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_OPEN_FAILED;
    SockCtxt* pSockCtxt = nullptr;
    const int nResult =
        pService->OpenTcpConnAsync(pszAddr, nPort, dwSockParam, dwTimeoutMs, &pSockCtxt);
    if (ppSockCtxt != nullptr) *ppSockCtxt = pSockCtxt;
    return nResult;
}

int TALVORN_CALL IOCP_BindTcpConn(TALVORN_SOCKET hSocket, TALVORN_DWORD dwSockParam,
                                  SockCtxt** ppSockCtxt) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_NO_SERVICE;
    SockCtxt* pSockCtxt = nullptr;
    const int nResult =
        pService->BindTcpConn(static_cast<SOCKET>(hSocket), dwSockParam, &pSockCtxt);
    if (nResult == TALVORN_OK && ppSockCtxt != nullptr) *ppSockCtxt = pSockCtxt;
    return nResult;
}

int TALVORN_CALL IOCP_CloseTcpConn(SockCtxt* pSockCtxt) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_NO_SERVICE;
    if (!pService->IsHandle(pSockCtxt)) return TALVORN_BAD_HANDLE;
    return pService->CloseTcpConn(pSockCtxt);
}

int TALVORN_CALL IOCP_GetConnIOCount(SockCtxt* pSockCtxt, int32_t* pnIoCount) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_NO_SERVICE;
    if (!pService->IsHandle(pSockCtxt) || pnIoCount == nullptr) return TALVORN_BAD_HANDLE;
    return pService->GetConnIOCount(pSockCtxt, pnIoCount);
}

int TALVORN_CALL IOCP_GetConnSendBytes(SockCtxt* pSockCtxt, TALVORN_DWORD* pdwBytes) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_NO_SERVICE;
    if (!pService->IsHandle(pSockCtxt) || pdwBytes == nullptr) return TALVORN_BAD_HANDLE;
    return pService->GetConnSendBytes(pSockCtxt, pdwBytes);
}

int TALVORN_CALL IOCP_GetNetCounters(TalvornCounters* pCounters) {
    // A record smaller than the first version, or none, is the host's
    // mistake whatever the service's state: refused before anything else.
    if (pCounters == nullptr || pCounters->cbSize < TALVORN_COUNTERS_SIZE_V1) {
        return TALVORN_BAD_HANDLE;
    }
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_NO_SERVICE;
    pService->GetNetCounters(pCounters);
    return TALVORN_OK;
}

int TALVORN_CALL IOCP_AddConnReg(SockCtxt* pSockCtxt) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_NO_SERVICE;
    if (!pService->IsHandle(pSockCtxt)) return TALVORN_NULL_HANDLE;
    return pService->AddConnReg(pSockCtxt);
}

int TALVORN_CALL IOCP_DelConnReg(SockCtxt* pSockCtxt) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_NO_SERVICE;
    if (!pService->IsHandle(pSockCtxt)) return TALVORN_NULL_HANDLE;
    return pService->DelConnReg(pSockCtxt);
}

int TALVORN_CALL IOCP_SendTcpData(SockCtxt* pSockCtxt, WSABUF* pFirst, WSABUF* pSecond) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr || pSockCtxt == nullptr) return TALVORN_NO_SERVICE;
    if (!pService->IsHandle(pSockCtxt)) return TALVORN_BAD_HANDLE;
    return pService->SendTcpData(pSockCtxt, pFirst, pSecond);
}

int TALVORN_CALL IOCP_PauseTcpRecv(SockCtxt* pSockCtxt) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_NO_SERVICE;
    if (!pService->IsHandle(pSockCtxt)) return TALVORN_BAD_HANDLE;
    return pService->PauseTcpRecv(pSockCtxt);
}

int TALVORN_CALL IOCP_ResumeTcpRecv(SockCtxt* pSockCtxt) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_NO_SERVICE;
    if (!pService->IsHandle(pSockCtxt)) return TALVORN_BAD_HANDLE;
    return pService->ResumeTcpRecv(pSockCtxt);
}

int TALVORN_CALL IOCP_OpenUdpListen(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                                    SockCtxt** ppSockCtxt) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_OPEN_FAILED;
    SockCtxt* pSockCtxt = pService->OpenUdpListen(pszAddr, nPort, dwSockParam);
    if (ppSockCtxt != nullptr) *ppSockCtxt = pSockCtxt;
    return pSockCtxt != nullptr ? TALVORN_OK : TALVORN_OPEN_FAILED;
}

int TALVORN_CALL IOCP_CloseUdpListen(SockCtxt* pSockCtxt) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_NO_SERVICE;
    if (!pService->IsHandle(pSockCtxt)) return TALVORN_BAD_HANDLE;
    return pService->CloseUdpListen(pSockCtxt);
}

int TALVORN_CALL IOCP_SendUdpData(SockCtxt* pSockCtxt, const struct sockaddr_in* pToAddr,
                                  const char* pData, TALVORN_DWORD nDataLen) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr || pSockCtxt == nullptr) return TALVORN_NO_SERVICE;
    if (!pService->IsHandle(pSockCtxt)) return TALVORN_BAD_HANDLE;
    return pService->SendUdpData(pSockCtxt, pToAddr, pData, nDataLen);
}

int TALVORN_CALL IOCP_SendUdpDataEx(SockCtxt* pSockCtxt, const struct sockaddr_in* pToAddr,
                                    NetSendBuf* pNetSendBuf, TALVORN_DWORD nDataLen) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr || pSockCtxt == nullptr) return TALVORN_NO_SERVICE;
    if (!pService->IsHandle(pSockCtxt)) return TALVORN_BAD_HANDLE;
    return pService->SendUdpDataEx(pSockCtxt, pToAddr, pNetSendBuf, nDataLen);
}

int TALVORN_CALL IOCP_GetNetSendBuf(NetSendBuf* pNetSendBuf) {
    // Without a service nothing is lent, and the descriptor is not presented
    // as filled: 9, as every other call reports a missing service.
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService == nullptr) return TALVORN_NO_SERVICE;
    return pService->GetNetSendBuf(pNetSendBuf);
}

int TALVORN_CALL IOCP_FreeNetSendBuf(NetSendBuf* pNetSendBuf) {
    ServiceGuard guard;
    NetService* pService = guard.Started();
    if (pService != nullptr) pService->FreeNetSendBuf(pNetSendBuf);
    return TALVORN_OK;
}

}  // extern "C"
