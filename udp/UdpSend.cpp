// SPDX-License-Identifier: MIT
// Datagram sends: copied into a pool buffer, or built by the host in place
// in a buffer it borrowed from the pool. One overlapped WSASendTo each; the
// completion gives the buffer back and raises the send-complete callback.
#include <cstring>

#include "service/NetService.h"
#include "udp/UdpGate.h"

// Posts a prepared buffer on the endpoint, inside its gate (the caller's).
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
    // The gate, not csLock: no lock is held across WSASendTo, so the
    // workers echoing on one endpoint do not queue behind each other.
    if (!EnterUdpGate(pSockCtxt)) return TALVORN_BAD_HANDLE;
    UdpGateHold gate(pSockCtxt);
    // No byte is read or sent past the data area: a longer datagram is
    // refused as Windows Sockets refuses one over its limit.
    if (nDataLen > NETIOBUF_DATA_SIZE) return WSAEMSGSIZE;
    if (pData == nullptr && nDataLen != 0) return WSAEFAULT;
    if (pToAddr == nullptr) return WSAEFAULT;
    NetIoBuf* pNetIoBuf = m_pNetIoBufPool->Alloc();
    if (pNetIoBuf == nullptr) return TALVORN_NO_RECORD;
    pNetIoBuf->Reset();
    if (nDataLen != 0) std::memcpy(pNetIoBuf->byData, pData, nDataLen);
    return PostSendTo(this, pSockCtxt, pNetIoBuf, pToAddr, nDataLen);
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

int NetService::SendUdpDataEx(SockCtxt* pSockCtxt, const sockaddr_in* pToAddr,
                              NetSendBuf* pNetSendBuf, DWORD nDataLen) {
    // A descriptor without a buffer of this pool is refused and left with the
    // host; nothing is read through a pointer the pool did not make.
    if (pNetSendBuf == nullptr) return TALVORN_BAD_HANDLE;
    NetIoBuf* pNetIoBuf = pNetSendBuf->pNetIoBuf;
    if (!IsNetIoBuf(pNetIoBuf)) return TALVORN_BAD_HANDLE;
    if (!EnterUdpGate(pSockCtxt)) return TALVORN_BAD_HANDLE;  // the buffer stays lent
    UdpGateHold gate(pSockCtxt);
    // Taken back from the host exactly once: a buffer sent or freed before
    // (or never lent) is refused.
    if (InterlockedCompareExchange(&pNetIoBuf->lLent, 0, 1) != 1) return TALVORN_BAD_HANDLE;
    ClearDescriptor(pNetSendBuf);
    // Compared with the real capacity, not with the descriptor the host can
    // write: the buffer goes back to the pool, as after any refused send.
    if (nDataLen > NETIOBUF_DATA_SIZE || pToAddr == nullptr) {
        m_pNetIoBufPool->Free(pNetIoBuf);
        return pToAddr == nullptr ? WSAEFAULT : WSAEMSGSIZE;
    }
    return PostSendTo(this, pSockCtxt, pNetIoBuf, pToAddr, nDataLen);
}

int NetService::GetNetSendBuf(NetSendBuf* pNetSendBuf) {
    if (pNetSendBuf == nullptr) return TALVORN_BAD_HANDLE;
    NetIoBuf* pNetIoBuf = m_pNetIoBufPool->Alloc();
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

int NetService::FreeNetSendBuf(NetSendBuf* pNetSendBuf) {
    // Only a buffer lent now goes back; a second free, a buffer already sent
    // or a pointer of the host's own is ignored.
    if (pNetSendBuf == nullptr) return TALVORN_OK;
    NetIoBuf* pNetIoBuf = pNetSendBuf->pNetIoBuf;
    if (!IsNetIoBuf(pNetIoBuf)) return TALVORN_OK;
    if (InterlockedCompareExchange(&pNetIoBuf->lLent, 0, 1) != 1) return TALVORN_OK;
    ClearDescriptor(pNetSendBuf);
    m_pNetIoBufPool->Free(pNetIoBuf);
    return TALVORN_OK;
}
