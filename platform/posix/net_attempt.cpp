// SPDX-License-Identifier: MIT
// The attempts of the operations (see net_attempt.h): each makes its system
// call on a locked slot and turns what the kernel said into a verdict.
#include "platform/posix/net_attempt.h"

#include <linux/errqueue.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "platform/posix/errors.h"

namespace {

#ifdef IOV_MAX
const int kMaxIov = IOV_MAX;
#else
const int kMaxIov = 1024;
#endif

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A failure the socket's own state makes, not a call.
TvAttempt FailedWith(DWORD dwStatus, int nWsaError) {
    return TvAttempt{TV_FAILED, dwStatus, nWsaError, 0, 0};
}

// ---------------------------------------------------------------- UDP errors

// A datagram socket's pending ICMP error, which Linux also hands to the next
// receive or send: the error queue says what it was. Linux clears it as it
// reports it, so the call is simply made again; a bound on the rounds (the
// attempt's counter) keeps an error that does not go away from looping.
const int kMaxIcmpRounds = 8;
bool IsIcmpErrno(int err, int* pnRounds) {
    const bool bIcmp = err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH ||
                       err == EHOSTDOWN || err == ENETDOWN || err == EPROTO;
    return bIcmp && (*pnRounds)++ < kMaxIcmpRounds;
}

// Reads the error queue empty; the number of ICMP port unreachables in it.
// Other ICMP errors are not reported by Windows Sockets and are dropped.
unsigned DrainErrQueue(int fd) {
    unsigned nUnreachable = 0;
    for (;;) {
        char byData[1];
        iovec iov = {byData, sizeof(byData)};
        TvSockName offender;
        alignas(cmsghdr) char byControl[256];
        msghdr msg = {};
        msg.msg_name = &offender;
        msg.msg_namelen = sizeof(offender);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = byControl;
        msg.msg_controllen = sizeof(byControl);
        if (::recvmsg(fd, &msg, MSG_ERRQUEUE) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (cmsghdr* pCm = CMSG_FIRSTHDR(&msg); pCm != nullptr; pCm = CMSG_NXTHDR(&msg, pCm)) {
            // An IPv6 socket reports through IPV6_RECVERR, also what ICMP
            // said of an IPv4 peer of a dual-stack socket.
            const bool bV4 = pCm->cmsg_level == IPPROTO_IP && pCm->cmsg_type == IP_RECVERR;
            const bool bV6 = pCm->cmsg_level == IPPROTO_IPV6 && pCm->cmsg_type == IPV6_RECVERR;
            if (!bV4 && !bV6) continue;
            sock_extended_err ee;
            std::memcpy(&ee, CMSG_DATA(pCm), sizeof(ee));
            // Port unreachable: ICMP destination unreachable (3) code 3,
            // ICMPv6 destination unreachable (1) code 4.
            if ((ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_type == 3 && ee.ee_code == 3) ||
                (ee.ee_origin == SO_EE_ORIGIN_ICMP6 && ee.ee_type == 1 && ee.ee_code == 4)) {
                ++nUnreachable;
            }
        }
    }
    return nUnreachable;
}

// Each port unreachable fails one queued receive, oldest first, or, with
// none queued, the next receive to come.
void ReportUnreachable(TvSockSlot* pSlot, unsigned nCount, TvOpList* pDone) {
    if (!pSlot->bUdpReport) return;
    for (; nCount > 0; --nCount) {
        TvOp* pOp = pSlot->reads.PopFront();
        if (pOp != nullptr) {
            TvFinishInto(pSlot, pOp, ERROR_PORT_UNREACHABLE, 0, pDone);
        } else if (pSlot->wUnreported < 0xFFFF) {
            ++pSlot->wUnreported;
        }
    }
}

enum IcmpStep {
    kIcmpNone,      // not an ICMP error (or past the bound): the call failed
    kIcmpAgain,     // reported to the others: the call is made again
    kIcmpFailHead,  // the queued head takes a port unreachable itself
};

// A datagram call met err: a pending ICMP error is reported, the port
// unreachables the error queue holds behind it (if the queue lost the entry,
// it is bounded, the error itself still counts as one). pHead: the operation
// tried, when it is the head of the read queue (it takes the first).
IcmpStep AbsorbIcmp(TvSockSlot* pSlot, int fd, int err, TvOp* pHead, int* pnRounds,
                    TvOpList* pDone) {
    if (!IsIcmpErrno(err, pnRounds)) return kIcmpNone;
    unsigned n = DrainErrQueue(fd);
    if (n == 0 && err == ECONNREFUSED) n = 1;
    if (pHead != nullptr && n > 0 && pSlot->bUdpReport) {
        pSlot->reads.PopFront();
        ReportUnreachable(pSlot, n - 1, pDone);
        pSlot->reads.PushFront(pHead);
        return kIcmpFailHead;
    }
    ReportUnreachable(pSlot, n, pDone);
    return kIcmpAgain;
}

// How a receive that takes a port unreachable fails.
TvAttempt FailedUnreachable() { return FailedWith(ERROR_PORT_UNREACHABLE, WSAECONNRESET); }

// ---------------------------------------------------------------- receives

// Hands bytes read ahead to a receive's buffers (all of them, or as many as
// fit); a peek leaves them where they are.
size_t TakeAhead(TvSockSlot* pSlot, const iovec* pIov, int nIov, bool bPeek) {
    uint32_t dwOff = pSlot->dwAheadOff;
    for (int i = 0; i < nIov && dwOff < pSlot->dwAheadEnd; ++i) {
        const size_t nPart =
            std::min(pIov[i].iov_len, static_cast<size_t>(pSlot->dwAheadEnd - dwOff));
        std::memcpy(pIov[i].iov_base, pSlot->pAhead + dwOff, nPart);
        dwOff += static_cast<uint32_t>(nPart);
    }
    const size_t nTaken = dwOff - pSlot->dwAheadOff;
    if (bPeek) return nTaken;
    pSlot->dwAheadOff = dwOff;
    if (dwOff == pSlot->dwAheadEnd) {
        TvAheadDrop(pSlot);
    }
    return nTaken;
}

// What a stream read of nGot bytes into nWant tells of the kernel's queue: a
// full read may have left more (read ahead next time), a short one drained
// it, and the end of the stream stays.
void NoteStreamRead(TvSockSlot* pSlot, size_t nGot, size_t nWant) {
    pSlot->bReadFull = nWant > 0 && nGot == nWant;
    if (nGot == 0) {
        pSlot->bPeerClosed = true;
    } else if (nGot < nWant) {
        pSlot->bInReady = false;
    }
}

// False when the readiness cache says a receive would only meet EAGAIN: no
// input event since the kernel's queue was found drained, no end of stream
// or error seen, nothing read ahead.
bool MayRead(const TvSockSlot* pSlot) {
    return pSlot->bInReady || pSlot->bPeerClosed || pSlot->bReset ||
           pSlot->dwAheadEnd > pSlot->dwAheadOff;
}

// One stream read: 0 with the bytes in *pn, or the errno.
int RecvCall(TvSockSlot* pSlot, int fd, const TvOp* pOp, int nFlags, size_t* pn) {
    iovec iov[65];
    const int nIov = TvFillIov(pOp, 0, iov, 64);
    if (pSlot->dwAheadEnd > pSlot->dwAheadOff && (nFlags & MSG_OOB) == 0) {
        *pn = TakeAhead(pSlot, iov, nIov, (nFlags & MSG_PEEK) != 0);
        return 0;
    }
    ssize_t r;
    size_t nWant = 0;
    for (int i = 0; i < nIov; ++i) nWant += iov[i].iov_len;
    char* pAhead = nullptr;
    if (nIov > 0 && nFlags == 0 && pSlot->bReadFull) pAhead = TvAheadAlloc();
    if (pAhead != nullptr) {
        // The receive's own buffers first, then as much again as is waiting.
        iov[nIov].iov_base = pAhead;
        iov[nIov].iov_len = kTvAheadSize;
        msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(nIov) + 1;
        r = ::recvmsg(fd, &msg, 0);
        if (r > static_cast<ssize_t>(nWant)) {
            pSlot->pAhead = pAhead;
            pSlot->dwAheadOff = 0;
            pSlot->dwAheadEnd = static_cast<uint32_t>(static_cast<size_t>(r) - nWant);
            // Less than the whole read-ahead buffer: the kernel had no more.
            if (pSlot->dwAheadEnd < kTvAheadSize) pSlot->bInReady = false;
            *pn = nWant;
            return 0;
        }
        TvAheadFree(pAhead);
        if (r < 0) {
            if (WouldBlock(errno)) pSlot->bInReady = false;
            return errno;
        }
        NoteStreamRead(pSlot, static_cast<size_t>(r), nWant);
        *pn = static_cast<size_t>(r);
        return 0;
    }
    if (nIov == 0) {
        // A zero-byte receive waits for data without taking any (the way a
        // server learns of input without lending a buffer): peek at a byte.
        char by;
        r = ::recv(fd, static_cast<void*>(&by), sizeof(by), MSG_PEEK | nFlags);
        if (r > 0) r = 0;
    } else if (nIov == 1) {
        r = ::recv(fd, iov[0].iov_base, iov[0].iov_len, nFlags);
    } else {
        msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(nIov);
        r = ::recvmsg(fd, &msg, nFlags);
    }
    if (r < 0) {
        if (WouldBlock(errno)) pSlot->bInReady = false;
        return errno;
    }
    if (nIov > 0 && (nFlags & (MSG_PEEK | MSG_OOB)) == 0) {
        NoteStreamRead(pSlot, static_cast<size_t>(r), nWant);
    }
    *pn = static_cast<size_t>(r);
    return 0;
}

// One datagram read: 0 with the bytes in *pn (*pbTrunc: the datagram was
// larger than the buffers), or the errno.
int RecvFromCall(TvSockSlot* pSlot, int fd, const TvOp* pOp, int nFlags, size_t* pn,
                 bool* pbTrunc) {
    iovec iov[64];
    const int nIov = TvFillIov(pOp, 0, iov, 64);
    TvSockName from;  // the kernel writes the family's length and says so
    msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(nIov);
    const ssize_t r = ::recvmsg(fd, &msg, nFlags);
    if (r < 0) {
        if (WouldBlock(errno) && (nFlags & MSG_PEEK) == 0) pSlot->bInReady = false;
        return errno;
    }
    *pn = static_cast<size_t>(r);
    *pbTrunc = (msg.msg_flags & MSG_TRUNC) != 0;
    if (pOp->u.recvFrom.pFrom != nullptr) {
        std::memcpy(pOp->u.recvFrom.pFrom, &from, msg.msg_namelen);
        *pOp->u.recvFrom.pFromLen = static_cast<int>(msg.msg_namelen);
    }
    return 0;
}

// The bare kernel calls of a connect: the call (0, or the errno), and the
// verdict of one in progress (SO_ERROR).
int ConnectCall(int fd, const sockaddr* pTo) {
    return ::connect(fd, pTo, static_cast<socklen_t>(TvNameLen(pTo->sa_family))) == 0 ? 0 : errno;
}
int SocketError(int fd) {
    int nSoError = 0;
    socklen_t len = sizeof(nSoError);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nSoError, &len) != 0) return errno;
    return nSoError;
}

