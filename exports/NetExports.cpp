// The exported functions of the net service. Each looks at the service
// first, checks the handle where a null one would be dereferenced, and
// forwards to the NetService operation of the same name.
//
// The exports act only on a service whose start succeeded: after a start
// that failed no worker serves the port (after status 4 there is no port),
// so opens are refused with 2 and the other calls with 9, as if no service
// existed; the setters and a second start still see the service object.
#include "include/talvorn.h"
#include "service/NetService.h"

#include <new>

extern "C" {

int TALVORN_CALL IOCP_StartNetService(int nSockCtxtBlock, int nNetIoBufBlock) {
    if (g_pNetService != nullptr) return 8;
    NetService* pService = new (std::nothrow) NetService();
    if (pService == nullptr) return 4;
    g_pNetService = pService;
    return pService->StartNetService(nSockCtxtBlock, nNetIoBufBlock);
}

int TALVORN_CALL IOCP_StopNetService(void) {
    NetService* pService = g_pNetService;
    if (pService != nullptr) {
        pService->StopNetService();
        delete pService;
        g_pNetService = nullptr;
    }
    return 0;
}

int TALVORN_CALL IOCP_SetTcpConnCallback(TALVORN_DWORD dwUser, TcpConnCallback pfnCallback) {
    return g_pNetService == nullptr ? 9 : g_pNetService->SetTcpConnCallback(dwUser, pfnCallback);
}

int TALVORN_CALL IOCP_SetTcpDisCntCallback(TALVORN_DWORD dwUser, TcpDisCntCallback pfnCallback) {
    return g_pNetService == nullptr ? 9 : g_pNetService->SetTcpDisCntCallback(dwUser, pfnCallback);
}

int TALVORN_CALL IOCP_SetSendCompleteCallBack(TALVORN_DWORD dwUser,
                                              SendCompleteCallBack pfnCallback) {
    return g_pNetService == nullptr ? 9
                                    : g_pNetService->SetSendCompleteCallBack(dwUser, pfnCallback);
}

int TALVORN_CALL IOCP_SetRecvDataCallBack(TALVORN_DWORD dwUser, RecvDataCallBack pfnCallback) {
    return g_pNetService == nullptr ? 9 : g_pNetService->SetRecvDataCallBack(dwUser, pfnCallback);
}

int TALVORN_CALL IOCP_OpenTcpListen(const char* pszAddr, int nPort, int nAcceptCount,
                                    TALVORN_DWORD dwSockParam, SockCtxt** ppSockCtxt) {
    NetService* pService = StartedService();
    if (pService == nullptr) return 2;
    SockCtxt* pSockCtxt = pService->OpenTcpListen(pszAddr, nPort, dwSockParam, nAcceptCount);
    if (ppSockCtxt != nullptr) *ppSockCtxt = pSockCtxt;
    return pSockCtxt != nullptr ? 0 : 2;
}

int TALVORN_CALL IOCP_CloseTcpListen(SockCtxt* pSockCtxt) {
    NetService* pService = StartedService();
    if (pService == nullptr) return 9;
    if (pSockCtxt == nullptr) return 3;
    return pService->CloseTcpListen(pSockCtxt);
}

int TALVORN_CALL IOCP_OpenTcpConn(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                                  SockCtxt** ppSockCtxt) {
    NetService* pService = StartedService();
    if (pService == nullptr) return 2;
    SockCtxt* pSockCtxt = pService->OpenTcpConn(pszAddr, nPort, dwSockParam);
    if (ppSockCtxt != nullptr) *ppSockCtxt = pSockCtxt;
    return pSockCtxt != nullptr ? 0 : 2;
}

int TALVORN_CALL IOCP_BindTcpConn(TALVORN_SOCKET hSocket, TALVORN_DWORD dwSockParam,
                                  SockCtxt** ppSockCtxt) {
    NetService* pService = StartedService();
    if (pService == nullptr) return 9;
    SockCtxt* pSockCtxt = nullptr;
    const int nResult =
        pService->BindTcpConn(static_cast<SOCKET>(hSocket), dwSockParam, &pSockCtxt);
    if (nResult == 0 && ppSockCtxt != nullptr) *ppSockCtxt = pSockCtxt;
    return nResult;
}

int TALVORN_CALL IOCP_CloseTcpConn(SockCtxt* pSockCtxt) {
    NetService* pService = StartedService();
    if (pService == nullptr) return 9;
    if (pSockCtxt == nullptr || pSockCtxt->bySockType != SOCKTYPE_TCP) return 3;
    return pService->CloseTcpConn(pSockCtxt);
}

int TALVORN_CALL IOCP_GetConnIOCount(SockCtxt* pSockCtxt, int32_t* pnIoCount) {
    NetService* pService = StartedService();
    if (pService == nullptr) return 9;
    if (pSockCtxt == nullptr || pnIoCount == nullptr) return 3;
    return pService->GetConnIOCount(pSockCtxt, pnIoCount);
}

int TALVORN_CALL IOCP_GetConnSendBytes(SockCtxt* pSockCtxt, TALVORN_DWORD* pdwBytes) {
    NetService* pService = StartedService();
    if (pService == nullptr) return 9;
    if (pSockCtxt == nullptr || pdwBytes == nullptr) return 3;
    return pService->GetConnSendBytes(pSockCtxt, pdwBytes);
}

int TALVORN_CALL IOCP_AddConnReg(SockCtxt* pSockCtxt) {
    NetService* pService = StartedService();
    if (pService == nullptr) return 9;
    if (pSockCtxt == nullptr) return 1;
    return pService->AddConnReg(pSockCtxt);
}

int TALVORN_CALL IOCP_DelConnReg(SockCtxt* pSockCtxt) {
    NetService* pService = StartedService();
    if (pService == nullptr) return 9;
    if (pSockCtxt == nullptr) return 1;
    return pService->DelConnReg(pSockCtxt);
}

int TALVORN_CALL IOCP_SendTcpData(SockCtxt* pSockCtxt, WSABUF* pFirst, WSABUF* pSecond) {
    NetService* pService = StartedService();
    if (pService == nullptr || pSockCtxt == nullptr) return 9;
    return pService->SendTcpData(pSockCtxt, pFirst, pSecond);
}

int TALVORN_CALL IOCP_OpenUdpListen(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                                    SockCtxt** ppSockCtxt) {
    NetService* pService = StartedService();
    if (pService == nullptr) return 2;
    SockCtxt* pSockCtxt = pService->OpenUdpListen(pszAddr, nPort, dwSockParam);
    if (ppSockCtxt != nullptr) *ppSockCtxt = pSockCtxt;
    return pSockCtxt != nullptr ? 0 : 2;
}

int TALVORN_CALL IOCP_CloseUdpListen(SockCtxt* pSockCtxt) {
    NetService* pService = StartedService();
    if (pService == nullptr) return 9;
    if (pSockCtxt == nullptr) return 3;
    return pService->CloseUdpListen(pSockCtxt);
}

int TALVORN_CALL IOCP_SendUdpData(SockCtxt* pSockCtxt, const struct sockaddr_in* pToAddr,
                                  const char* pData, TALVORN_DWORD nDataLen) {
    NetService* pService = StartedService();
    if (pService == nullptr || pSockCtxt == nullptr) return 9;
    return pService->SendUdpData(pSockCtxt, pToAddr, pData, nDataLen);
}

int TALVORN_CALL IOCP_SendUdpDataEx(SockCtxt* pSockCtxt, const struct sockaddr_in* pToAddr,
                                    NetSendBuf* pNetSendBuf, TALVORN_DWORD nDataLen) {
    NetService* pService = StartedService();
    if (pService == nullptr || pSockCtxt == nullptr) return 9;
    return pService->SendUdpDataEx(pSockCtxt, pToAddr, pNetSendBuf, nDataLen);
}

int TALVORN_CALL IOCP_GetNetSendBuf(NetSendBuf* pNetSendBuf) {
    // Without a service nothing is lent, and the descriptor is not presented
    // as filled: 9, as every other call reports a missing service.
    NetService* pService = StartedService();
    if (pService == nullptr) return 9;
    return pService->GetNetSendBuf(pNetSendBuf);
}

int TALVORN_CALL IOCP_FreeNetSendBuf(NetSendBuf* pNetSendBuf) {
    NetService* pService = StartedService();
    if (pService != nullptr) pService->FreeNetSendBuf(pNetSendBuf);
    return 0;
}

}  // extern "C"
