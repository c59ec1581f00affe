// SPDX-License-Identifier: MIT
#include "tcp/TcpConnections.h"

#include "include/talvorn.h"

#include <cstring>

#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "pool/CtxtLock.h"
#include "pool/NetIoBufPool.h"
#include "pool/SockCtxtList.h"
#include "service/ContextLife.h"
#include "service/HostCallbacks.h"
#include "service/NetCounters.h"
#include "service/NetError.h"
#include "service/SockAddr.h"
#include "service/ThreadEnd.h"
#include "tcp/TcpClosing.h"

namespace {

bool IsOpenConn(const SockCtxt* pSockCtxt) {
    return pSockCtxt->bUsing == 1 && pSockCtxt->bySockType == SOCKTYPE_TCP &&
           pSockCtxt->byStatus == SOCKSTATUS_CONNECTED;
}

// Sequentially consistent: the hold's store and this load pair with a send
// completion's decrement and its load of lRecvHeld (see SockCtxt::lRecvHeld).
LONG Unsent(const SockCtxt* pSockCtxt) {
    return __atomic_load_n(&pSockCtxt->lSendBytes, __ATOMIC_SEQ_CST);
}

void SetHeld(SockCtxt* pSockCtxt, LONG lHeld) {
    __atomic_store_n(&pSockCtxt->lRecvHeld, lHeld, __ATOMIC_SEQ_CST);
}

// A context the host may hold a reference on: a TCP connection or listener
// in use. A UDP endpoint is refused, as is a record that was released.
bool TakesHostRef(const SockCtxt* pSockCtxt) {
    return pSockCtxt->bUsing == 1 && pSockCtxt->bySockType == SOCKTYPE_TCP &&
           (pSockCtxt->byStatus == SOCKSTATUS_CONNECTED ||
            pSockCtxt->byStatus == SOCKSTATUS_LISTEN);
}

}  // namespace

TcpConnections::TcpConnections(const ServiceParts& parts, TcpClosing* pClosing)
    : m_parts(parts), m_pClosing(pClosing) {}

TcpConnections::~TcpConnections() {}

// ---------------------------------------------------------------- coming into being

void TcpConnections::ServeAccepted(SockCtxt* pSockCtxt, DWORD dwListenParam) {
    // On the port and in the connection list before the host sees it: a
    // connection the host sends on or closes in its connect callback is a
    // connection like any other, whose completions reach a worker and whose
    // release finds it in its list. Held through the callback
    // (bInConnCallback), so that whatever the host does there, the record
    // stays this connection's until the callback has returned and the first
    // receive is posted.
    const LONG lSerial = pSockCtxt->lUseSerial;
    pSockCtxt->bInConnCallback = 1;
    m_parts.pCounters->Add(NetCounters::kAccepted, 1);  // before anything can close it
    m_parts.pConnList->Add(pSockCtxt);
    // Last, also when a callback below ends the thread: the callback's hold
    // goes, and a connection closed meanwhile (by the host, or by a failed
    // send of its greeting) is released once nothing else holds it.
    ScopeExit release([&] {
        {
            CtxtLock lock(pSockCtxt);
            pSockCtxt->bInConnCallback = 0;
        }
        m_parts.pLife->TryRelease(pSockCtxt, lSerial);
    });
    // A connection whose callback ended the thread gets no first receive:
    // it is closed, and a worker tells the host of its end.
    ScopeExit ended([&] { m_pClosing->HandOffEnd(pSockCtxt, lSerial); });
    m_parts.pCallbacks->RaiseTcpConn(&pSockCtxt->localAddr, &pSockCtxt->remoteAddr, pSockCtxt,
                                     dwListenParam, &pSockCtxt->dwSockParam);
    // The first receive only after the callback: it comes before the
    // connection receives anything.
    FirstReceiveOrDisconnect(pSockCtxt, lSerial);
    ended.Dismiss();
}

void TcpConnections::FirstReceiveOrDisconnect(SockCtxt* pSockCtxt, LONG lSerial) {
    bool bOpen;
    {
        CtxtLock lock(pSockCtxt);
        bOpen = pSockCtxt->hSocket != INVALID_SOCKET;
    }
    if (bOpen) {
        // Held back instead when the host paused the connection in its
        // callback or sent past the high mark there.
        ReceiveNext(pSockCtxt, lSerial);
    } else {
        m_pClosing->NotifyDisconnect(pSockCtxt, lSerial);
    }
}

