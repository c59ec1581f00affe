// SPDX-License-Identifier: MIT
#include "udp/UdpEndpoints.h"

#include <cinttypes>
#include <cstring>

#include "log/LogFile.h"
#include "log/LogLimit.h"
#include "pool/AtomicField.h"
#include "pool/CtxtLock.h"
#include "pool/NetIoBufPool.h"
#include "pool/SockCtxtList.h"
#include "pool/SockCtxtPool.h"
#include "service/ContextLife.h"
#include "service/HostCallbacks.h"
#include "service/NetCounters.h"
#include "service/NetError.h"
#include "service/SockAddr.h"
#include "service/ThreadEnd.h"
#include "udp/UdpGate.h"

UdpEndpoints::UdpEndpoints(const ServiceParts& parts) : m_parts(parts) {}

UdpEndpoints::~UdpEndpoints() {}

SockCtxt* UdpEndpoints::OpenUdpListen(const char* pszAddr, int nPort, DWORD dwSockParam,
                                      AddrForm kind) {
    SockAddrAny addr;
    if (!MakeOpenName(kind, pszAddr, nPort, &addr)) {  // before any socket
        NetError::Record(WSAEINVAL);
        return nullptr;
    }
    SockCtxt* pSockCtxt = m_parts.pLife->Take();
    if (pSockCtxt == nullptr) return nullptr;
    // Not reset: the open sets every member an endpoint relies on.
    pSockCtxt->bySockType = SOCKTYPE_UDP;
    pSockCtxt->hSocket = MakeSocketFor(&addr, pszAddr == nullptr, SOCK_DGRAM, IPPROTO_UDP);
    pSockCtxt->bySockFamily = static_cast<BYTE>(addr.sa.sa_family);
    bool bOk = pSockCtxt->hSocket != INVALID_SOCKET &&
               bind(pSockCtxt->hSocket, &addr.sa, SockNameLen(addr)) == 0;
    if (!bOk) NetError::RecordSocketError();
    if (bOk && CreateIoCompletionPort(reinterpret_cast<HANDLE>(pSockCtxt->hSocket), m_parts.hPort,
                                      reinterpret_cast<ULONG_PTR>(pSockCtxt), 0) == nullptr) {
        NetError::RecordSystemError();
        bOk = false;
    }
    if (bOk) {
        {
            CtxtLock lock(pSockCtxt);
            SockAddrAny local;
            int nLen = sizeof(local);
            std::memset(&local, 0, sizeof(local));
            getsockname(pSockCtxt->hSocket, &local.sa, &nLen);
            UnmapSockName(&local);
            pSockCtxt->localAddr = local;  // with the port a port 0 was given
            pSockCtxt->byStatus = SOCKSTATUS_LISTEN;
            pSockCtxt->bUsing = 1;
            pSockCtxt->dwSockParam = dwSockParam;
            OpenUdpGate(pSockCtxt);
        }
        // Receives may complete on workers before the endpoint joins its list
        // or the host has its handle.
        bOk = PostUdpRecv(pSockCtxt, UDP_RECV_COUNT) == 0;
        if (!bOk) NetError::Record(WSAENOTSOCK);
    }
    if (!bOk) {
        {
            // The receives are posted inside the gate, which a refused post
            // never entered: none is outstanding once it is shut.
            CtxtLock lock(pSockCtxt);
            ShutUdpGate(pSockCtxt);
        }
        m_parts.pLife->Abandon(pSockCtxt);
        return nullptr;
    }
    m_parts.pListenList->Add(pSockCtxt);
    return pSockCtxt;
}

int UdpEndpoints::CloseUdpListen(SockCtxt* pSockCtxt) {
    LONG lSerial;
    {
        CtxtLock lock(pSockCtxt);
        if (pSockCtxt->bySockType != SOCKTYPE_UDP || pSockCtxt->bUsing != 1) {
            return TALVORN_BAD_HANDLE;
        }
        lSerial = pSockCtxt->lUseSerial;
        pSockCtxt->bUsing = 0;
        StoreRelaxed(pSockCtxt->dwSockParam, 0);
        // Sends and receive posts inside the gate finish first: none of them
        // may meet the socket closed, its number perhaps another socket's.
        ShutUdpGate(pSockCtxt);
        // The receives still outstanding now fail on the workers; the last of
        // them gives the context back (its completion's handler).
        ContextLife::CloseSocketOf(pSockCtxt);
    }
    // Nothing outstanding: the endpoint goes back at once.
    m_parts.pLife->TryRelease(pSockCtxt, lSerial);
    return TALVORN_OK;
}

