// SPDX-License-Identifier: MIT
// Completion dispatch: the loop of the worker threads. Each completion is
// routed by its buffer's operation code; every completion takes one off its
// context's lIoCount (interlocked), after the handler on the success path, so
// a context cannot be released under a running handler.
#include "log/LogFile.h"
#include "log/LogLimit.h"
#include "pool/AtomicField.h"
#include "pool/AutoLock.h"
#include "service/NetService.h"

#include <cstring>

DWORD WINAPI NetService::WorkerEntry(LPVOID pParam) {
    return NetIoThreadProcess(static_cast<NetService*>(pParam));
}

DWORD NetService::NetIoThreadProcess(NetService* pService) {
    TvLog("NetIoThreadProcess(%d) Begin", static_cast<int>(GetCurrentThreadId()));
    // Every completion gives a buffer back and most handlers take one: the
    // worker keeps a few of its own in front of the pool's lock. The stop
    // joins the workers before it deletes the pool.
    pService->m_pNetIoBufPool->AttachThread();
    pService->m_counters.AttachThread();
    // At most MAX_WORKER_THREADS workers run between two starts.
    volatile LONG* const plMark =
        &pService->m_workerMarks[InterlockedIncrement(&pService->m_lNextWorkerMark) - 1].lMark;
    LONG lMark = 1;  // waiting, as a mark starts
    for (;;) {
        DWORD dwIoSize = 0;
        ULONG_PTR ulKey = 0;
        OVERLAPPED* pOverlapped = nullptr;
        BOOL bOk = GetQueuedCompletionStatus(pService->m_hCompletionPort, &dwIoSize, &ulKey,
                                             &pOverlapped, INFINITE);
        DWORD dwError = bOk ? 0 : static_cast<DWORD>(WSAGetLastError());
        if (pOverlapped == nullptr) {
            // The empty completion of StopThreads, or the port itself failed.
            TvLog("NetIoThreadProcess(%d) Exit", static_cast<int>(GetCurrentThreadId()));
            pService->m_pNetIoBufPool->DetachThread();
            pService->m_counters.DetachThread();
            return 0;
        }
        __atomic_store_n(plMark, ++lMark, __ATOMIC_RELEASE);  // even: in a handler
        try {
            pService->HandleCompletion(bOk, dwError, dwIoSize, reinterpret_cast<SockCtxt*>(ulKey),
                                       reinterpret_cast<NetIoBuf*>(pOverlapped));
        } catch (...) {
            TvLog("Exception ");
        }
        // Everything this handler reached is let go of before the mark says so.
        __atomic_store_n(plMark, ++lMark, __ATOMIC_RELEASE);
    }
}

