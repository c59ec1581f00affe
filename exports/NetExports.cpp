// SPDX-License-Identifier: MIT
// The exported functions of the net service. Each holds a ServiceGuard for
// its run (so a stop on another thread cannot free the service under it),
// validates the handle against the service's pool before anything reads
// through it, and forwards to the part of the service that serves it.
//
// The exports act only on a service whose start succeeded: after a start
// that failed no worker serves the port (after status 4 there is no port),
// so opens are refused with 2 and the other calls with 9, as if no service
// existed; the setters and a second start still see the service object.
//
// Each runs in a NetErrorScope (ReportNetError): a call that fails leaves
// the cause of its failure as its thread's last error (IOCP_GetLastNetError).
#include "include/talvorn.h"
#include "exports/ExportCall.h"
#include "service/CallbackScope.h"
#include "service/NetError.h"
#include "service/NetService.h"
#include "service/ServiceGuard.h"

#include <new>

extern "C" {

int TALVORN_CALL IOCP_StartNetService(int nSockCtxtBlock, int nNetIoBufBlock) {
    return ReportNetError([&] {
        // A callback runs only while a service exists, the one that raised
        // it, and a stop may be waiting for this very thread under the
        // lifecycle lock: answered at once, without the lock.
        if (InHostCallback()) {
            NetError::Record(WSAEINPROGRESS);
            return TALVORN_SERVICE_EXISTS;
        }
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
    });
}

int TALVORN_CALL IOCP_StopNetService(void) {
    return ReportNetError([&] {
        // From a callback the stop would wait for the worker it runs on, or
        // for the export the callback was raised from: refused, nothing is
        // stopped.
        if (InHostCallback()) {
            NetError::Record(WSAEINPROGRESS);
            return TALVORN_BAD_HANDLE;
        }
        LockServiceLifecycle();
        // No callback from here on, also while the calls still inside the
        // service are waited for. (Under the lifecycle lock no other stop
        // can free the service meanwhile.)
        NetService* pCurrent = __atomic_load_n(&g_pNetService, __ATOMIC_SEQ_CST);
        if (pCurrent != nullptr) pCurrent->BeginStop();
        NetService* pService = RetireService();
        if (pService != nullptr) {
            pService->StopNetService();
            delete pService;
        }
        UnlockServiceLifecycle();
        return TALVORN_OK;
    });
}

int TALVORN_CALL IOCP_SetTcpConnCallback(TALVORN_DWORD dwUser, TcpConnCallback pfnCallback) {
    return ReportNetError([&] {
        return WithServiceObject([&](HostCallbacks& cb) { cb.SetTcpConn(dwUser, pfnCallback); });
    });
}

int TALVORN_CALL IOCP_SetTcpDisCntCallback(TALVORN_DWORD dwUser, TcpDisCntCallback pfnCallback) {
    return ReportNetError([&] {
        return WithServiceObject([&](HostCallbacks& cb) { cb.SetTcpDisCnt(dwUser, pfnCallback); });
    });
}

int TALVORN_CALL IOCP_SetSendCompleteCallBack(TALVORN_DWORD dwUser,
                                              SendCompleteCallBack pfnCallback) {
    return ReportNetError([&] {
        return WithServiceObject(
            [&](HostCallbacks& cb) { cb.SetSendComplete(dwUser, pfnCallback); });
    });
}

int TALVORN_CALL IOCP_SetRecvDataCallBack(TALVORN_DWORD dwUser, RecvDataCallBack pfnCallback) {
    return ReportNetError([&] {
        return WithServiceObject([&](HostCallbacks& cb) { cb.SetRecvData(dwUser, pfnCallback); });
    });
}

int TALVORN_CALL IOCP_SetTcpConnectResultCallback(TALVORN_DWORD dwUser,
                                                  TcpConnectResultCallback pfnCallback) {
    return ReportNetError([&] {
        return WithServiceObject(
            [&](HostCallbacks& cb) { cb.SetTcpConnectResult(dwUser, pfnCallback); });
    });
}

int TALVORN_CALL IOCP_OpenTcpListen(const char* pszAddr, int nPort, int nAcceptCount,
                                    TALVORN_DWORD dwSockParam, SockCtxt** ppSockCtxt) {
    return OpenListenerCall(pszAddr, nPort, nAcceptCount, dwSockParam, ppSockCtxt, AddrForm::kIpv4);
}

int TALVORN_CALL IOCP_CloseTcpListen(SockCtxt* pSockCtxt) {
    return ReportNetError([&] {
        return WithHandle(
            pSockCtxt, TALVORN_NO_SERVICE, TALVORN_BAD_HANDLE,
            [&](NetService* pService) { return pService->Listeners().CloseTcpListen(pSockCtxt); });
    });
}

int TALVORN_CALL IOCP_OpenTcpConn(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                                  SockCtxt** ppSockCtxt) {
    return OpenConnCall(pszAddr, nPort, dwSockParam, ppSockCtxt, AddrForm::kIpv4);
}

int TALVORN_CALL IOCP_OpenTcpConnAsync(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                                       TALVORN_DWORD dwTimeoutMs, SockCtxt** ppSockCtxt) {
    return OpenConnAsyncCall(pszAddr, nPort, dwSockParam, dwTimeoutMs, ppSockCtxt, AddrForm::kIpv4);
}

int TALVORN_CALL IOCP_BindTcpConn(TALVORN_SOCKET hSocket, TALVORN_DWORD dwSockParam,
                                  SockCtxt** ppSockCtxt) {
    return ReportNetError([&] {
        return WithService(TALVORN_NO_SERVICE, [&](NetService* pService) {
            SockCtxt* pSockCtxt = nullptr;
            const int nResult = pService->Outgoing().BindTcpConn(static_cast<SOCKET>(hSocket),
                                                                 dwSockParam, &pSockCtxt);
            if (nResult == TALVORN_OK && ppSockCtxt != nullptr) *ppSockCtxt = pSockCtxt;
            return nResult;
        });
    });
}

int TALVORN_CALL IOCP_CloseTcpConn(SockCtxt* pSockCtxt) {
    return ReportNetError([&] {
        return WithHandle(
            pSockCtxt, TALVORN_NO_SERVICE, TALVORN_BAD_HANDLE,
            [&](NetService* pService) { return pService->Closing().CloseTcpConn(pSockCtxt); });
    });
}

int TALVORN_CALL IOCP_GetConnIOCount(SockCtxt* pSockCtxt, int32_t* pnIoCount) {
    return ReportNetError([&] {
        return WithHandle(pSockCtxt, TALVORN_NO_SERVICE, TALVORN_BAD_HANDLE,
                          [&](NetService* pService) {
                              if (pnIoCount == nullptr) return NullOut();
                              return pService->Connections().GetConnIOCount(pSockCtxt, pnIoCount);
                          });
    });
}

int TALVORN_CALL IOCP_GetConnSendBytes(SockCtxt* pSockCtxt, TALVORN_DWORD* pdwBytes) {
    return ReportNetError([&] {
        return WithHandle(pSockCtxt, TALVORN_NO_SERVICE, TALVORN_BAD_HANDLE,
                          [&](NetService* pService) {
                              if (pdwBytes == nullptr) return NullOut();
                              return pService->Connections().GetConnSendBytes(pSockCtxt, pdwBytes);
                          });
    });
}

int TALVORN_CALL IOCP_SetIdleTimeout(TALVORN_DWORD dwConnKinds, TALVORN_DWORD dwTimeoutMs) {
    return ReportNetError([&] {
        return WithService(TALVORN_NO_SERVICE, [&](NetService* pService) {
            return pService->Closing().SetIdleTimeout(dwConnKinds, dwTimeoutMs);
        });
    });
}

int TALVORN_CALL IOCP_GetLocalAddr(SockCtxt* pSockCtxt, struct sockaddr_in* pLocalAddr) {
    return ReportNetError([&] {
        return WithHandle(pSockCtxt, TALVORN_NO_SERVICE, TALVORN_BAD_HANDLE,
                          [&](NetService* pService) {
                              if (pLocalAddr == nullptr) return NullOut();
                              return pService->GetLocalAddr(pSockCtxt, pLocalAddr);
                          });
    });
}

int TALVORN_CALL IOCP_GetNetCounters(TalvornCounters* pCounters) {
    return ReportNetError([&] {
        // A record smaller than the first version, or none, is the host's
        // mistake whatever the service's state: refused before anything else.
        if (pCounters == nullptr) return NullOut();
        if (pCounters->cbSize < TALVORN_COUNTERS_SIZE_V1) {
            NetError::Record(WSAEINVAL);
            return TALVORN_BAD_HANDLE;
        }
        return WithService(TALVORN_NO_SERVICE, [&](NetService* pService) {
            pService->GetNetCounters(pCounters);
            return TALVORN_OK;
        });
    });
}

int TALVORN_CALL IOCP_AddConnReg(SockCtxt* pSockCtxt) {
    return ReportNetError([&] {
        return WithHandle(
            pSockCtxt, TALVORN_NO_SERVICE, TALVORN_NULL_HANDLE,
            [&](NetService* pService) { return pService->Connections().AddConnReg(pSockCtxt); });
    });
}

int TALVORN_CALL IOCP_DelConnReg(SockCtxt* pSockCtxt) {
    return ReportNetError([&] {
        return WithHandle(
            pSockCtxt, TALVORN_NO_SERVICE, TALVORN_NULL_HANDLE,
            [&](NetService* pService) { return pService->Connections().DelConnReg(pSockCtxt); });
    });
}

int TALVORN_CALL IOCP_SendTcpData(SockCtxt* pSockCtxt, WSABUF* pFirst, WSABUF* pSecond) {
    return ReportNetError([&] {
        if (pSockCtxt == nullptr) return NullSendHandle();
        return WithHandle(
            pSockCtxt, TALVORN_NO_SERVICE, TALVORN_BAD_HANDLE, [&](NetService* pService) {
                return pService->Connections().SendTcpData(pSockCtxt, pFirst, pSecond);
            });
    });
}

int TALVORN_CALL IOCP_PauseTcpRecv(SockCtxt* pSockCtxt) {
    return ReportNetError([&] {
        return WithHandle(
            pSockCtxt, TALVORN_NO_SERVICE, TALVORN_BAD_HANDLE,
            [&](NetService* pService) { return pService->Connections().PauseTcpRecv(pSockCtxt); });
    });
}

int TALVORN_CALL IOCP_ResumeTcpRecv(SockCtxt* pSockCtxt) {
    return ReportNetError([&] {
        return WithHandle(
            pSockCtxt, TALVORN_NO_SERVICE, TALVORN_BAD_HANDLE,
            [&](NetService* pService) { return pService->Connections().ResumeTcpRecv(pSockCtxt); });
    });
}

int TALVORN_CALL IOCP_OpenUdpListen(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                                    SockCtxt** ppSockCtxt) {
    return OpenEndpointCall(pszAddr, nPort, dwSockParam, ppSockCtxt, AddrForm::kIpv4);
}

int TALVORN_CALL IOCP_CloseUdpListen(SockCtxt* pSockCtxt) {
    return ReportNetError([&] {
        return WithHandle(
            pSockCtxt, TALVORN_NO_SERVICE, TALVORN_BAD_HANDLE,
            [&](NetService* pService) { return pService->Endpoints().CloseUdpListen(pSockCtxt); });
    });
}

int TALVORN_CALL IOCP_SendUdpData(SockCtxt* pSockCtxt, const struct sockaddr_in* pToAddr,
                                  const char* pData, TALVORN_DWORD nDataLen) {
    return SendDatagramCall<IPv4Name>(pSockCtxt, pToAddr, pData, nDataLen);
}

int TALVORN_CALL IOCP_SendUdpDataEx(SockCtxt* pSockCtxt, const struct sockaddr_in* pToAddr,
                                    NetSendBuf* pNetSendBuf, TALVORN_DWORD nDataLen) {
    return SendLentDatagramCall<IPv4Name>(pSockCtxt, pToAddr, pNetSendBuf, nDataLen);
}

int TALVORN_CALL IOCP_GetNetSendBuf(NetSendBuf* pNetSendBuf) {
    return ReportNetError([&] {
        // Without a service nothing is lent, and the descriptor is not
        // presented as filled: 9, as every other call reports a missing
        // service.
        return WithService(TALVORN_NO_SERVICE, [&](NetService* pService) {
            return pService->Endpoints().GetNetSendBuf(pNetSendBuf);
        });
    });
}

int TALVORN_CALL IOCP_FreeNetSendBuf(NetSendBuf* pNetSendBuf) {
    // Always 0, so it never sets the thread's last error; its scope keeps
    // what it meets from the call it may run inside.
    return ReportNetError([&] {
        WithService(TALVORN_OK, [&](NetService* pService) {
            return pService->Endpoints().FreeNetSendBuf(pNetSendBuf);
        });
        return TALVORN_OK;
    });
}

}  // extern "C"