void TcpConnections::SetSockOpts(SockCtxt* pSockCtxt) {
    // Lingering off: closesocket returns at once, the system finishes sending.
    LINGER lingerOff;
    lingerOff.l_onoff = 0;
    lingerOff.l_linger = 0;
    setsockopt(pSockCtxt->hSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerOff),
               sizeof(lingerOff));
    int nReuse = 1;
    setsockopt(pSockCtxt->hSocket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&nReuse),
               sizeof(nReuse));
}

void TcpConnections::GetSockAddrs(SockCtxt* pSockCtxt) {
    SockAddrAny addr;
    int nLen = sizeof(addr);
    std::memset(&addr, 0, sizeof(addr));
    getpeername(pSockCtxt->hSocket, &addr.sa, &nLen);
    UnmapSockName(&addr);
    pSockCtxt->remoteAddr = addr;
    GetLocalAddr(pSockCtxt);
}

void TcpConnections::GetLocalAddr(SockCtxt* pSockCtxt) {
    SockAddrAny addr;
    int nLen = sizeof(addr);
    std::memset(&addr, 0, sizeof(addr));
    getsockname(pSockCtxt->hSocket, &addr.sa, &nLen);
    UnmapSockName(&addr);
    pSockCtxt->localAddr = addr;
}

// ---------------------------------------------------------------- receiving

bool TcpConnections::PostTcpRecvLocked(SockCtxt* pSockCtxt) {
    // Held first, so a completion on another thread can never take the count
    // below the number of outstanding operations.
    ContextLife::Hold(pSockCtxt);
    NetIoBuf* pNetIoBuf = m_parts.pBufPool->Alloc();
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
        NetError::RecordSocketError();  // the first receive of an open that fails with it
        m_parts.pBufPool->Free(pNetIoBuf);
    } else {
        NetError::Record(WSAENOBUFS);
    }
    // Refused, or no buffer to be had: nothing is outstanding for this call.
    ContextLife::Drop(pSockCtxt);
    return false;
}

int TcpConnections::PostTcpRecv(SockCtxt* pSockCtxt) {
    LONG lSerial;
    {
        // Held from the test to the post, so a close cannot come in between.
        CtxtLock lock(pSockCtxt);
        if (pSockCtxt->bUsing != 1) return 3;
        lSerial = pSockCtxt->lUseSerial;
        if (PostTcpRecvLocked(pSockCtxt)) return 0;
    }
    // A connection that can no longer receive is closed.
    m_pClosing->CloseConnection(pSockCtxt, lSerial);
    return 1;
}

bool TcpConnections::MayReceive(SockCtxt* pSockCtxt) {
    if (pSockCtxt->bRecvPaused == 0 && Unsent(pSockCtxt) < TALVORN_UNSENT_HIGH_MARK) {
        SetHeld(pSockCtxt, 0);
        return true;
    }
    SetHeld(pSockCtxt, 1);
    // A send completion that took the count below the low mark before the
    // hold was visible to it has posted nothing: look again now that it is.
    if (pSockCtxt->bRecvPaused == 0 && Unsent(pSockCtxt) < TALVORN_UNSENT_LOW_MARK) {
        SetHeld(pSockCtxt, 0);
        return true;
    }
    return false;
}

void TcpConnections::ReceiveNext(SockCtxt* pSockCtxt, LONG lSerial) {
    {
        CtxtLock lock(pSockCtxt);
        if (pSockCtxt->lUseSerial != lSerial || pSockCtxt->bUsing != 1) return;
        // A socket closed meanwhile (the host closed it in its callback) is
        // not held: the refused post below tells the host of the end, as the
        // receive that would have been outstanding would have.
        if (pSockCtxt->hSocket != INVALID_SOCKET && !MayReceive(pSockCtxt)) return;
        if (PostTcpRecvLocked(pSockCtxt)) return;
    }
    m_pClosing->CloseConnection(pSockCtxt, lSerial);
}