void NetService::HandleCompletion(BOOL bOk, DWORD dwError, DWORD dwIoSize, SockCtxt* pSockCtxt,
                                  NetIoBuf* pNetIoBuf) {
    // Read before any handler: the handlers give the buffer back to the pool,
    // after which another thread may already be using it.
    const int nOperator = pNetIoBuf->nOperator;
    const LONG lSerial = pNetIoBuf->lCtxtSerial;
    const BYTE byCtxType = pSockCtxt->bySockType;

    // A connect has a course of its own, success or failure: the host hears
    // of either through its result callback, never as a disconnect.
    if (nOperator == CONNECT_POSTED) {
        DoConnectPosted(bOk, dwError, pNetIoBuf, pSockCtxt);
        return;
    }

    if (bOk) {
        switch (nOperator) {
            case ACCEPT_POSTED:
                DoAcceptPosted(pNetIoBuf, pSockCtxt);
                break;
            case SEND_POSTED:
                DoSendPosted(pNetIoBuf, pSockCtxt, dwIoSize);
                break;
            case RECV_POSTED:
                DoRecvPosted(pNetIoBuf, pSockCtxt, dwIoSize);
                break;
            default:
                break;
        }
        // A closed context whose last operation succeeded goes back to the
        // pool here: a listener whose last accept succeeded after its close,
        // an endpoint whose last datagram was still queued, a connection
        // whose handler ended it (the peer's close, an empty receive handed
        // over for a host's close) or that the host closed while this
        // completion was being handled. No later completion would release
        // it, and the idle sweep would only a minute later.
        if (InterlockedDecrement(&pSockCtxt->lIoCount) == 0) TryReleaseClosed(pSockCtxt, lSerial);
        return;
    }

    const SOCKET hSocketNow = LoadRelaxed(pSockCtxt->hSocket);
    const int nSocket = static_cast<int>(hSocketNow);
    // A receive or send of a socket the library has closed already fails
    // because of that close, and is not logged: a connection that ends with
    // a long send queue, or an endpoint closed with its receives posted,
    // would otherwise write one line per operation, and the log writes
    // would hold up the workers (and so the accepts and every other
    // connection) while they drain. Whatever ended the connection was
    // logged while its socket was still open.
    const bool bQuiet = nOperator != ACCEPT_POSTED && hSocketNow == INVALID_SOCKET;
    // What fails on an endpoint a remote peer chooses (an oversized datagram,
    // an ICMP answer): its lines are written at a bounded rate.
    void (*const pfnLog)(const char*, ...) = byCtxType == SOCKTYPE_UDP ? TvLogPeer : TvLog;
    if (!bQuiet) {
        pfnLog(
            "NetIoThreadProcess GQCS Failed(SockCtxt:" TV_PTR ", SOCKET:%d, OPERATOR:%d, ERROR:%d)",
            reinterpret_cast<uintptr_t>(pSockCtxt), nSocket, nOperator, static_cast<int>(dwError));
    }
    if (nOperator == SEND_POSTED && byCtxType == SOCKTYPE_TCP) {
        InterlockedExchangeAdd(&pSockCtxt->lSendBytes, -static_cast<LONG>(pNetIoBuf->wsaBuf.len));
        InterlockedDecrement(&pSockCtxt->lSendCount);
    }
    if (nOperator != ACCEPT_POSTED && byCtxType != SOCKTYPE_UDP) {
        if (!bQuiet) {
            TvLog("NetIoThreadProcess GQCS TCP SOCKET Failed(SockCtxt:" TV_PTR
                  ", SOCKET:%d, OPERATOR:%d, ERROR:%d)",
                  reinterpret_cast<uintptr_t>(pSockCtxt), nSocket, nOperator,
                  static_cast<int>(dwError));
        }
        // The host is told while this operation still counts: until then no
        // other thread (IOCP_CloseTcpConn, a dropped reference) can release
        // the context, so the use this operation belongs to cannot end
        // unreported. Then the count is taken off, so that the last failing
        // operation of a closed connection releases it.
        NotifyDisconnect(pSockCtxt, lSerial);
        InterlockedDecrement(&pSockCtxt->lIoCount);
        CloseSockCtxt(pSockCtxt, lSerial);
        m_pNetIoBufPool->Free(pNetIoBuf);
        return;
    }
    // Taken off before the teardown, so the last failing operation of a closed
    // listener or endpoint can release it; the teardown below then acts only
    // while the context still serves the use this operation was posted for
    // (lSerial).
    const LONG lLeft = InterlockedDecrement(&pSockCtxt->lIoCount);

    if (nOperator == ACCEPT_POSTED) {
        TvLog("NetIoThreadProcess GQCS ACCEPT_POSTED Failed(SockCtxt:" TV_PTR
              ", SOCKET:%d, OPERATOR:%d, ERROR:%d)",
              reinterpret_cast<uintptr_t>(pSockCtxt), nSocket, nOperator,
              static_cast<int>(dwError));
        if (pNetIoBuf->hAcceptSocket != INVALID_SOCKET) {
            closesocket(pNetIoBuf->hAcceptSocket);
            pNetIoBuf->hAcceptSocket = INVALID_SOCKET;
        }
        bool bOpen;
        {
            AutoLock lock(&pSockCtxt->csLock);
            bOpen = pSockCtxt->lUseSerial == lSerial && pSockCtxt->hSocket != INVALID_SOCKET &&
                    pSockCtxt->bUsing == 1;
        }
        if (bOpen) {
            PostAcceptEx(pSockCtxt, 1);
        } else {
            TryReleaseClosed(pSockCtxt, lSerial);
        }
    } else if (byCtxType == SOCKTYPE_UDP) {
        if (!bQuiet) {
            TvLogPeer("NetIoThreadProcess GQCS UDP SOCKET Failed(SockCtxt:" TV_PTR
                      ", SOCKET:%d, OPERATOR:%d, ERROR:%d)",
                      reinterpret_cast<uintptr_t>(pSockCtxt), nSocket, nOperator,
                      static_cast<int>(dwError));
        }
        // A datagram larger than the receive's buffer (ERROR_MORE_DATA) is
        // dropped, and its receive replaced as after a closed port's answer:
        // otherwise any peer could take the endpoint's receives away, one
        // oversized datagram each, until it heard nothing more.
        if (nOperator == RECV_POSTED && (dwError == ERROR_PORT_UNREACHABLE ||
                                         dwError == ERROR_MORE_DATA || dwError == WSAEMSGSIZE)) {
            PostUdpRecv(pSockCtxt, 1, lSerial);
        }
        if (lLeft == 0) TryReleaseClosed(pSockCtxt, lSerial);  // a closed endpoint's last one
    }
    m_pNetIoBufPool->Free(pNetIoBuf);
}