int UdpEndpoints::PostUdpRecv(SockCtxt* pSockCtxt, WORD wCountToPost, LONG lSerial) {
    if (pSockCtxt == nullptr) {
        TvLog("PostUdpRecv WSARecvFrom(SockCtxt Is Null) Failed");
        return 1;
    }
    // The gate, not csLock: the re-post after every datagram would otherwise
    // queue the endpoint's workers on one lock across their WSARecvFrom.
    if (!EnterUdpGate(pSockCtxt)) {
        if (lSerial != kAnyUse && LoadAcquire(pSockCtxt->lUseSerial) != lSerial) return 1;
        TvLog("PostUdpRecv WSARecvFrom(SockCtxt:%0" PRIXPTR ", SOCKET:%d, bUsing:%d) Failed",
              reinterpret_cast<uintptr_t>(pSockCtxt),
              static_cast<int>(LoadRelaxed(pSockCtxt->hSocket)), 0);
        return 1;
    }
    UdpGateHold gate(pSockCtxt);
    if (lSerial != kAnyUse && LoadAcquire(pSockCtxt->lUseSerial) != lSerial) return 1;
    WORD wCount = wCountToPost;
    for (WORD i = 0; i < wCount; ++i) {
        NetIoBuf* pNetIoBuf = m_parts.pBufPool->Alloc();
        if (pNetIoBuf == nullptr) {
            TvLog("PostUdpRecv NetIoBufPool(Count:%d) Alloc Buf Failed",
                  m_parts.pBufPool->FreeCount());
            continue;
        }
        ContextLife::Hold(pSockCtxt);
        pNetIoBuf->Reset();
        pNetIoBuf->bySockType = SOCKTYPE_UDP;
        pNetIoBuf->nOperator = RECV_POSTED;
        pNetIoBuf->lCtxtSerial = pSockCtxt->lUseSerial;
        int nError = 0;
        // An oversized datagram already waiting makes the call say
        // WSAEMSGSIZE, yet its packet (ERROR_MORE_DATA) is queued all the
        // same, as for a pending receive: the buffer stays the operation's,
        // and the worker that takes the packet drops the datagram and
        // replaces the receive.
        if (WSARecvFrom(pSockCtxt->hSocket, &pNetIoBuf->wsaBuf, 1, &pNetIoBuf->dwBytes,
                        &pNetIoBuf->dwFlags, &pNetIoBuf->fromAddr.sa, &pNetIoBuf->nFromLen,
                        &pNetIoBuf->overlapped, nullptr) == 0 ||
            (nError = WSAGetLastError()) == 0 || nError == WSA_IO_PENDING ||
            nError == WSAEMSGSIZE) {
            continue;
        }
        TvLog("PostUdpRecv(" TV_PTR ")  NetIOBuf:" TV_PTR
              ", WSARecvFrom(SOCKET:%d, ERROR:%d) Failed",
              reinterpret_cast<uintptr_t>(pSockCtxt), reinterpret_cast<uintptr_t>(pNetIoBuf),
              static_cast<int>(pSockCtxt->hSocket), nError);
        if (nError == WSAECONNRESET) {
            // An earlier datagram met a closed port: stop reporting that on
            // this socket, and make one more pass for the receive that failed.
            BOOL bReport = FALSE;
            DWORD dwBytes = 0;
            if (WSAIoctl(pSockCtxt->hSocket, SIO_UDP_CONNRESET, &bReport, sizeof(bReport), nullptr,
                         0, &dwBytes, nullptr, nullptr) != SOCKET_ERROR) {
                TvLog("PostUdpRecv WSAIoctl(SOCKET:%d) SIO_UDP_CONNRESET SUC",
                      static_cast<int>(pSockCtxt->hSocket));
                ++wCount;
            } else {
                TvLog("PostUdpRecv WSAIoctl(SOCKET:%d) SIO_UDP_CONNRESET FAILED",
                      static_cast<int>(pSockCtxt->hSocket));
            }
        }
        ContextLife::Drop(pSockCtxt);
        m_parts.pBufPool->Free(pNetIoBuf);
    }
    return 0;
}