void TcpConnections::ResumeHeldRecv(SockCtxt* pSockCtxt, LONG lSerial) {
    {
        CtxtLock lock(pSockCtxt);
        // Whoever clears the hold posts; a closed socket's end was told by
        // what closed it.
        if (pSockCtxt->lUseSerial != lSerial || pSockCtxt->bUsing != 1 ||
            pSockCtxt->lRecvHeld == 0 || pSockCtxt->bRecvPaused != 0 ||
            pSockCtxt->hSocket == INVALID_SOCKET || Unsent(pSockCtxt) >= TALVORN_UNSENT_LOW_MARK) {
            return;
        }
        SetHeld(pSockCtxt, 0);
        if (PostTcpRecvLocked(pSockCtxt)) return;
    }
    m_pClosing->CloseConnection(pSockCtxt, lSerial);
}

bool TcpConnections::KeepWhilePaused(SockCtxt* pSockCtxt, NetIoBuf* pNetIoBuf, DWORD dwIoSize) {
    CtxtLock lock(pSockCtxt);
    if (pSockCtxt->lUseSerial != pNetIoBuf->lCtxtSerial || pSockCtxt->bUsing != 1 ||
        pSockCtxt->bRecvPaused == 0 || pSockCtxt->hSocket == INVALID_SOCKET) {
        return false;
    }
    pNetIoBuf->dwBytes = dwIoSize;
    pSockCtxt->pHeldRecv = pNetIoBuf;
    SetHeld(pSockCtxt, 1);
    return true;
}

int TcpConnections::PauseTcpRecv(SockCtxt* pSockCtxt) {
    CtxtLock lock(pSockCtxt);
    if (!IsOpenConn(pSockCtxt)) return TALVORN_BAD_HANDLE;
    pSockCtxt->bRecvPaused = 1;
    return TALVORN_OK;
}

int TcpConnections::ResumeTcpRecv(SockCtxt* pSockCtxt) {
    LONG lSerial;
    {
        CtxtLock lock(pSockCtxt);
        if (!IsOpenConn(pSockCtxt)) return TALVORN_BAD_HANDLE;
        if (pSockCtxt->bRecvPaused == 0) return TALVORN_OK;
        pSockCtxt->bRecvPaused = 0;
        // A receive outstanding or in its callback goes on by itself; a
        // closed socket's end is on its way.
        if (pSockCtxt->lRecvHeld == 0 || pSockCtxt->hSocket == INVALID_SOCKET) {
            return TALVORN_OK;
        }
        NetIoBuf* pKept = pSockCtxt->pHeldRecv;
        if (pKept != nullptr) {
            pSockCtxt->pHeldRecv = nullptr;
            SetHeld(pSockCtxt, 0);
            if (!m_pClosing->RedeliverLocked(pSockCtxt, pKept, pKept->dwBytes)) {
                // Only a port that is closing refuses: the service stops,
                // and the record goes with the pool.
                pSockCtxt->pHeldRecv = pKept;
                SetHeld(pSockCtxt, 1);
            }
            return TALVORN_OK;
        }
        // Still above the marks: the send completion that drains them posts.
        if (!MayReceive(pSockCtxt)) return TALVORN_OK;
        lSerial = pSockCtxt->lUseSerial;
        if (PostTcpRecvLocked(pSockCtxt)) return TALVORN_OK;
    }
    m_pClosing->CloseConnection(pSockCtxt, lSerial);
    return TALVORN_OK;
}

// ---------------------------------------------------------------- sending

int TcpConnections::PostSend(NetIoBuf* pNetIoBuf, SockCtxt* pSockCtxt) {
    pNetIoBuf->pSockCtxt = pSockCtxt;
    pNetIoBuf->nOperator = SEND_POSTED;
    pNetIoBuf->lCtxtSerial = pSockCtxt->lUseSerial;
    ContextLife::Hold(pSockCtxt);
    InterlockedIncrement(&pSockCtxt->lSendCount);
    const LONG lLen = static_cast<LONG>(pNetIoBuf->wsaBuf.len);
    InterlockedExchangeAdd(&pSockCtxt->lSendBytes, lLen);
    if (WSASend(pSockCtxt->hSocket, &pNetIoBuf->wsaBuf, 1, &pNetIoBuf->dwBytes, pNetIoBuf->dwFlags,
                &pNetIoBuf->overlapped, nullptr) == 0 ||
        WSAGetLastError() == WSA_IO_PENDING) {
        return 0;
    }
    NetError::RecordSocketError();
    m_parts.pBufPool->Free(pNetIoBuf);
    InterlockedExchangeAdd(&pSockCtxt->lSendBytes, -lLen);
    InterlockedDecrement(&pSockCtxt->lSendCount);
    ContextLife::Drop(pSockCtxt);
    return 1;
}

