// SPDX-License-Identifier: MIT
// TcpConnects: outgoing connections, blocking (IOCP_OpenTcpConn) or not
// (IOCP_OpenTcpConnAsync: ConnectEx on a socket bound to 0.0.0.0:0 or [::]:0, the
// outcome told through the connect-result callback on a worker), and the
// adoption of a socket the host connected itself (IOCP_BindTcpConn). Either
// way the result behaves like an accepted connection (TcpConnections), but no
// connect callback is raised: the host learns the handle from the out value.
//
// An asynchronous connect is an outstanding operation of the context: it
// holds it from its post to the end of its completion's handling, so the
// record stays this connect's through the host's callback whatever else
// happens. A close or the time-out only closes the socket; the aborted
// connect's completion does the rest, so the host is told exactly once.
#pragma once

#include "platform/platform.h"
#include "pool/SockCtxt.h"
#include "service/Completion.h"
#include "service/ServiceParts.h"
#include "service/SockAddr.h"

// How often the idle-check thread looks at connects with a time-out while
// any is in progress: the granularity of those time-outs.
#define CONNECT_CHECK_INTERVAL 100

class TcpConnections;

class TcpConnects {
  public:
    // hCheckWake: the event that ends the idle-check thread's wait, set when
    // the first connect with a time-out starts.
    TcpConnects(const ServiceParts& parts, TcpConnections* pConnection, HANDLE hCheckWake);
    virtual ~TcpConnects();
    TcpConnects(const TcpConnects&) = delete;
    TcpConnects& operator=(const TcpConnects&) = delete;

    SockCtxt* OpenTcpConn(const char* pszAddr, int nPort, DWORD dwSockParam,
                          AddrForm kind = AddrForm::kIpv4);
    int BindTcpConn(SOCKET hSocket, DWORD dwSockParam, SockCtxt** ppSockCtxt);
    // The context is in the connection list with SOCKSTATUS_CONNECTING and
    // its ConnectEx outstanding when this returns 0.
    int OpenTcpConnAsync(const char* pszAddr, int nPort, DWORD dwSockParam, DWORD dwTimeoutMs,
                         SockCtxt** ppSockCtxt, AddrForm kind = AddrForm::kIpv4);
    // Connects with a time-out in progress: while there are any, the
    // idle-check thread looks at them every CONNECT_CHECK_INTERVAL.
    bool TimedConnects() const;

    // The dispatch's handler of a connect's completion: the result callback,
    // then either the first receive (connected) or the release (failed).
    static void ConnectCompleted(void* pOwner, const Completion& c);
    // The Windows Sockets error for a connect that completed with dwError.
    static DWORD ConnectError(DWORD dwError);

  private:
    friend class NetServiceTestAccess;

    // The first steps of an outgoing connection: *pAddr from the address,
    // and a context from the pool holding a new overlapped TCP socket
    // (INVALID_SOCKET when none could be made). Null when the address is
    // refused or no context is free.
    SockCtxt* NewOutgoing(const char* pszAddr, int nPort, AddrForm kind, SockAddrAny* pAddr);
    // A connected socket's context made a connection and put on the port;
    // false (the context abandoned, its socket closed) when it cannot be.
    bool Publish(SockCtxt* pSockCtxt, DWORD dwSockParam);
    void OnConnected(const Completion& c);

    ServiceParts m_parts;
    TcpConnections* m_pConnection;
    HANDLE m_hCheckWake;
    volatile LONG m_lTimedConnects;  // interlocked
};
