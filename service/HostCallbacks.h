// SPDX-License-Identifier: MIT
// HostCallbacks: the host's seven callbacks with their user values, and the
// raising of them. The connect and data callbacks come in two forms, the
// IPv4 one (sockaddr_in) and the one of either family (TalvornAddr); the
// second, while registered, is raised in place of the first. A setter stores the function first and
// the user value second, without a lock: a callback raised meanwhile on another thread may pair the
// new function with the old user value. The raising threads read each once, so a setter running at
// the same time cannot make them call a null pointer. From the first step of a stop on, nothing
// reaches the host.
//
// An exception a callback lets escape is caught, logged as "Exception ", and
// the library's handling goes on (a host must not rely on it: on Windows an
// exception cannot cross the DLL's boundary at all). The unwind of a thread
// that the callback ended (pthread_exit) is logged and let through: its
// callers give back what they hold on the way (see ThreadEnd.h).
#pragma once

#include "include/talvorn.h"
#include "platform/platform.h"
#include "pool/SockAddrAny.h"

class HostCallbacks {
  public:
    HostCallbacks();
    virtual ~HostCallbacks();
    HostCallbacks(const HostCallbacks&) = delete;
    HostCallbacks& operator=(const HostCallbacks&) = delete;

    void SetTcpConn(DWORD dwUser, TcpConnCallback pfn);
    void SetTcpDisCnt(DWORD dwUser, TcpDisCntCallback pfn);
    void SetSendComplete(DWORD dwUser, SendCompleteCallBack pfn);
    void SetRecvData(DWORD dwUser, RecvDataCallBack pfn);
    void SetTcpConn6(DWORD dwUser, TcpConnCallback6 pfn);
    void SetRecvData6(DWORD dwUser, RecvDataCallBack6 pfn);
    void SetTcpConnectResult(DWORD dwUser, TcpConnectResultCallback pfn);

    // From now on no callback reaches the host (the first step of a stop),
    // until the next start.
    void BeginStop() { InterlockedExchange(&m_lStopping, 1); }
    void EndStop() { InterlockedExchange(&m_lStopping, 0); }
    bool Stopping() const;

    // Each raises its callback, if one is registered and no stop has begun,
    // with no lock of the library held.
    void RaiseTcpConn(const SockAddrAny* pLocal, const SockAddrAny* pRemote, SockCtxt* pSockCtxt,
                      DWORD dwListenParam, DWORD* pdwSockParam);
    void RaiseTcpDisCnt(SockCtxt* pSockCtxt, DWORD dwSockParam);
    void RaiseSendComplete(SockCtxt* pSockCtxt, DWORD dwSockParam);
    void RaiseRecvData(BYTE bySockType, const BYTE* pData, DWORD dwLen, const SockAddrAny* pPeer,
                       SockCtxt* pSockCtxt, DWORD dwSockParam);
    void RaiseTcpConnectResult(SockCtxt* pSockCtxt, DWORD dwSockParam, DWORD dwError);

  private:
    friend class NetServiceTestAccess;

    TcpConnCallback m_pfnTcpConn;
    DWORD m_dwTcpConnUser;
    TcpDisCntCallback m_pfnTcpDisCnt;
    DWORD m_dwTcpDisCntUser;
    SendCompleteCallBack m_pfnSendComplete;
    DWORD m_dwSendCompleteUser;
    RecvDataCallBack m_pfnRecvData;
    DWORD m_dwRecvDataUser;
    TcpConnectResultCallback m_pfnTcpConnectResult;
    DWORD m_dwTcpConnectResultUser;
    TcpConnCallback6 m_pfnTcpConn6;
    DWORD m_dwTcpConn6User;
    RecvDataCallBack6 m_pfnRecvData6;
    DWORD m_dwRecvData6User;
    volatile LONG m_lStopping;  // written interlocked, read with acquire loads
};
