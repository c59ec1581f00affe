// SPDX-License-Identifier: MIT
// Data on established TCP connections: one receive of 1472 bytes kept
// outstanding, and messages of two parts cut into 1472-byte pieces, each
// copied into a pool buffer and posted as one overlapped send.
#include <cstring>

#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "pool/AutoLock.h"
#include "service/NetService.h"

bool NetService::PostTcpRecvLocked(SockCtxt* pSockCtxt) {
    // Counted first, so a completion on another thread can never take the
    // count below the number of outstanding operations.
    InterlockedIncrement(&pSockCtxt->lIoCount);
    NetIoBuf* pNetIoBuf = m_pNetIoBufPool->Alloc();
    if (pNetIoBuf != nullptr) {
        pNetIoBuf->Reset();
        pNetIoBuf->bySockType = SOCKTYPE_TCP;
        pNetIoBuf->nOperator = RECV_POSTED;
        pNetIoBuf->lCtxtSerial = pSockCtxt->lUseSerial;
        DWORD dwBytes = 0;
        DWORD dwFlags = 0;
        if (WSARecv(pSockCtxt->hSocket, &pNetIoBuf->wsaBuf, 1, &dwBytes, &dwFlags,
                    &pNetIoBuf->overlapped, nullptr) == 0 ||
            WSAGetLastError() == WSA_IO_PENDING) {
            return true;
        }
        m_pNetIoBufPool->Free(pNetIoBuf);
    }
    // Refused, or no buffer to be had: nothing is outstanding for this call.
    InterlockedDecrement(&pSockCtxt->lIoCount);
    return false;
}

int NetService::PostTcpRecv(SockCtxt* pSockCtxt) {
    LONG lSerial;
    {
        // Held from the test to the post, so a close cannot come in between.
        AutoLock lock(&pSockCtxt->csLock);
        if (pSockCtxt->bUsing != 1) return 3;
        lSerial = pSockCtxt->lUseSerial;
        if (PostTcpRecvLocked(pSockCtxt)) return 0;
    }
    // A connection that can no longer receive is closed.
    CloseConnection(pSockCtxt, lSerial);
    return 1;
}

int NetService::PostSend(NetIoBuf* pNetIoBuf, SockCtxt* pSockCtxt) {
    // The caller holds the connection's csLock.
    pNetIoBuf->pSockCtxt = pSockCtxt;
    pNetIoBuf->nOperator = SEND_POSTED;
    pNetIoBuf->lCtxtSerial = pSockCtxt->lUseSerial;
    InterlockedIncrement(&pSockCtxt->lIoCount);
    InterlockedIncrement(&pSockCtxt->lSendCount);
    const LONG lLen = static_cast<LONG>(pNetIoBuf->wsaBuf.len);
    InterlockedExchangeAdd(&pSockCtxt->lSendBytes, lLen);
    if (WSASend(pSockCtxt->hSocket, &pNetIoBuf->wsaBuf, 1, &pNetIoBuf->dwBytes, pNetIoBuf->dwFlags,
                &pNetIoBuf->overlapped, nullptr) == 0 ||
        WSAGetLastError() == WSA_IO_PENDING) {
        return 0;
    }
    m_pNetIoBufPool->Free(pNetIoBuf);
    InterlockedExchangeAdd(&pSockCtxt->lSendBytes, -lLen);
    InterlockedDecrement(&pSockCtxt->lSendCount);
    InterlockedDecrement(&pSockCtxt->lIoCount);
    return 1;
}