// Tells the readiness cache of a connection just made: whatever it learnt
// while the socket was unconnected (an unconnected socket reads as hung up)
// is forgotten, and the first receive is tried at once.
void NoteConnected(TvSockSlot* pSlot) {
    pSlot->bInReady = true;
    pSlot->bPeerClosed = false;
    pSlot->bReset = false;
    pSlot->bReadFull = false;
}

// A failed send on a stream may be the first to learn of a reset: Linux
// hands the reset to whichever call comes first, and a receive after it
// would only see the end of the stream. Windows fails every receive after a
// reset, so the reset is remembered for them. EPIPE without our own
// shutdown(SD_SEND) is a reset the kernel reported earlier.
void NoteSendError(TvSockSlot* pSlot, int err) {
    if (err == ECONNRESET || (err == EPIPE && !pSlot->bSendShut)) pSlot->bReset = true;
}

}  // namespace

// ---------------------------------------------------------------- verdicts

DWORD TvCompletionError(int err) {
    switch (err) {
        case ECONNRESET:
        case EPIPE:
            return ERROR_NETNAME_DELETED;
        case ECONNABORTED:
            return ERROR_CONNECTION_ABORTED;
        case ECONNREFUSED:
            return ERROR_CONNECTION_REFUSED;
        case ETIMEDOUT:
            return ERROR_SEM_TIMEOUT;
        case ENETUNREACH:
            return ERROR_NETWORK_UNREACHABLE;
        case EHOSTUNREACH:
            return ERROR_HOST_UNREACHABLE;
        default:
            return static_cast<DWORD>(TvWsaErrorFromErrno(err));
    }
}