int TcpConnections::SendTcpData(SockCtxt* pSockCtxt, const WSABUF* pFirst, const WSABUF* pSecond) {
    // Held until the last piece is posted: the pieces of one call go out
    // contiguously and in order even when several host threads send.
    CtxtLock lock(pSockCtxt);
    if (!IsOpenConn(pSockCtxt)) return TALVORN_BAD_HANDLE;
    // The peer has ended and the connection only sends what was posted
    // before: refused as a send on a closed connection is.
    if (pSockCtxt->lPeerEnded != 0) {
        NetError::Record(WSAESHUTDOWN);
        return TALVORN_SEND_FAILED;
    }
    // A part that claims bytes but has no memory is refused before any
    // piece is posted.
    if ((pFirst != nullptr && pFirst->len != 0 && pFirst->buf == nullptr) ||
        (pSecond != nullptr && pSecond->len != 0 && pSecond->buf == nullptr)) {
        NetError::Record(WSAEFAULT);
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
    // twice what a fast stream keeps in flight. The test is at the call, not
    // at each piece: a message below the bound is taken whole, never cut
    // short by how fast the peer happens to drain.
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
        m_pClosing->CloseConnection(pSockCtxt, lSerial);
        return TALVORN_SEND_FAILED;
    }
    for (uint64_t qwPos = 0; qwPos < qwTotal; qwPos += NETIOBUF_DATA_SIZE) {
        const uint64_t qwEnd =
            qwPos + NETIOBUF_DATA_SIZE < qwTotal ? qwPos + NETIOBUF_DATA_SIZE : qwTotal;
        NetIoBuf* pNetIoBuf = m_parts.pBufPool->Alloc();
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
            m_pClosing->CloseConnection(pSockCtxt, lSerial);
            return TALVORN_SEND_FAILED;
        }
    }
    return TALVORN_OK;
}

// ---------------------------------------------------------------- completions

void TcpConnections::RecvCompleted(void* pOwner, const Completion& c) {
    TcpConnections* pSelf = static_cast<TcpConnections*>(pOwner);
    if (c.bOk) {
        pSelf->OnRecv(c);
    } else {
        pSelf->OnFailed(c);
    }
}

void TcpConnections::SendCompleted(void* pOwner, const Completion& c) {
    TcpConnections* pSelf = static_cast<TcpConnections*>(pOwner);
    if (c.bOk) {
        pSelf->OnSend(c);
    } else {
        pSelf->OnFailed(c);
    }
}

void TcpConnections::OnRecv(const Completion& c) {
    SockCtxt* pSockCtxt = c.pSockCtxt;
    NetIoBuf* pNetIoBuf = c.pNetIoBuf;
    // The end of the handling, also when a callback ends the thread: a
    // connection closed meanwhile whose last hold this was goes back now,
    // not at an idle sweep a minute later.
    ScopeExit release([&] { m_parts.pLife->DropAndRelease(pSockCtxt, c.lSerial); });
    if (c.dwIoSize == 0) {
        m_parts.pBufPool->Free(pNetIoBuf);              // nothing in it
        m_pClosing->EndOfStream(pSockCtxt, c.lSerial);  // the peer closed the connection
        return;
    }
    StoreRelaxed(pSockCtxt->dwLastRecvTick, GetTickCount());
    // The host paused the connection while this receive was out: delivered
    // at the resume.
    if (KeepWhilePaused(pSockCtxt, pNetIoBuf, c.dwIoSize)) return;
    m_parts.pCounters->Add(NetCounters::kTcpBytesRecv, c.dwIoSize);
    // Before the hold goes: the next receive is posted and the callback has
    // returned (or ended the thread), so the data the host was handed stayed
    // valid for the whole call.
    ScopeExit buffer([&] { m_parts.pBufPool->Free(pNetIoBuf); });
    if (m_pClosing->EnterCallback(pSockCtxt)) {
        // A callback that ends the thread leaves the gate, and its connection
        // ends: no next receive, the host told of the end on another worker.
        ScopeExit ended([&] {
            m_pClosing->LeaveEndedCallback(pSockCtxt);
            m_pClosing->HandOffEnd(pSockCtxt, c.lSerial);
        });
        m_parts.pCallbacks->RaiseRecvData(SOCKTYPE_TCP, pNetIoBuf->byData, c.dwIoSize,
                                          &pSockCtxt->remoteAddr, pSockCtxt,
                                          LoadRelaxed(pSockCtxt->dwSockParam));
        ended.Dismiss();
        m_pClosing->LeaveCallback(pSockCtxt);
    }
    // On failure it has closed the connection already.
    ReceiveNext(pSockCtxt, c.lSerial);
}