int NetService::SendTcpData(SockCtxt* pSockCtxt, const WSABUF* pFirst, const WSABUF* pSecond) {
    // Held until the last piece is posted: the pieces of one call go out
    // contiguously and in order even when several host threads send.
    AutoLock lock(&pSockCtxt->csLock);
    if (pSockCtxt->bUsing != 1 || pSockCtxt->bySockType != SOCKTYPE_TCP ||
        pSockCtxt->byStatus != SOCKSTATUS_CONNECTED) {
        return TALVORN_BAD_HANDLE;
    }
    // The peer has ended and the connection only sends what was posted
    // before: refused as a send on a closed connection is.
    if (pSockCtxt->lPeerEnded != 0) return TALVORN_SEND_FAILED;
    // A part that claims bytes but has no memory is refused before any
    // piece is posted.
    if ((pFirst != nullptr && pFirst->len != 0 && pFirst->buf == nullptr) ||
        (pSecond != nullptr && pSecond->len != 0 && pSecond->buf == nullptr)) {
        return TALVORN_BAD_HANDLE;
    }
    // A missing descriptor is an empty part. The total is taken in 64 bits:
    // parts adding up past 2 GiB are sent, not mistaken for an empty message.
    const uint64_t qwFirst = pFirst != nullptr ? pFirst->len : 0;
    const uint64_t qwSecond = pSecond != nullptr ? pSecond->len : 0;
    const uint64_t qwTotal = qwFirst + qwSecond;
    // A peer that reads nothing must not make the connection hold the
    // machine's memory: Windows takes overlapped sends until its own pool
    // runs out, and Wine without end. The count includes pieces the system
    // has taken whose completions still wait for a worker, so the bound is
    // twice what a fast stream keeps in flight. The test is at the
    // call, not at each piece: a message below the bound is taken whole,
    // never cut short by how fast the peer happens to drain.
    if (qwTotal != 0 && LoadAcquire(pSockCtxt->lSendBytes) >= TALVORN_MAX_UNSENT_BYTES) {
        const LONG lSerial = pSockCtxt->lUseSerial;
        // Said once, by the send that closes it; later ones find it closed.
        const bool bOpen = pSockCtxt->hSocket != INVALID_SOCKET;
        lock.Unlock();
        if (bOpen) {
            TvLog("SendTcpData(" TV_PTR ") Unsent Bytes Over Limit(%ld)",
                  reinterpret_cast<uintptr_t>(pSockCtxt),
                  static_cast<long>(TALVORN_MAX_UNSENT_BYTES));
        }
        CloseConnection(pSockCtxt, lSerial);
        return TALVORN_SEND_FAILED;
    }
    for (uint64_t qwPos = 0; qwPos < qwTotal; qwPos += NETIOBUF_DATA_SIZE) {
        const uint64_t qwEnd =
            qwPos + NETIOBUF_DATA_SIZE < qwTotal ? qwPos + NETIOBUF_DATA_SIZE : qwTotal;
        NetIoBuf* pNetIoBuf = m_pNetIoBufPool->Alloc();
        if (pNetIoBuf == nullptr) return TALVORN_NO_RECORD;
        pNetIoBuf->Reset();
        BYTE* pDst = pNetIoBuf->byData;
        if (qwEnd <= qwFirst) {
            std::memcpy(pDst, pFirst->buf + qwPos, static_cast<size_t>(qwEnd - qwPos));
        } else if (qwPos >= qwFirst) {
            std::memcpy(pDst, pSecond->buf + (qwPos - qwFirst), static_cast<size_t>(qwEnd - qwPos));
        } else {
            // The piece spans both parts.
            const size_t nHead = static_cast<size_t>(qwFirst - qwPos);
            std::memcpy(pDst, pFirst->buf + qwPos, nHead);
            std::memcpy(pDst + nHead, pSecond->buf, static_cast<size_t>(qwEnd - qwFirst));
        }
        pNetIoBuf->wsaBuf.len = static_cast<ULONG>(qwEnd - qwPos);
        if (PostSend(pNetIoBuf, pSockCtxt) != 0) {
            const LONG lSerial = pSockCtxt->lUseSerial;
            lock.Unlock();  // the teardown takes no list lock under a context lock
            CloseConnection(pSockCtxt, lSerial);
            return TALVORN_SEND_FAILED;
        }
    }
    return TALVORN_OK;
}