TvAttempt TvAttemptFailed(int err) {
    return TvAttempt{TV_FAILED, TvCompletionError(err), TvWsaErrorFromErrno(err), err, 0};
}

// ---------------------------------------------------------------- buffers

size_t TvOpTotal(const TvOp* pOp) {
    if ((pOp->byFlags & TV_OPF_MULTI) == 0) return pOp->dwLen;
    const WSABUF* pBufs = reinterpret_cast<const WSABUF*>(pOp->pBuf);
    size_t nTotal = 0;
    for (uint32_t i = 0; i < pOp->dwLen; ++i) nTotal += pBufs[i].len;
    return nTotal;
}

int TvFillIov(const TvOp* pOp, size_t nSkip, iovec* pIov, int nMax) {
    if ((pOp->byFlags & TV_OPF_MULTI) == 0) {
        if (pOp->dwLen <= nSkip || nMax <= 0) return 0;
        pIov[0].iov_base = pOp->pBuf + nSkip;
        pIov[0].iov_len = pOp->dwLen - nSkip;
        return 1;
    }
    const WSABUF* pBufs = reinterpret_cast<const WSABUF*>(pOp->pBuf);
    int n = 0;
    for (uint32_t i = 0; i < pOp->dwLen && n < nMax; ++i) {
        if (pBufs[i].len <= nSkip) {
            nSkip -= pBufs[i].len;
            continue;
        }
        pIov[n].iov_base = pBufs[i].buf + nSkip;
        pIov[n].iov_len = pBufs[i].len - nSkip;
        nSkip = 0;
        ++n;
    }
    return n;
}

