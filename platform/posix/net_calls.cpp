// SPDX-License-Identifier: MIT
// The data calls of Windows Sockets (see net_calls.h).
#include "platform/posix/net_calls.h"

#include <poll.h>

#include <cstring>
#include <ctime>

#include "platform/posix/errors.h"
#include "platform/posix/net_attempt.h"
#include "platform/posix/net_datagram.h"
#include "platform/posix/net_reactor.h"
#include "platform/posix/net_stream.h"
#include "platform/posix/port.h"

namespace {

// ---------------------------------------------------------------- blocking

// Waits for readiness of a descriptor within what is left of a time-out
// (dwTimeoutMs 0: none). False when the time-out passed.
class BlockTimer {
  public:
    explicit BlockTimer(DWORD dwTimeoutMs) : m_dwTimeoutMs(dwTimeoutMs) {
        clock_gettime(CLOCK_MONOTONIC, &m_start);
    }
    bool Wait(int fd, short nEvents) const {
        int nMs = -1;
        if (m_dwTimeoutMs != 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long long llElapsed = (now.tv_sec - m_start.tv_sec) * 1000LL +
                                        (now.tv_nsec - m_start.tv_nsec) / 1000000LL;
            if (llElapsed >= m_dwTimeoutMs) return false;
            nMs = static_cast<int>(m_dwTimeoutMs - llElapsed);
        }
        pollfd pfd = {fd, nEvents, 0};
        const int r = ::poll(&pfd, 1, nMs);
        return r != 0;  // a failed poll (EINTR) lets the caller try again
    }

  private:
    DWORD m_dwTimeoutMs;
    timespec m_start;
};

// The slot again after a wait with its lock released, if it is still the
// same socket; a socket closed meanwhile ends the call as Windows ends a
// blocking call cancelled by closesocket.
bool Relock(TvSockSlot* pSlot, uint32_t dwGen) {
    pthread_mutex_lock(&pSlot->lock);
    if (pSlot->bOpen && pSlot->dwGen == dwGen) return true;
    TvUnlockSlot(pSlot);
    return false;
}

int BlockFail(TvSockSlot* pSlot, bool bLocked, uint32_t dwGen, int nWsaError) {
    if (!bLocked) bLocked = Relock(pSlot, dwGen);
    if (bLocked) {
        --pSlot->wBlocked;
        TvUnlockSlot(pSlot);
    }
    TvSetLastError(static_cast<DWORD>(nWsaError));
    return SOCKET_ERROR;
}

int BlockDone(TvSockSlot* pSlot, size_t n) {
    --pSlot->wBlocked;
    TvUnlockSlot(pSlot);
    return static_cast<int>(n);
}

// Waits, the lock released, for the readiness an attempt wanted. 0 when the
// call is to try again (the slot locked), else the call's result.
int BlockWait(TvSockSlot* pSlot, int fd, uint32_t dwGen, const BlockTimer& timer, short nEvents) {
    TvUnlockSlot(pSlot);
    const bool bInTime = timer.Wait(fd, nEvents);
    if (!Relock(pSlot, dwGen)) return BlockFail(pSlot, false, dwGen, WSAEINTR);
    if (!bInTime) return BlockFail(pSlot, true, dwGen, WSAETIMEDOUT);
    return 0;
}

// Operations a blocking call finished for others (receives failed by a port
// unreachable or a reset) go to the socket's port.
void PushDone(TvSockSlot* pSlot, TvOpList* pDone) {
    if (!pDone->Empty() && pSlot->pPort != nullptr) pSlot->pPort->Push(pDone);
}

const int kPassedFlags = MSG_OOB | MSG_PEEK | MSG_DONTROUTE;

// A source buffer: one shorter than any name is refused before the socket
// is known, one shorter than its family's name after (FromFitsFamily).
bool ValidFrom(const sockaddr* pFrom, const int* pFromLen) {
    if (pFrom != nullptr &&
        (pFromLen == nullptr || *pFromLen < static_cast<int>(sizeof(sockaddr_in)))) {
        TvSetLastError(WSAEFAULT);
        return false;
    }
    return true;
}

int FromFitsFamily(const sockaddr* pFrom, const int* pFromLen, int nFamily) {
    return pFrom != nullptr && *pFromLen < TvNameLen(nFamily) ? WSAEFAULT : 0;
}

// A destination: the first look before the socket is known; the check
// against its family comes with the copy (TvCopyTo).
bool ValidTo(const sockaddr* pTo, int nToLen) {
    if (pTo == nullptr) return true;
    if (const int nError = TvNameFirstCheck(pTo, nToLen); nError != 0) {
        TvSetLastError(static_cast<DWORD>(nError));
        return false;
    }
    return true;
}

}  // namespace