int UdpEndpoints::PostSendTo(SockCtxt* pSockCtxt, NetIoBuf* pNetIoBuf, const SockAddrAny* pToAddr,
                             DWORD nDataLen) {
    pNetIoBuf->wsaBuf.len = nDataLen;
    pNetIoBuf->wsaBuf.buf = reinterpret_cast<char*>(pNetIoBuf->byData);
    pNetIoBuf->nOperator = SEND_POSTED;
    pNetIoBuf->pSockCtxt = pSockCtxt;
    pNetIoBuf->lCtxtSerial = pSockCtxt->lUseSerial;
    // The destination goes with the operation: a send that does not leave at
    // once may read its address only when it does (Wine does), and the
    // caller's copy is often the source of a receive whose buffer is handed
    // to the next receive as soon as the callback returns.
    pNetIoBuf->fromAddr = *pToAddr;
    // An IPv4 destination goes from a dual-stack endpoint IPv4-mapped, an
    // IPv4-mapped one from an IPv4 endpoint as the IPv4 address it is; an
    // IPv6 one the IPv4 endpoint cannot reach is refused here, as the system
    // refuses a name of another family (which it is still left to do for a
    // name of no family).
    SockAddrAny& to = pNetIoBuf->fromAddr;
    if (to.sa.sa_family != pSockCtxt->bySockFamily &&
        (to.sa.sa_family == AF_INET || to.sa.sa_family == AF_INET6) &&
        !FitSockName(pSockCtxt->bySockFamily, &to)) {
        NetError::Record(WSAEAFNOSUPPORT);
        m_parts.pBufPool->Free(pNetIoBuf);
        return WSAEAFNOSUPPORT;
    }
    // Counted before the post, so the completion's decrement never runs
    // first and the count cannot dip while the endpoint is being released.
    ContextLife::Hold(pSockCtxt);
    if (WSASendTo(pSockCtxt->hSocket, &pNetIoBuf->wsaBuf, 1, &pNetIoBuf->dwBytes,
                  pNetIoBuf->dwFlags, &to.sa, SockNameLen(to), &pNetIoBuf->overlapped,
                  nullptr) == SOCKET_ERROR) {
        const int nError = WSAGetLastError();
        if (nError != WSA_IO_PENDING) {
            NetError::Record(nError);
            ContextLife::Drop(pSockCtxt);
            m_parts.pBufPool->Free(pNetIoBuf);
            return nError;
        }
    }
    return 0;
}

int UdpEndpoints::SendUdpData(SockCtxt* pSockCtxt, const SockAddrAny* pToAddr, const char* pData,
                              DWORD nDataLen) {
    // The gate, not csLock: no lock is held across WSASendTo, so the
    // workers echoing on one endpoint do not queue behind each other.
    if (!EnterUdpGate(pSockCtxt)) return TALVORN_BAD_HANDLE;
    UdpGateHold gate(pSockCtxt);
    // No byte is read or sent past the data area: a longer datagram is
    // refused as Windows Sockets refuses one over its limit.
    if (nDataLen > NETIOBUF_DATA_SIZE) return WSAEMSGSIZE;
    if (pData == nullptr && nDataLen != 0) return WSAEFAULT;
    if (pToAddr == nullptr) return WSAEFAULT;
    NetIoBuf* pNetIoBuf = m_parts.pBufPool->Alloc();
    if (pNetIoBuf == nullptr) return TALVORN_NO_RECORD;
    pNetIoBuf->Reset();
    if (nDataLen != 0) std::memcpy(pNetIoBuf->byData, pData, nDataLen);
    return PostSendTo(pSockCtxt, pNetIoBuf, pToAddr, nDataLen);
}