bool TvInitOp(OVERLAPPED* pOv, TvOpKind kind, WSABUF* pBufs, DWORD dwCount, bool bCopy) {
    TvOp* pOp = new (pOv->tvPrivate) TvOp();
    pOp->byKind = kind;
    if (dwCount == 1) {
        pOp->pBuf = pBufs[0].buf;
        pOp->dwLen = pBufs[0].len;
    } else if (bCopy) {
        WSABUF* pCopy = new (std::nothrow) WSABUF[dwCount];
        if (pCopy == nullptr) return false;
        std::memcpy(pCopy, pBufs, sizeof(WSABUF) * dwCount);
        pOp->pBuf = reinterpret_cast<char*>(pCopy);
        pOp->dwLen = dwCount;
        pOp->byFlags |= TV_OPF_MULTI;
    } else {
        pOp->pBuf = reinterpret_cast<char*>(pBufs);
        pOp->dwLen = dwCount;
        pOp->byFlags |= TV_OPF_MULTI;
    }
    pOv->Internal = ERROR_IO_PENDING;
    pOv->InternalHigh = 0;
    return true;
}

int TvCopyTo(TvOp* pOp, const sockaddr* pTo, int nToLen, int nFamily) {
    if (pTo == nullptr) return 0;
    if (const int nError = TvNameCheckFor(pTo, nToLen, nFamily); nError != 0) return nError;
    std::memcpy(&pOp->u.to, pTo, static_cast<size_t>(TvNameLen(nFamily)));
    return 0;
}

void TvFreeOpCopy(TvOp* pOp) {
    if ((pOp->byFlags & TV_OPF_MULTI) != 0) {
        delete[] reinterpret_cast<WSABUF*>(pOp->pBuf);
        pOp->pBuf = nullptr;
        pOp->byFlags &= static_cast<uint8_t>(~TV_OPF_MULTI);
    }
}

// ---------------------------------------------------------------- attempts

TvAttempt TvTryRecv(TvSockSlot* pSlot, int fd, const TvOp* pOp, int nFlags, bool bCached) {
    for (;;) {
        if (pSlot->bReset) return TvAttemptFailed(ECONNRESET);
        if (bCached && !MayRead(pSlot)) return TvAttemptWait();
        size_t n = 0;
        const int err = RecvCall(pSlot, fd, pOp, nFlags, &n);
        if (err == 0) return TvAttemptDone(n);
        if (err == EINTR) continue;
        if (WouldBlock(err)) return TvAttemptWait();
        if (err == ECONNRESET) pSlot->bReset = true;
        return TvAttemptFailed(err);
    }
}

