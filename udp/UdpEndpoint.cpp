// SPDX-License-Identifier: MIT
// UDP endpoints: a bound socket that keeps UDP_RECV_COUNT receives posted;
// each completed receive is replaced by one new receive.
#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "pool/AutoLock.h"
#include "service/NetService.h"
#include "service/SockAddr.h"
#include "udp/UdpGate.h"

SockCtxt* NetService::OpenUdpListen(const char* pszAddr, int nPort, DWORD dwSockParam) {
    sockaddr_in addr;
    if (!MakeSockAddr(pszAddr, nPort, &addr)) return nullptr;  // before any socket
    SockCtxt* pSockCtxt = m_pSockCtxtPool->Alloc();
    if (pSockCtxt == nullptr) return nullptr;
    // Not reset: the open sets every member an endpoint relies on.
    pSockCtxt->bySockType = SOCKTYPE_UDP;
    pSockCtxt->lHostRefs = 0;
    pSockCtxt->hSocket =
        WSASocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    bool bOk = pSockCtxt->hSocket != INVALID_SOCKET;
    bOk = bOk && bind(pSockCtxt->hSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          CreateIoCompletionPort(reinterpret_cast<HANDLE>(pSockCtxt->hSocket), m_hCompletionPort,
                                 reinterpret_cast<ULONG_PTR>(pSockCtxt), 0) != nullptr;
    if (bOk) {
        {
            AutoLock lock(&pSockCtxt->csLock);
            pSockCtxt->byStatus = SOCKSTATUS_LISTEN;
            pSockCtxt->bUsing = 1;
            pSockCtxt->dwSockParam = dwSockParam;
            OpenUdpGate(pSockCtxt);
        }
        // Receives may complete on workers before the endpoint joins its list
        // or the host has its handle.
        bOk = PostUdpRecv(pSockCtxt, UDP_RECV_COUNT) == 0;
    }
    if (!bOk) {
        {
            AutoLock lock(&pSockCtxt->csLock);
            ShutUdpGate(pSockCtxt);
            pSockCtxt->byStatus = SOCKSTATUS_IDLE;
            pSockCtxt->bUsing = 0;
            pSockCtxt->dwSockParam = 0;
            CloseSocketOf(pSockCtxt);
        }
        m_pSockCtxtPool->Free(pSockCtxt);
        return nullptr;
    }
    m_pListenList->Add(pSockCtxt);
    return pSockCtxt;
}

int NetService::CloseUdpListen(SockCtxt* pSockCtxt) {
    {
        AutoLock lock(&pSockCtxt->csLock);
        if (pSockCtxt->bySockType != SOCKTYPE_UDP || pSockCtxt->bUsing != 1) {
            return TALVORN_BAD_HANDLE;
        }
        pSockCtxt->bUsing = 0;
        StoreRelaxed(pSockCtxt->dwSockParam, 0);
        // Sends and receive posts inside the gate finish first: none of them
        // may meet the socket closed, its number perhaps another socket's.
        ShutUdpGate(pSockCtxt);
        // The receives still outstanding now fail on the workers; the last of
        // them gives the context back (NetService::HandleCompletion).
        CloseSocketOf(pSockCtxt);
        if (!Unheld(pSockCtxt)) return TALVORN_OK;
        // Nothing outstanding: the endpoint goes back at once.
        MarkReleased(pSockCtxt);
    }
    FinishRelease(pSockCtxt, m_pListenList);
    return TALVORN_OK;
}

int NetService::PostUdpRecv(SockCtxt* pSockCtxt, WORD wCountToPost, LONG lSerial) {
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
        NetIoBuf* pNetIoBuf = m_pNetIoBufPool->Alloc();
        if (pNetIoBuf == nullptr) {
            TvLog("PostUdpRecv NetIoBufPool(Count:%d) Alloc Buf Failed",
                  m_pNetIoBufPool->FreeCount());
            continue;
        }
        InterlockedIncrement(&pSockCtxt->lIoCount);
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
                        &pNetIoBuf->dwFlags, reinterpret_cast<sockaddr*>(&pNetIoBuf->fromAddr),
                        &pNetIoBuf->nFromLen, &pNetIoBuf->overlapped, nullptr) == 0 ||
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
        InterlockedDecrement(&pSockCtxt->lIoCount);
        m_pNetIoBufPool->Free(pNetIoBuf);
    }
    return 0;
}