int TvBlockingRecv(SOCKET s, WSABUF* pBufs, DWORD dwCount, int nFlags, sockaddr* pFrom,
                   int* pFromLen) {
    if (!ValidFrom(pFrom, pFromLen)) return SOCKET_ERROR;
    // A record on the stack for the attempts; the caller's array outlives
    // the call, so it is used as it is.
    OVERLAPPED ov = {};
    TvInitOp(&ov, TV_OP_RECV, pBufs, dwCount, false);
    TvOp* const pOp = TvOpOf(&ov);
    pOp->u.recvFrom.pFrom = pFrom;
    pOp->u.recvFrom.pFromLen = pFromLen;
    const bool bWaitAll = (nFlags & MSG_WAITALL) != 0 && dwCount == 1;
    const int nPass = nFlags & kPassedFlags;

    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return SOCKET_ERROR;
    if (const int nError = FromFitsFamily(pFrom, pFromLen, pSlot->byFamily); nError != 0) {
        TvUnlockSlot(pSlot);
        TvSetLastError(static_cast<DWORD>(nError));
        return SOCKET_ERROR;
    }
    ++pSlot->wBlocked;
    const uint32_t dwGen = pSlot->dwGen;
    const BlockTimer timer(pSlot->dwRcvTimeo);
    size_t nGot = 0;
    for (;;) {
        TvAttempt attempt;
        // Without the port's events to keep it, the readiness cache is not
        // asked: the call always tries the kernel.
        if (pSlot->byType == SOCK_STREAM) {
            TvOp part = *pOp;
            if (bWaitAll) {
                part.pBuf += nGot;
                part.dwLen -= static_cast<uint32_t>(nGot);
            }
            attempt = TvTryRecv(pSlot, fd, &part, nPass, false);
            if (attempt.outcome == TV_DONE) {
                const size_t n = attempt.nBytes;
                nGot += n;
                if (!bWaitAll || n == 0 || nGot == pOp->dwLen) return BlockDone(pSlot, nGot);
                continue;
            }
        } else {
            TvOpList done;
            attempt = TvTryRecvFrom(pSlot, fd, pOp, nPass, false, false, &done);
            PushDone(pSlot, &done);
            if (attempt.outcome == TV_DONE) {
                if (attempt.dwStatus == ERROR_MORE_DATA) {
                    return BlockFail(pSlot, true, dwGen, WSAEMSGSIZE);
                }
                return BlockDone(pSlot, attempt.nBytes);
            }
        }
        if (attempt.outcome == TV_FAILED) return BlockFail(pSlot, true, dwGen, attempt.nWsaError);
        if (pSlot->bUserNonBlocking) return BlockFail(pSlot, true, dwGen, WSAEWOULDBLOCK);
        if (const int r = BlockWait(pSlot, fd, dwGen, timer, POLLIN); r != 0) return r;
    }
}

int TvBlockingSend(SOCKET s, const WSABUF* pBufs, DWORD dwCount, int nFlags, const sockaddr* pTo,
                   int nToLen) {
    if (!ValidTo(pTo, nToLen)) return SOCKET_ERROR;
    OVERLAPPED ov = {};
    TvInitOp(&ov, TV_OP_SEND, const_cast<WSABUF*>(pBufs), dwCount, false);
    TvOp* const pOp = TvOpOf(&ov);
    const size_t nTotal = TvOpTotal(pOp);
    (void)nFlags;  // MSG_OOB and MSG_DONTROUTE are not used by anything this layer serves

    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return SOCKET_ERROR;
    if (const int nError = TvCopyTo(pOp, pTo, nToLen, pSlot->byFamily); nError != 0) {
        TvUnlockSlot(pSlot);
        TvSetLastError(static_cast<DWORD>(nError));
        return SOCKET_ERROR;
    }
    ++pSlot->wBlocked;
    const uint32_t dwGen = pSlot->dwGen;
    const BlockTimer timer(pSlot->dwSndTimeo);
    const bool bStream = pSlot->byType == SOCK_STREAM;
    if (!bStream && nTotal > kTvMaxDatagram) return BlockFail(pSlot, true, dwGen, WSAEMSGSIZE);
    size_t nSent = 0;
    // Overlapped sends held or queued go out before these bytes.
    if (bStream) TvFlushWrites(pSlot, fd);
    for (;;) {
        TvAttempt attempt;
        TvOpList done;
        if (bStream) {
            if (pSlot->bSendShut) return BlockFail(pSlot, true, dwGen, WSAESHUTDOWN);
            ov.InternalHigh = nSent;  // the progress the attempt goes on from
            size_t nOffered = 0;
            attempt = TvTrySend(pSlot, fd, pOp, &nOffered);
            if (attempt.outcome == TV_DONE) {
                nSent += attempt.nBytes;
                if (nSent >= nTotal) return BlockDone(pSlot, nSent);
                continue;
            }
            if (attempt.outcome == TV_FAILED) TvNoteBroken(pSlot, fd, &done);
        } else {
            attempt = TvTrySendTo(pSlot, fd, pOp, -1, &done);
            if (attempt.outcome == TV_DONE) {
                PushDone(pSlot, &done);
                return BlockDone(pSlot, attempt.nBytes);
            }
        }
        PushDone(pSlot, &done);
        if (attempt.outcome == TV_FAILED) return BlockFail(pSlot, true, dwGen, attempt.nWsaError);
        // A nonblocking socket reports what it took, or "would block" if nothing.
        if (pSlot->bUserNonBlocking) {
            if (nSent > 0) return BlockDone(pSlot, nSent);
            return BlockFail(pSlot, true, dwGen, WSAEWOULDBLOCK);
        }
        if (const int r = BlockWait(pSlot, fd, dwGen, timer, POLLOUT); r != 0) return r;
    }
}

