// SPDX-License-Identifier: MIT
// TcpListeners: TCP listeners, a listening socket with a fixed number of
// overlapped accepts outstanding. Each completed accept becomes a connection
// (TcpConnections::ServeAccepted) and is replaced by one new accept; accepts
// that could not be posted (no buffer, no descriptor) are posted again with
// the next ones and by the idle check's sweep, so a listener recovers once
// resources free up.
#pragma once

#include "platform/platform.h"
#include "pool/SockCtxt.h"
#include "service/Completion.h"
#include "service/ServiceParts.h"
#include "service/SockAddr.h"

#define LISTEN_BACKLOG 200
// Most accepts one listener keeps posted: each holds a pre-made socket and a
// buffer, so a count far above the backlog only uses up descriptors.
#define MAX_ACCEPT_COUNT 1024

class TcpConnections;

class TcpListeners {
  public:
    TcpListeners(const ServiceParts& parts, TcpConnections* pConnection);
    virtual ~TcpListeners();
    TcpListeners(const TcpListeners&) = delete;
    TcpListeners& operator=(const TcpListeners&) = delete;

    // A listener with nAcceptCount accepts posted (0 makes one whose accepts
    // come only from the deficit; the export refuses 0); null when the open
    // failed.
    SockCtxt* OpenTcpListen(const char* pszAddr, int nPort, DWORD dwSockParam, int nAcceptCount,
                            AddrForm kind = AddrForm::kIpv4);
    int CloseTcpListen(SockCtxt* pSockCtxt);
    // Posts wCount accepts and the ones that could not be posted before.
    void PostAcceptEx(SockCtxt* pSockCtxt, WORD wCount);
    // The idle check's sweep: every listener short of accepts gets them again.
    void TopUpAccepts();

    // The dispatch's handler of an accept's completion.
    static void AcceptCompleted(void* pOwner, const Completion& c);

  private:
    // Sweep visitor of the listener list (pContext: this).
    static void TopUp(void* pContext, SockCtxt* pSockCtxt);
    // A completed accept: the connection is set up and served.
    void OnAccepted(NetIoBuf* pNetIoBuf, SockCtxt* pListenCtxt);

    ServiceParts m_parts;
    TcpConnections* m_pConnection;
};
