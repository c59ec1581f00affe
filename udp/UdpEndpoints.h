// SPDX-License-Identifier: MIT
// UdpEndpoints: UDP endpoints, a bound socket that keeps UDP_RECV_COUNT
// receives posted (each completed receive is replaced by one new receive),
// and their datagram sends: copied into a pool buffer, or built by the host
// in place in a buffer it borrowed from the pool. One overlapped WSASendTo
// each; the completion gives the buffer back and raises the send-complete
// callback. Posts enter the endpoint's gate (udp/UdpGate.h) instead of its
// lock, so the workers of a busy endpoint do not queue on one lock across
// their system calls.
#pragma once

#include "include/talvorn.h"
#include "platform/platform.h"
#include "pool/NetIoBuf.h"
#include "pool/SockCtxt.h"
#include "service/Completion.h"
#include "service/ServiceParts.h"
#include "service/SockAddr.h"

#define UDP_RECV_COUNT 8

class UdpEndpoints {
  public:
    explicit UdpEndpoints(const ServiceParts& parts);
    virtual ~UdpEndpoints();
    UdpEndpoints(const UdpEndpoints&) = delete;
    UdpEndpoints& operator=(const UdpEndpoints&) = delete;

    // An endpoint with its receives posted; null when the open failed.
    SockCtxt* OpenUdpListen(const char* pszAddr, int nPort, DWORD dwSockParam,
                            AddrForm kind = AddrForm::kIpv4);
    int CloseUdpListen(SockCtxt* pSockCtxt);
    // Posts wCountToPost receives; with lSerial given, only while the
    // endpoint still serves that use. 0, or 1 when it could not enter.
    int PostUdpRecv(SockCtxt* pSockCtxt, WORD wCountToPost, LONG lSerial = kAnyUse);
    static const LONG kAnyUse = -1;

    // The destination is a name of either family (null: none given); one of
    // the other family is fitted to the endpoint's (FitSockName).
    int SendUdpData(SockCtxt* pSockCtxt, const SockAddrAny* pToAddr, const char* pData,
                    DWORD nDataLen);
    int SendUdpDataEx(SockCtxt* pSockCtxt, const SockAddrAny* pToAddr, NetSendBuf* pNetSendBuf,
                      DWORD nDataLen);
    int GetNetSendBuf(NetSendBuf* pNetSendBuf);
    int FreeNetSendBuf(NetSendBuf* pNetSendBuf);

    // The dispatch's handlers: a datagram receive's and a datagram send's
    // completion.
    static void RecvCompleted(void* pOwner, const Completion& c);
    static void SendCompleted(void* pOwner, const Completion& c);

  private:
    // Posts a prepared buffer on the endpoint, inside its gate (the caller's).
    // On a refusal the buffer goes back to the pool and the error is the
    // result.
    int PostSendTo(SockCtxt* pSockCtxt, NetIoBuf* pNetIoBuf, const SockAddrAny* pToAddr,
                   DWORD nDataLen);
    // A failed receive or send.
    void Failed(const Completion& c);

    ServiceParts m_parts;
};