TvAttempt TvTryRecvFrom(TvSockSlot* pSlot, int fd, TvOp* pOp, int nFlags, bool bQueued,
                        bool bCached, TvOpList* pDone) {
    int nIcmpRounds = 0;
    for (;;) {
        // A port unreachable that found no receive waiting is this one's.
        if (!bQueued && pSlot->bUdpReport && pSlot->wUnreported > 0) {
            --pSlot->wUnreported;
            return FailedUnreachable();
        }
        if (bCached && !MayRead(pSlot)) return TvAttemptWait();
        size_t n = 0;
        bool bTrunc = false;
        const int err = RecvFromCall(pSlot, fd, pOp, nFlags, &n, &bTrunc);
        // A datagram larger than the buffers is delivered cut, with a warning.
        if (err == 0) return TvAttemptDone(n, bTrunc ? ERROR_MORE_DATA : 0);
        if (err == EINTR) continue;
        if (WouldBlock(err)) return TvAttemptWait();
        switch (AbsorbIcmp(pSlot, fd, err, bQueued ? pOp : nullptr, &nIcmpRounds, pDone)) {
            case kIcmpAgain:
                continue;
            case kIcmpFailHead:
                return FailedUnreachable();
            case kIcmpNone:
                break;
        }
        return TvAttemptFailed(err);
    }
}

