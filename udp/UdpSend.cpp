// Datagram sends: copied into a pool buffer, or built by the host in place
// in a buffer it borrowed from the pool. One overlapped WSASendTo each; the
// completion gives the buffer back and raises the send-complete callback.
#include <cstring>

#include "pool/AutoLock.h"
#include "service/NetService.h"

namespace {

bool IsOpenEndpoint(const SockCtxt* pSockCtxt) {
    return pSockCtxt->bUsing == 1 && pSockCtxt->bySockType == SOCKTYPE_UDP &&
           pSockCtxt->byStatus == SOCKSTATUS_LISTEN;
}

}  // namespace

// Posts a prepared buffer on the endpoint, its csLock held by the caller.
// On a refusal the buffer goes back to the pool and the error is the result.
static int PostSendTo(NetService* pService, SockCtxt* pSockCtxt, NetIoBuf* pNetIoBuf,
                      const sockaddr_in* pToAddr, DWORD nDataLen) {
    pNetIoBuf->wsaBuf.len = nDataLen;
    pNetIoBuf->wsaBuf.buf = reinterpret_cast<char*>(pNetIoBuf->byData);
    pNetIoBuf->nOperator = SEND_POSTED;
    pNetIoBuf->pSockCtxt = pSockCtxt;
    pNetIoBuf->lCtxtSerial = pSockCtxt->lUseSerial;
    // Counted before the post, so the completion's decrement never runs
    // first and the count cannot dip while the endpoint is being released.
    InterlockedIncrement(&pSockCtxt->lIoCount);
    if (WSASendTo(pSockCtxt->hSocket, &pNetIoBuf->wsaBuf, 1, &pNetIoBuf->dwBytes,
                  pNetIoBuf->dwFlags, reinterpret_cast<const sockaddr*>(pToAddr),
                  sizeof(sockaddr_in), &pNetIoBuf->overlapped, nullptr) == SOCKET_ERROR) {
        const int nError = WSAGetLastError();
        if (nError != WSA_IO_PENDING) {
            InterlockedDecrement(&pSockCtxt->lIoCount);
            pService->m_pNetIoBufPool->Free(pNetIoBuf);
            return nError;
        }
    }
    return 0;
}

int NetService::SendUdpData(SockCtxt* pSockCtxt, const sockaddr_in* pToAddr, const char* pData,
                            DWORD nDataLen) {
    AutoLock lock(&pSockCtxt->csLock);
    if (!IsOpenEndpoint(pSockCtxt)) return 3;
    // No byte is read or sent past the data area: a longer datagram is
    // refused as Windows Sockets refuses one over its limit.
    if (nDataLen > NETIOBUF_DATA_SIZE) return WSAEMSGSIZE;
    if (pData == nullptr && nDataLen != 0) return WSAEFAULT;
    if (pToAddr == nullptr) return WSAEFAULT;
    NetIoBuf* pNetIoBuf = m_pNetIoBufPool->Alloc();
    if (pNetIoBuf == nullptr) return 6;
    pNetIoBuf->Reset();
    if (nDataLen != 0) std::memcpy(pNetIoBuf->byData, pData, nDataLen);
    return PostSendTo(this, pSockCtxt, pNetIoBuf, pToAddr, nDataLen);
}

int NetService::SendUdpDataEx(SockCtxt* pSockCtxt, const sockaddr_in* pToAddr,
                              NetSendBuf* pNetSendBuf, DWORD nDataLen) {
    AutoLock lock(&pSockCtxt->csLock);
    if (!IsOpenEndpoint(pSockCtxt)) return 3;
    // A descriptor without a lent buffer is refused and left with the host.
    if (pNetSendBuf == nullptr || pNetSendBuf->pNetIoBuf == nullptr) return 3;
    NetIoBuf* pNetIoBuf = pNetSendBuf->pNetIoBuf;
    // Compared with the real capacity, not with the descriptor the host can
    // write: the buffer goes back to the pool, as after any refused send.
    if (nDataLen > NETIOBUF_DATA_SIZE || pToAddr == nullptr) {
        m_pNetIoBufPool->Free(pNetIoBuf);
        return pToAddr == nullptr ? WSAEFAULT : WSAEMSGSIZE;
    }
    return PostSendTo(this, pSockCtxt, pNetIoBuf, pToAddr, nDataLen);
}

int NetService::GetNetSendBuf(NetSendBuf* pNetSendBuf) {
    if (pNetSendBuf == nullptr) return 3;
    NetIoBuf* pNetIoBuf = m_pNetIoBufPool->Alloc();
    if (pNetIoBuf == nullptr) return 6;
    // Lent in a defined state: nothing of its last use (flags a receive left,
    // the previous datagram) reaches the host or WSASendTo.
    pNetIoBuf->Reset();
    pNetSendBuf->pNetIoBuf = pNetIoBuf;
    pNetSendBuf->pBuf = pNetIoBuf->byData;
    pNetSendBuf->wBufSize = pNetIoBuf->wDataSize;
    return 0;
}

int NetService::FreeNetSendBuf(NetSendBuf* pNetSendBuf) {
    if (pNetSendBuf != nullptr && pNetSendBuf->pNetIoBuf != nullptr) {
        m_pNetIoBufPool->Free(pNetSendBuf->pNetIoBuf);
    }
    return 0;
}