// ---------------------------------------------------------------- the calls

namespace {

// What one of the four data calls asks: a receive (lpFlags, lpFrom) or a
// send (dwFlags, lpTo), blocking without an OVERLAPPED.
struct DataCall {
    bool bSend;
    SOCKET s;
    LPWSABUF lpBuffers;
    DWORD dwBufferCount;
    LPDWORD lpBytes;
    LPDWORD lpFlags;  // a receive's flags, in and out
    DWORD dwFlags;    // a send's flags
    sockaddr* lpFrom;
    int* lpFromlen;
    const sockaddr* lpTo;
    int iTolen;
    LPWSAOVERLAPPED lpOverlapped;
    LPWSAOVERLAPPED_COMPLETION_ROUTINE lpRoutine;
};

int Blocking(const DataCall& call) {
    const int n =
        call.bSend ? TvBlockingSend(call.s, call.lpBuffers, call.dwBufferCount,
                                    static_cast<int>(call.dwFlags), call.lpTo, call.iTolen)
                   : TvBlockingRecv(call.s, call.lpBuffers, call.dwBufferCount,
                                    call.lpFlags != nullptr ? static_cast<int>(*call.lpFlags) : 0,
                                    call.lpFrom, call.lpFromlen);
    if (n == SOCKET_ERROR) return SOCKET_ERROR;
    if (call.lpBytes != nullptr) *call.lpBytes = static_cast<DWORD>(n);
    if (!call.bSend && call.lpFlags != nullptr) *call.lpFlags = 0;
    return 0;
}

int Transfer(const DataCall& call) {
    if (call.lpRoutine != nullptr) {
        TvSetLastError(WSAEOPNOTSUPP);  // completion routines are not served
        return SOCKET_ERROR;
    }
    if (call.lpBuffers == nullptr || call.dwBufferCount == 0) {
        TvSetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (call.lpOverlapped == nullptr) return Blocking(call);
    if (call.bSend ? !ValidTo(call.lpTo, call.iTolen) : !ValidFrom(call.lpFrom, call.lpFromlen)) {
        return SOCKET_ERROR;
    }
    if (!TvInitOp(call.lpOverlapped, call.bSend ? TV_OP_SEND : TV_OP_RECV, call.lpBuffers,
                  call.dwBufferCount, true)) {
        TvSetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    TvOp* pOp = TvOpOf(call.lpOverlapped);
    int fd;
    TvSockSlot* pSlot = TvLockSocket(call.s, &fd);
    if (pSlot == nullptr) return TvPostFailed(nullptr, pOp, WSAENOTSOCK, nullptr);
    // Overlapped operations of this layer complete through a port only.
    if (pSlot->pPort == nullptr) return TvPostFailed(pSlot, pOp, WSAEINVAL, nullptr);
    const bool bStream = pSlot->byType == SOCK_STREAM;
    if (call.bSend) {
        if (bStream) return TvStartStreamSend(pSlot, fd, pOp, call.lpBytes);
        const int nError = TvCopyTo(pOp, call.lpTo, call.iTolen, pSlot->byFamily);
        if (nError != 0) return TvPostFailed(pSlot, pOp, nError, nullptr);
        return TvStartDatagramSend(pSlot, fd, pOp, call.lpBytes);
    }
    if (const int nError = FromFitsFamily(call.lpFrom, call.lpFromlen, pSlot->byFamily);
        nError != 0) {
        return TvPostFailed(pSlot, pOp, nError, nullptr);
    }
    if (call.lpFlags != nullptr) *call.lpFlags = 0;
    return bStream ? TvStartStreamRecv(pSlot, fd, pOp, call.lpBytes)
                   : TvStartDatagramRecv(pSlot, fd, pOp, call.lpFrom, call.lpFromlen, call.lpBytes);
}

}  // namespace

int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
            LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    return Transfer({false, s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, 0, nullptr,
                     nullptr, nullptr, 0, lpOverlapped, lpCompletionRoutine});
}

int WSARecvFrom(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
                LPDWORD lpFlags, struct sockaddr* lpFrom, int* lpFromlen,
                LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    return Transfer({false, s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, 0, lpFrom,
                     lpFromlen, nullptr, 0, lpOverlapped, lpCompletionRoutine});
}

int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
            DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    return Transfer({true, s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, nullptr, dwFlags,
                     nullptr, nullptr, nullptr, 0, lpOverlapped, lpCompletionRoutine});
}

int WSASendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
              DWORD dwFlags, const struct sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    return Transfer({true, s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, nullptr, dwFlags,
                     nullptr, nullptr, lpTo, iTolen, lpOverlapped, lpCompletionRoutine});
}