void NetService::DoSendPosted(NetIoBuf* pNetIoBuf, SockCtxt* pSockCtxt, DWORD dwIoSize) {
    const LONG lSerial = pNetIoBuf->lCtxtSerial;
    const bool bTcp = pSockCtxt->bySockType == SOCKTYPE_TCP;
    if (bTcp) {
        // The whole piece leaves the count; a remainder re-posted below is
        // counted again by its post.
        const LONG lLen = static_cast<LONG>(pNetIoBuf->wsaBuf.len);
        const LONG lLeft = InterlockedExchangeAdd(&pSockCtxt->lSendBytes, -lLen) - lLen;
        InterlockedDecrement(&pSockCtxt->lSendCount);
        CountTcpSent(dwIoSize);
        // Read after the count was taken off (see SockCtxt::lRecvHeld).
        const bool bHeld = __atomic_load_n(&pSockCtxt->lRecvHeld, __ATOMIC_SEQ_CST) != 0;
        const bool bPeerEnded = __atomic_load_n(&pSockCtxt->lPeerEnded, __ATOMIC_SEQ_CST) != 0;
        // While no receive can see the peer's data (held back, or after the
        // peer's end), a send the peer took counts for the idle rule.
        if ((bHeld || bPeerEnded) && dwIoSize > 0) {
            StoreRelaxed(pSockCtxt->dwLastRecvTick, GetTickCount());
        }
        if (bHeld && lLeft < TALVORN_UNSENT_LOW_MARK) ResumeHeldRecv(pSockCtxt, lSerial);
    } else if (dwIoSize > 0) {
        CountUdpSent();  // a datagram goes whole or not at all
    }

    if (dwIoSize == 0) {
        TvLog("DoSendPosted(" TV_PTR ") Failed dwIoSize Empty, Socket:%d",
              reinterpret_cast<uintptr_t>(pSockCtxt),
              static_cast<int>(LoadRelaxed(pSockCtxt->hSocket)));
        m_pNetIoBufPool->Free(pNetIoBuf);
        CloseConnection(pSockCtxt, lSerial);
        return;
    }
    if (dwIoSize < pNetIoBuf->wsaBuf.len && pNetIoBuf->bySockType == SOCKTYPE_TCP && bTcp) {
        TvLog("DoSendPosted(" TV_PTR ") dwIoSize < pNetIoBuf->wsaBuf.len",
              reinterpret_cast<uintptr_t>(pSockCtxt));
        // The rest is sent again with this buffer when no later piece of the
        // connection is in flight (SendTcpData posts under csLock, so none can
        // slip in meanwhile). Otherwise the rest cannot follow in order, and a
        // stream with a hole would hand the peer wrong data: close it.
        bool bReposted = false;
        {
            AutoLock lock(&pSockCtxt->csLock);
            if (pSockCtxt->lUseSerial == lSerial && pSockCtxt->bUsing == 1 &&
                pSockCtxt->hSocket != INVALID_SOCKET && pSockCtxt->lSendCount == 0) {
                const DWORD dwRest = pNetIoBuf->wsaBuf.len - dwIoSize;
                std::memmove(pNetIoBuf->byData, pNetIoBuf->byData + dwIoSize, dwRest);
                pNetIoBuf->wsaBuf.len = dwRest;
                pNetIoBuf->dwBytes = 0;
                std::memset(&pNetIoBuf->overlapped, 0, sizeof(pNetIoBuf->overlapped));
                bReposted = PostSend(pNetIoBuf, pSockCtxt) == 0;
            } else {
                m_pNetIoBufPool->Free(pNetIoBuf);
            }
        }
        if (!bReposted) CloseConnection(pSockCtxt, lSerial);
    } else {
        m_pNetIoBufPool->Free(pNetIoBuf);
    }
    if (!bTcp) {
        RaiseSendComplete(pSockCtxt, LoadRelaxed(pSockCtxt->dwSockParam));
        return;
    }
    if (EnterConnCallback(pSockCtxt)) {
        RaiseSendComplete(pSockCtxt, LoadRelaxed(pSockCtxt->dwSockParam));
        LeaveConnCallback(pSockCtxt);
    }
    // The peer has ended, and this was the last send the host had posted
    // before: the connection closes now that everything has gone out.
    if (__atomic_load_n(&pSockCtxt->lPeerEnded, __ATOMIC_SEQ_CST) != 0 &&
        __atomic_load_n(&pSockCtxt->lSendCount, __ATOMIC_SEQ_CST) == 0) {
        CloseSockCtxt(pSockCtxt, lSerial);
    }
}