void TcpConnections::OnSend(const Completion& c) {
    SockCtxt* pSockCtxt = c.pSockCtxt;
    NetIoBuf* pNetIoBuf = c.pNetIoBuf;
    const LONG lSerial = c.lSerial;
    const DWORD dwIoSize = c.dwIoSize;
    // The end of the handling, also when a callback ends the thread.
    ScopeExit release([&] { m_parts.pLife->DropAndRelease(pSockCtxt, lSerial); });
    // The whole piece leaves the count; a remainder re-posted below is
    // counted again by its post.
    const LONG lLen = static_cast<LONG>(pNetIoBuf->wsaBuf.len);
    const LONG lLeft = InterlockedExchangeAdd(&pSockCtxt->lSendBytes, -lLen) - lLen;
    InterlockedDecrement(&pSockCtxt->lSendCount);
    m_parts.pCounters->Add(NetCounters::kTcpBytesSent, dwIoSize);
    // Read after the count was taken off (see SockCtxt::lRecvHeld).
    const bool bHeld = __atomic_load_n(&pSockCtxt->lRecvHeld, __ATOMIC_SEQ_CST) != 0;
    const bool bPeerEnded = __atomic_load_n(&pSockCtxt->lPeerEnded, __ATOMIC_SEQ_CST) != 0;
    // While no receive can see the peer's data (held back, or after the
    // peer's end), a send the peer took counts for the idle rule.
    if ((bHeld || bPeerEnded) && dwIoSize > 0) {
        StoreRelaxed(pSockCtxt->dwLastRecvTick, GetTickCount());
    }
    if (bHeld && lLeft < TALVORN_UNSENT_LOW_MARK) {
        // A failed post there tells the host, who may end the thread.
        ScopeExit ended([&] { m_parts.pBufPool->Free(pNetIoBuf); });
        ResumeHeldRecv(pSockCtxt, lSerial);
        ended.Dismiss();
    }

    if (dwIoSize == 0) {
        TvLog("DoSendPosted(" TV_PTR ") Failed dwIoSize Empty, Socket:%d",
              reinterpret_cast<uintptr_t>(pSockCtxt),
              static_cast<int>(LoadRelaxed(pSockCtxt->hSocket)));
        m_parts.pBufPool->Free(pNetIoBuf);
        m_pClosing->CloseConnection(pSockCtxt, lSerial);
        return;
    }
    if (dwIoSize < pNetIoBuf->wsaBuf.len && pNetIoBuf->bySockType == SOCKTYPE_TCP) {
        TvLog("DoSendPosted(" TV_PTR ") dwIoSize < pNetIoBuf->wsaBuf.len",
              reinterpret_cast<uintptr_t>(pSockCtxt));
        // The rest is sent again with this buffer when no later piece of the
        // connection is in flight (sends post under csLock, so none can slip
        // in meanwhile). Otherwise the rest cannot follow in order, and a
        // stream with a hole would hand the peer wrong data: close it.
        bool bReposted = false;
        {
            CtxtLock lock(pSockCtxt);
            if (pSockCtxt->lUseSerial == lSerial && pSockCtxt->bUsing == 1 &&
                pSockCtxt->hSocket != INVALID_SOCKET && pSockCtxt->lSendCount == 0) {
                const DWORD dwRest = pNetIoBuf->wsaBuf.len - dwIoSize;
                std::memmove(pNetIoBuf->byData, pNetIoBuf->byData + dwIoSize, dwRest);
                pNetIoBuf->wsaBuf.len = dwRest;
                pNetIoBuf->dwBytes = 0;
                std::memset(&pNetIoBuf->overlapped, 0, sizeof(pNetIoBuf->overlapped));
                bReposted = PostSend(pNetIoBuf, pSockCtxt) == 0;
            } else {
                m_parts.pBufPool->Free(pNetIoBuf);
            }
        }
        if (!bReposted) m_pClosing->CloseConnection(pSockCtxt, lSerial);
    } else {
        m_parts.pBufPool->Free(pNetIoBuf);
    }
    if (m_pClosing->EnterCallback(pSockCtxt)) {
        // A callback that ends the thread leaves the gate, and its connection
        // ends, the host told on another worker.
        ScopeExit ended([&] {
            m_pClosing->LeaveEndedCallback(pSockCtxt);
            m_pClosing->HandOffEnd(pSockCtxt, lSerial);
        });
        m_parts.pCallbacks->RaiseSendComplete(pSockCtxt, LoadRelaxed(pSockCtxt->dwSockParam));
        ended.Dismiss();
        m_pClosing->LeaveCallback(pSockCtxt);
    }
    // The peer has ended, and this was the last send the host had posted
    // before: the connection closes now that everything has gone out.
    if (__atomic_load_n(&pSockCtxt->lPeerEnded, __ATOMIC_SEQ_CST) != 0 &&
        __atomic_load_n(&pSockCtxt->lSendCount, __ATOMIC_SEQ_CST) == 0) {
        m_pClosing->CloseSockCtxt(pSockCtxt, lSerial);
    }
}