namespace {

// The descriptor no longer designates a buffer once the buffer is the
// library's again: a second send or free of it finds nothing to act on.
void ClearDescriptor(NetSendBuf* pNetSendBuf) {
    pNetSendBuf->pNetIoBuf = nullptr;
    pNetSendBuf->pBuf = nullptr;
    pNetSendBuf->wBufSize = 0;
}

}  // namespace

int UdpEndpoints::SendUdpDataEx(SockCtxt* pSockCtxt, const SockAddrAny* pToAddr,
                                NetSendBuf* pNetSendBuf, DWORD nDataLen) {
    // A descriptor without a buffer of this pool is refused and left with the
    // host; nothing is read through a pointer the pool did not make.
    if (pNetSendBuf == nullptr) {
        NetError::Record(WSAEFAULT);
        return TALVORN_BAD_HANDLE;
    }
    NetIoBuf* pNetIoBuf = pNetSendBuf->pNetIoBuf;
    if (!m_parts.pBufPool->Owns(pNetIoBuf)) {
        NetError::Record(WSAEFAULT);
        return TALVORN_BAD_HANDLE;
    }
    if (!EnterUdpGate(pSockCtxt)) return TALVORN_BAD_HANDLE;  // the buffer stays lent
    UdpGateHold gate(pSockCtxt);
    // Taken back from the host exactly once: a buffer sent or freed before
    // (or never lent) is refused.
    if (InterlockedCompareExchange(&pNetIoBuf->lLent, 0, 1) != 1) {
        NetError::Record(WSAEFAULT);
        return TALVORN_BAD_HANDLE;
    }
    ClearDescriptor(pNetSendBuf);
    // Compared with the real capacity, not with the descriptor the host can
    // write: the buffer goes back to the pool, as after any refused send.
    if (nDataLen > NETIOBUF_DATA_SIZE || pToAddr == nullptr) {
        m_parts.pBufPool->Free(pNetIoBuf);
        return pToAddr == nullptr ? WSAEFAULT : WSAEMSGSIZE;
    }
    return PostSendTo(pSockCtxt, pNetIoBuf, pToAddr, nDataLen);
}

int UdpEndpoints::GetNetSendBuf(NetSendBuf* pNetSendBuf) {
    if (pNetSendBuf == nullptr) {
        NetError::Record(WSAEFAULT);
        return TALVORN_BAD_HANDLE;
    }
    NetIoBuf* pNetIoBuf = m_parts.pBufPool->Alloc();
    if (pNetIoBuf == nullptr) return TALVORN_NO_RECORD;
    // Lent in a defined state: nothing of its last use (flags a receive left,
    // the previous datagram) reaches the host or WSASendTo.
    pNetIoBuf->Reset();
    InterlockedExchange(&pNetIoBuf->lLent, 1);
    pNetSendBuf->pNetIoBuf = pNetIoBuf;
    pNetSendBuf->pBuf = pNetIoBuf->byData;
    pNetSendBuf->wBufSize = pNetIoBuf->wDataSize;
    return TALVORN_OK;
}

int UdpEndpoints::FreeNetSendBuf(NetSendBuf* pNetSendBuf) {
    // Only a buffer lent now goes back; a second free, a buffer already sent
    // or a pointer of the host's own is ignored.
    if (pNetSendBuf == nullptr) return TALVORN_OK;
    NetIoBuf* pNetIoBuf = pNetSendBuf->pNetIoBuf;
    if (!m_parts.pBufPool->Owns(pNetIoBuf)) return TALVORN_OK;
    if (InterlockedCompareExchange(&pNetIoBuf->lLent, 0, 1) != 1) return TALVORN_OK;
    ClearDescriptor(pNetSendBuf);
    m_parts.pBufPool->Free(pNetIoBuf);
    return TALVORN_OK;
}

