// SPDX-License-Identifier: MIT
// The exports of either address family: the opens that read IPv4 or IPv6
// text, the datagram sends to a TalvornAddr, the callbacks that carry one,
// the address queries of a handle, and the text of an address. The opens
// and sends are those of NetExports.cpp, with the address read otherwise:
// every other export serves the handles they give as any other.
#include "exports/ExportCall.h"
#include "include/talvorn.h"
#include "service/NetError.h"
#include "service/NetService.h"
#include "service/SockAddr.h"

namespace {

// A query's answer: the name as the host's record.
int AddrAnswer(int nResult, const SockAddrAny& name, TalvornAddr* pAddr) {
    if (nResult == TALVORN_OK) AddrFromSockName(name, pAddr);
    return nResult;
}

}  // namespace

extern "C" {

int TALVORN_CALL IOCP_SetTcpConnCallback6(TALVORN_DWORD dwUser, TcpConnCallback6 pfnCallback) {
    return ReportNetError([&] {
        return WithServiceObject([&](HostCallbacks& cb) { cb.SetTcpConn6(dwUser, pfnCallback); });
    });
}

int TALVORN_CALL IOCP_SetRecvDataCallBack6(TALVORN_DWORD dwUser, RecvDataCallBack6 pfnCallback) {
    return ReportNetError([&] {
        return WithServiceObject([&](HostCallbacks& cb) { cb.SetRecvData6(dwUser, pfnCallback); });
    });
}

int TALVORN_CALL IOCP_OpenTcpListen6(const char* pszAddr, int nPort, int nAcceptCount,
                                     TALVORN_DWORD dwSockParam, SockCtxt** ppSockCtxt) {
    return OpenListenerCall(pszAddr, nPort, nAcceptCount, dwSockParam, ppSockCtxt,
                            AddrForm::kEitherFamily);
}

int TALVORN_CALL IOCP_OpenTcpConn6(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                                   SockCtxt** ppSockCtxt) {
    return OpenConnCall(pszAddr, nPort, dwSockParam, ppSockCtxt, AddrForm::kEitherFamily);
}

int TALVORN_CALL IOCP_OpenTcpConnAsync6(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                                        TALVORN_DWORD dwTimeoutMs, SockCtxt** ppSockCtxt) {
    return OpenConnAsyncCall(pszAddr, nPort, dwSockParam, dwTimeoutMs, ppSockCtxt,
                             AddrForm::kEitherFamily);
}

int TALVORN_CALL IOCP_OpenUdpListen6(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                                     SockCtxt** ppSockCtxt) {
    return OpenEndpointCall(pszAddr, nPort, dwSockParam, ppSockCtxt, AddrForm::kEitherFamily);
}

int TALVORN_CALL IOCP_SendUdpData6(SockCtxt* pSockCtxt, const TalvornAddr* pToAddr,
                                   const char* pData, TALVORN_DWORD nDataLen) {
    return SendDatagramCall<AddrName>(pSockCtxt, pToAddr, pData, nDataLen);
}

int TALVORN_CALL IOCP_SendUdpDataEx6(SockCtxt* pSockCtxt, const TalvornAddr* pToAddr,
                                     NetSendBuf* pNetSendBuf, TALVORN_DWORD nDataLen) {
    return SendLentDatagramCall<AddrName>(pSockCtxt, pToAddr, pNetSendBuf, nDataLen);
}

int TALVORN_CALL IOCP_GetLocalAddr6(SockCtxt* pSockCtxt, TalvornAddr* pLocalAddr) {
    return ReportNetError([&] {
        return WithHandle(
            pSockCtxt, TALVORN_NO_SERVICE, TALVORN_BAD_HANDLE, [&](NetService* pService) {
                if (pLocalAddr == nullptr) return NullOut();
                SockAddrAny name;
                return AddrAnswer(pService->GetLocalName(pSockCtxt, &name), name, pLocalAddr);
            });
    });
}

int TALVORN_CALL IOCP_GetPeerAddr6(SockCtxt* pSockCtxt, TalvornAddr* pPeerAddr) {
    return ReportNetError([&] {
        return WithHandle(
            pSockCtxt, TALVORN_NO_SERVICE, TALVORN_BAD_HANDLE, [&](NetService* pService) {
                if (pPeerAddr == nullptr) return NullOut();
                SockAddrAny name;
                return AddrAnswer(pService->GetPeerName(pSockCtxt, &name), name, pPeerAddr);
            });
    });
}

int TALVORN_CALL IOCP_ParseAddr(const char* pszText, int nPort, TalvornAddr* pAddr) {
    return ReportNetError([&] {
        if (pAddr == nullptr) return NullOut();
        if (!ParseAddrText(pszText, nPort, pAddr)) {
            NetError::Record(WSAEINVAL);
            return TALVORN_OPEN_FAILED;
        }
        return TALVORN_OK;
    });
}

int TALVORN_CALL IOCP_FormatAddr(const TalvornAddr* pAddr, int bWithPort, char* pszText,
                                 TALVORN_DWORD cbText, TALVORN_DWORD* pcbNeeded) {
    return ReportNetError([&] {
        if (pAddr == nullptr || (pszText == nullptr && cbText != 0)) return NullOut();
        const unsigned cbNeeded = FormatAddrText(*pAddr, bWithPort != 0, pszText, cbText);
        if (cbNeeded == 0) {
            NetError::Record(WSAEAFNOSUPPORT);
            return TALVORN_BAD_HANDLE;
        }
        if (pcbNeeded != nullptr) *pcbNeeded = cbNeeded;
        if (cbText < cbNeeded) {
            if (cbText > 0) pszText[0] = '\0';
            return TALVORN_BUFFER_TOO_SMALL;
        }
        return TALVORN_OK;
    });
}

}  // extern "C"
