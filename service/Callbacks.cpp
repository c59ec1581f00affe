// SPDX-License-Identifier: MIT
// Raising the host's callbacks. The function member is read once, so a
// setter running at the same time cannot make us call a null pointer. While
// the service stops, nothing reaches the host. An exception that a callback
// lets escape is caught here, logged as "Exception ", and the completion's
// handling goes on, so the buffer still goes back and the counts stay right.
// (A host must not rely on that: on Windows an exception cannot cross the
// DLL's boundary at all.)
#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "service/NetService.h"
#include "service/ServiceGuard.h"

namespace {

bool Stopping(const NetService* p) {
    return InterlockedCompareExchange(const_cast<volatile LONG*>(&p->m_lStopping), 0, 0) != 0;
}

}  // namespace

void NetService::RaiseTcpConn(const sockaddr_in* pLocal, const sockaddr_in* pRemote,
                              SockCtxt* pSockCtxt, DWORD dwListenParam, DWORD* pdwSockParam) {
    TcpConnCallback pfn = LoadRelaxed(m_pfnTcpConn);
    if (pfn == nullptr || Stopping(this)) return;
    CallbackScope scope;  // a stop from inside the callback is refused
    try {
        pfn(pLocal, pRemote, pSockCtxt, dwListenParam, pdwSockParam, LoadRelaxed(m_dwTcpConnUser));
    } catch (...) {
        TvLog("Exception ");
    }
}

void NetService::RaiseTcpDisCnt(SockCtxt* pSockCtxt, DWORD dwSockParam) {
    TcpDisCntCallback pfn = LoadRelaxed(m_pfnTcpDisCnt);
    if (pfn == nullptr || Stopping(this)) return;
    CallbackScope scope;  // a stop from inside the callback is refused
    try {
        pfn(pSockCtxt, dwSockParam, LoadRelaxed(m_dwTcpDisCntUser));
    } catch (...) {
        TvLog("Exception ");
    }
}

void NetService::RaiseSendComplete(SockCtxt* pSockCtxt, DWORD dwSockParam) {
    SendCompleteCallBack pfn = LoadRelaxed(m_pfnSendComplete);
    if (pfn == nullptr || Stopping(this)) return;
    CallbackScope scope;  // a stop from inside the callback is refused
    try {
        pfn(pSockCtxt, dwSockParam, LoadRelaxed(m_dwSendCompleteUser));
    } catch (...) {
        TvLog("Exception ");
    }
}

void NetService::RaiseRecvData(BYTE bySockType, const BYTE* pData, DWORD dwLen,
                               const sockaddr_in* pPeer, SockCtxt* pSockCtxt, DWORD dwSockParam) {
    RecvDataCallBack pfn = LoadRelaxed(m_pfnRecvData);
    if (pfn == nullptr || Stopping(this)) return;
    CallbackScope scope;  // a stop from inside the callback is refused
    try {
        pfn(bySockType, pData, dwLen, pPeer, pSockCtxt, dwSockParam, LoadRelaxed(m_dwRecvDataUser));
    } catch (...) {
        TvLog("Exception ");
    }
}

void NetService::RaiseTcpConnectResult(SockCtxt* pSockCtxt, DWORD dwSockParam, DWORD dwError) {
    TcpConnectResultCallback pfn = LoadRelaxed(m_pfnTcpConnectResult);
    if (pfn == nullptr || Stopping(this)) return;
    CallbackScope scope;  // a stop from inside the callback is refused
    try {
        pfn(pSockCtxt, dwSockParam, dwError, LoadRelaxed(m_dwTcpConnectResultUser));
    } catch (...) {
        TvLog("Exception ");
    }
}