void UdpEndpoints::RecvCompleted(void* pOwner, const Completion& c) {
    UdpEndpoints* pSelf = static_cast<UdpEndpoints*>(pOwner);
    SockCtxt* pSockCtxt = c.pSockCtxt;
    NetIoBuf* pNetIoBuf = c.pNetIoBuf;
    if (!c.bOk) {
        pSelf->Failed(c);
        return;
    }
    // The end of the handling, also when the callback ends the thread (the
    // endpoint keeps its receives): the next receive is posted and the
    // callback has returned before the buffer goes, so the data the host was
    // handed stayed valid for the whole call. A closed endpoint whose last
    // datagram was still queued goes back here.
    ScopeExit next([&] {
        pSelf->PostUdpRecv(pSockCtxt, 1);
        pSelf->m_parts.pBufPool->Free(pNetIoBuf);
        pSelf->m_parts.pLife->DropAndRelease(pSockCtxt, c.lSerial);
    });
    if (c.dwIoSize > 0) {
        StoreRelaxed(pSockCtxt->dwLastRecvTick, GetTickCount());
        pSelf->m_parts.pCounters->Add(NetCounters::kUdpDatagramsRecv, 1);
        // An IPv4 source of a dual-stack endpoint comes IPv4-mapped.
        UnmapSockName(&pNetIoBuf->fromAddr);
        pSelf->m_parts.pCallbacks->RaiseRecvData(pSockCtxt->bySockType, pNetIoBuf->byData,
                                                 c.dwIoSize, &pNetIoBuf->fromAddr, pSockCtxt,
                                                 LoadRelaxed(pSockCtxt->dwSockParam));
    } else {
        TvLogPeer("DoRecvPosted SOCK_DGRAM Failed");  // any peer may send empty datagrams
    }
}

void UdpEndpoints::SendCompleted(void* pOwner, const Completion& c) {
    UdpEndpoints* pSelf = static_cast<UdpEndpoints*>(pOwner);
    SockCtxt* pSockCtxt = c.pSockCtxt;
    if (!c.bOk) {
        pSelf->Failed(c);
        return;
    }
    pSelf->m_parts.pBufPool->Free(c.pNetIoBuf);
    // Last, also when the callback ends the thread.
    ScopeExit release([&] { pSelf->m_parts.pLife->DropAndRelease(pSockCtxt, c.lSerial); });
    if (c.dwIoSize == 0) {
        // An empty datagram went out, and raises no completion.
        TvLog("DoSendPosted(" TV_PTR ") Failed dwIoSize Empty, Socket:%d",
              reinterpret_cast<uintptr_t>(pSockCtxt),
              static_cast<int>(LoadRelaxed(pSockCtxt->hSocket)));
    } else {
        pSelf->m_parts.pCounters->Add(NetCounters::kUdpDatagramsSent, 1);  // whole or not at all
        pSelf->m_parts.pCallbacks->RaiseSendComplete(pSockCtxt,
                                                     LoadRelaxed(pSockCtxt->dwSockParam));
    }
}

void UdpEndpoints::Failed(const Completion& c) {
    SockCtxt* pSockCtxt = c.pSockCtxt;
    // Taken off first; what follows acts only while the endpoint still
    // serves the use this operation was posted for.
    const LONG lLeft = ContextLife::Drop(pSockCtxt);
    if (!c.bQuiet) {
        TvLogPeer("NetIoThreadProcess GQCS UDP SOCKET Failed(SockCtxt:" TV_PTR
                  ", SOCKET:%d, OPERATOR:%d, ERROR:%d)",
                  reinterpret_cast<uintptr_t>(pSockCtxt), c.nSocket, c.nOperator,
                  static_cast<int>(c.dwError));
    }
    // A datagram larger than the receive's buffer (ERROR_MORE_DATA) is
    // dropped, and its receive replaced as after a closed port's answer:
    // otherwise any peer could take the endpoint's receives away, one
    // oversized datagram each, until it heard nothing more.
    if (c.nOperator == RECV_POSTED && (c.dwError == ERROR_PORT_UNREACHABLE ||
                                       c.dwError == ERROR_MORE_DATA || c.dwError == WSAEMSGSIZE)) {
        PostUdpRecv(pSockCtxt, 1, c.lSerial);
    }
    if (lLeft == 0)
        m_parts.pLife->TryRelease(pSockCtxt, c.lSerial);  // a closed endpoint's last one
    m_parts.pBufPool->Free(c.pNetIoBuf);
}