bool TvTryRecvFromBatch(TvSockSlot* pSlot, int fd, TvOpList* pDone, TvAttempt* pResult) {
    const int kBatch = 16;
    mmsghdr aMsgs[kBatch];
    iovec aIov[kBatch];
    TvSockName aFrom[kBatch];  // each written by the kernel, its family's length
    int n = 0;
    for (TvOp* p = pSlot->reads.pHead; p != nullptr && n < kBatch; p = p->pNext) {
        if (p->byKind != TV_OP_RECVFROM || (p->byFlags & TV_OPF_MULTI) != 0) break;
        aIov[n].iov_base = p->pBuf;
        aIov[n].iov_len = p->dwLen;
        std::memset(&aMsgs[n], 0, sizeof(aMsgs[n]));
        aMsgs[n].msg_hdr.msg_name = &aFrom[n];
        aMsgs[n].msg_hdr.msg_namelen = sizeof(aFrom[n]);
        aMsgs[n].msg_hdr.msg_iov = &aIov[n];
        aMsgs[n].msg_hdr.msg_iovlen = 1;
        ++n;
    }
    if (n < 2) return false;
    int nIcmpRounds = 0;
    for (;;) {
        if (!MayRead(pSlot)) {
            *pResult = TvAttemptWait();
            return true;
        }
        const int r = ::recvmmsg(fd, aMsgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
        if (r > 0) {
            // Fewer datagrams than receives: the socket's queue is drained.
            if (r < n) pSlot->bInReady = false;
            for (int i = 0; i < r; ++i) {
                TvOp* pOp = pSlot->reads.PopFront();
                if (pOp->u.recvFrom.pFrom != nullptr) {
                    const socklen_t nameLen = aMsgs[i].msg_hdr.msg_namelen;
                    std::memcpy(pOp->u.recvFrom.pFrom, &aFrom[i], nameLen);
                    *pOp->u.recvFrom.pFromLen = static_cast<int>(nameLen);
                }
                const bool bTrunc = (aMsgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
                TvFinishInto(pSlot, pOp, bTrunc ? ERROR_MORE_DATA : 0, aMsgs[i].msg_len, pDone);
            }
            *pResult = TvAttemptDone(static_cast<size_t>(r));
            return true;
        }
        const int err = r == 0 ? EAGAIN : errno;
        if (err == EINTR) continue;
        if (WouldBlock(err)) {
            pSlot->bInReady = false;
            *pResult = TvAttemptWait();
            return true;
        }
        // An ICMP error is handled as the single attempt's: the head takes
        // the first port unreachable. Once reported, the batch is remade
        // over what is left at the head, which the single attempt tries.
        switch (AbsorbIcmp(pSlot, fd, err, pSlot->reads.pHead, &nIcmpRounds, pDone)) {
            case kIcmpAgain:
                return false;
            case kIcmpFailHead:
                *pResult = FailedUnreachable();
                return true;
            case kIcmpNone:
                break;
        }
        *pResult = TvAttemptFailed(err);
        return true;
    }
}

TvAttempt TvTrySend(TvSockSlot* pSlot, int fd, TvOp* pFirst, size_t* pnOffered) {
    iovec iov[kMaxIov];
    int nIov = 0;
    size_t nOffered = 0;
    for (TvOp* pOp = pFirst; pOp != nullptr && nIov < kMaxIov; pOp = pOp->pNext) {
        const int n = TvFillIov(pOp, TvOverlappedOf(pOp)->InternalHigh, iov + nIov, kMaxIov - nIov);
        for (int i = 0; i < n; ++i) nOffered += iov[nIov + i].iov_len;
        nIov += n;
    }
    *pnOffered = nOffered;
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(nIov);
    for (;;) {
        const ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (r >= 0) return TvAttemptDone(static_cast<size_t>(r));
        const int err = errno;
        if (err == EINTR) continue;
        if (WouldBlock(err)) return TvAttemptWait();
        NoteSendError(pSlot, err);
        return TvAttemptFailed(err);
    }
}

int TvSendToCall(int fd, const TvOp* pOp, size_t* pn) {
    iovec iov[64];
    const int nIov = TvFillIov(pOp, 0, iov, 64);
    msghdr msg = {};
    if (pOp->u.to.sa.sa_family != 0) {
        msg.msg_name = const_cast<TvSockName*>(&pOp->u.to);
        msg.msg_namelen = static_cast<socklen_t>(TvNameLen(pOp->u.to.sa.sa_family));
    }
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(nIov);
    for (;;) {
        const ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (r >= 0) {
            *pn = static_cast<size_t>(r);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

TvAttempt TvTrySendTo(TvSockSlot* pSlot, int fd, const TvOp* pOp, int nFirstErr, TvOpList* pDone) {
    int nIcmpRounds = 0;
    for (;;) {
        size_t n = 0;
        const int err = nFirstErr >= 0 ? nFirstErr : TvSendToCall(fd, pOp, &n);
        nFirstErr = -1;
        if (err == 0) return TvAttemptDone(n);
        if (WouldBlock(err)) return TvAttemptWait();
        // An earlier datagram's ICMP error, not this one's.
        if (AbsorbIcmp(pSlot, fd, err, nullptr, &nIcmpRounds, pDone) == kIcmpAgain) continue;
        return TvAttemptFailed(err);
    }
}

TvAttempt TvTryAccept(int nListenFd, int* pnNewFd, TvSockName* pPeer) {
    for (;;) {
        socklen_t len = sizeof(*pPeer);  // the kernel writes the listener's family's length
        *pnNewFd = ::accept4(nListenFd, reinterpret_cast<sockaddr*>(pPeer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (*pnNewFd >= 0) return TvAttemptDone(0);
        const int err = errno;
        if (err == ECONNABORTED || err == EPROTO || err == EINTR) continue;
        if (WouldBlock(err)) return TvAttemptWait();
        return TvAttemptFailed(err);
    }
}

const TvSockName* TvListenLocal(const TvSockSlot* pListen) {
    return pListen->bLocalKnown ? &pListen->local : nullptr;
}

TvAttempt TvTryConnect(TvSockSlot* pSlot, int fd, const sockaddr* pTo) {
    if (pTo != nullptr) {
        const int err = ConnectCall(fd, pTo);
        if (err == 0) {
            NoteConnected(pSlot);
            return TvAttemptDone(0);
        }
        // Linux goes on connecting after an interrupted call, as after
        // EINPROGRESS: writability ends both.
        if (err == EINPROGRESS || err == EINTR) return TvAttemptWait();
        return TvAttemptFailed(err);
    }
    pollfd pfd = {fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 0) <= 0 || (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
        return TvAttemptWait();
    }
    int nSoError = SocketError(fd);
    if (nSoError == 0 && (pfd.revents & POLLOUT) == 0) nSoError = ECONNREFUSED;
    if (nSoError != 0) return TvAttemptFailed(nSoError);
    NoteConnected(pSlot);
    return TvAttemptDone(0);
}

// ---------------------------------------------------------------- UDP errors

void TvReportIcmp(TvSockSlot* pSlot, int fd, TvOpList* pDone) {
    ReportUnreachable(pSlot, DrainErrQueue(fd), pDone);
}

void TvWatchIcmp(int fd, int nFamily) {
    int nOn = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &nOn, sizeof(nOn));
    // An IPv6 socket's ICMPv6 errors; the ICMP errors of the IPv4 peers of a
    // dual-stack socket come by IP_RECVERR.
    if (nFamily == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &nOn, sizeof(nOn));
}

void TvSetUdpReport(TvSockSlot* pSlot, int fd, bool bReport) {
    pSlot->bUdpReport = bReport;
    if (!bReport) {
        pSlot->wUnreported = 0;
        DrainErrQueue(fd);
    }
}