void TcpConnections::OnFailed(const Completion& c) {
    SockCtxt* pSockCtxt = c.pSockCtxt;
    if (c.nOperator == SEND_POSTED) {
        InterlockedExchangeAdd(&pSockCtxt->lSendBytes, -static_cast<LONG>(c.pNetIoBuf->wsaBuf.len));
        InterlockedDecrement(&pSockCtxt->lSendCount);
    }
    if (!c.bQuiet) {
        TvLog("NetIoThreadProcess GQCS TCP SOCKET Failed(SockCtxt:" TV_PTR
              ", SOCKET:%d, OPERATOR:%d, ERROR:%d)",
              reinterpret_cast<uintptr_t>(pSockCtxt), c.nSocket, c.nOperator,
              static_cast<int>(c.dwError));
    }
    // Its buffer first: the disconnect callback OperationFailed raises may
    // end the thread.
    m_parts.pBufPool->Free(c.pNetIoBuf);
    m_pClosing->OperationFailed(pSockCtxt, c.lSerial);
}

// ---------------------------------------------------------------- queries and references

int TcpConnections::GetConnIOCount(SockCtxt* pSockCtxt, int32_t* pnIoCount) {
    CtxtLock lock(pSockCtxt);
    if (!IsOpenConn(pSockCtxt)) return TALVORN_BAD_HANDLE;
    *pnIoCount = LoadAcquire(pSockCtxt->lIoCount) + pSockCtxt->lHostRefs;
    return TALVORN_OK;
}

int TcpConnections::GetConnSendBytes(SockCtxt* pSockCtxt, DWORD* pdwBytes) {
    CtxtLock lock(pSockCtxt);
    if (!IsOpenConn(pSockCtxt)) return TALVORN_BAD_HANDLE;
    // Never below 0: a piece's completion may be counted off on a worker
    // just before its post's add is seen here.
    const LONG lBytes = LoadAcquire(pSockCtxt->lSendBytes);
    *pdwBytes = lBytes > 0 ? static_cast<DWORD>(lBytes) : 0;
    return TALVORN_OK;
}

int TcpConnections::AddConnReg(SockCtxt* pSockCtxt) {
    CtxtLock lock(pSockCtxt);
    if (!TakesHostRef(pSockCtxt) || !ContextLife::AddHostRef(pSockCtxt)) {
        return TALVORN_NULL_HANDLE;
    }
    return TALVORN_OK;
}

int TcpConnections::DelConnReg(SockCtxt* pSockCtxt) {
    LONG lSerial;
    {
        CtxtLock lock(pSockCtxt);
        // Only a reference the host took can be dropped.
        bool bLast = false;
        if (!TakesHostRef(pSockCtxt) || !ContextLife::DropHostRef(pSockCtxt, &bLast)) {
            return TALVORN_NULL_HANDLE;
        }
        if (!bLast) return TALVORN_OK;
        lSerial = pSockCtxt->lUseSerial;
    }
    // A closed context held only by this reference goes back now; without
    // this, a closed listener (never swept) would stay out of the pool until
    // the service stops.
    m_parts.pLife->TryRelease(pSockCtxt, lSerial);
    return TALVORN_OK;
}