void NetService::DoRecvPosted(NetIoBuf* pNetIoBuf, SockCtxt* pSockCtxt, DWORD dwIoSize) {
    const LONG lSerial = pNetIoBuf->lCtxtSerial;
    if (dwIoSize > 0) {
        StoreRelaxed(pSockCtxt->dwLastRecvTick, GetTickCount());
        if (pSockCtxt->bySockType == SOCKTYPE_TCP) {
            // The host paused the connection while this receive was out:
            // delivered at the resume.
            if (KeepWhilePaused(pSockCtxt, pNetIoBuf, dwIoSize)) return;
            CountTcpRecv(dwIoSize);
            if (EnterConnCallback(pSockCtxt)) {
                RaiseRecvData(SOCKTYPE_TCP, pNetIoBuf->byData, dwIoSize, &pSockCtxt->remoteAddr,
                              pSockCtxt, LoadRelaxed(pSockCtxt->dwSockParam));
                LeaveConnCallback(pSockCtxt);
            }
            // On failure it has closed the connection already.
            ReceiveNext(pSockCtxt, lSerial);
        } else {
            CountUdpRecv();
            RaiseRecvData(pSockCtxt->bySockType, pNetIoBuf->byData, dwIoSize, &pNetIoBuf->fromAddr,
                          pSockCtxt, LoadRelaxed(pSockCtxt->dwSockParam));
            PostUdpRecv(pSockCtxt, 1);
        }
    } else if (pSockCtxt->bySockType == SOCKTYPE_TCP) {
        EndOfStream(pSockCtxt, lSerial);  // the peer closed the connection
    } else {
        TvLogPeer("DoRecvPosted SOCK_DGRAM Failed");  // any peer may send empty datagrams
        PostUdpRecv(pSockCtxt, 1);
    }
    // Last: the next receive is posted and the callback has returned, so the
    // data the host was handed stayed valid for the whole call.
    m_pNetIoBufPool->Free(pNetIoBuf);
}
