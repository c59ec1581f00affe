// SPDX-License-Identifier: MIT
// Overlapped and blocking data transfer: WSARecv, WSASend, WSARecvFrom,
// WSASendTo, AcceptEx, the blocking recv/send family, and what a poller does
// when a socket becomes ready.
//
// Every post first tries its operation at once, on the posting thread, with
// the socket's lock held; only when the kernel says "not yet" (EAGAIN) is it
// queued, still under that lock, so that the readiness event that follows
// cannot be missed: the poller takes the same lock before it looks at the
// queue. Sockets are registered edge-triggered, so a queue is worked until it
// is empty or the kernel runs dry, never left with data waiting behind it.
#include <fcntl.h>
#include <linux/errqueue.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/posix/errors.h"
#include "platform/posix/net_ops.h"
#include "platform/posix/port.h"

namespace {

#ifdef IOV_MAX
const int kMaxIov = IOV_MAX;
#else
const int kMaxIov = 1024;
#endif

// ---------------------------------------------------------------- buffers

size_t OpTotal(const TvOp* pOp) {
    if ((pOp->byFlags & TV_OPF_MULTI) == 0) return pOp->dwLen;
    const WSABUF* pBufs = reinterpret_cast<const WSABUF*>(pOp->pBuf);
    size_t nTotal = 0;
    for (uint32_t i = 0; i < pOp->dwLen; ++i) nTotal += pBufs[i].len;
    return nTotal;
}

// The operation's buffers from byte nSkip on, as at most nMax iovecs.
int FillIov(const TvOp* pOp, size_t nSkip, iovec* pIov, int nMax) {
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

// Sets up the operation record in the caller's OVERLAPPED. More than one
// buffer means a copy of the array: Windows lets the caller's array go once
// the call returns. False when that copy cannot be had.
bool InitOp(OVERLAPPED* pOv, TvOpKind kind, WSABUF* pBufs, DWORD dwCount) {
    TvOp* pOp = new (pOv->tvPrivate) TvOp();
    pOp->byKind = kind;
    if (dwCount == 1) {
        pOp->pBuf = pBufs[0].buf;
        pOp->dwLen = pBufs[0].len;
    } else {
        WSABUF* pCopy = new (std::nothrow) WSABUF[dwCount];
        if (pCopy == nullptr) return false;
        std::memcpy(pCopy, pBufs, sizeof(WSABUF) * dwCount);
        pOp->pBuf = reinterpret_cast<char*>(pCopy);
        pOp->dwLen = dwCount;
        pOp->byFlags |= TV_OPF_MULTI;
    }
    pOv->Internal = ERROR_IO_PENDING;
    pOv->InternalHigh = 0;
    return true;
}

void FreeOpCopy(TvOp* pOp) {
    if ((pOp->byFlags & TV_OPF_MULTI) != 0) {
        delete[] reinterpret_cast<WSABUF*>(pOp->pBuf);
        pOp->pBuf = nullptr;
        pOp->byFlags &= static_cast<uint8_t>(~TV_OPF_MULTI);
    }
}

// The error a failed operation completes with through the port. Windows
// reports these as system error numbers, not as the WSAE numbers an
// immediate failure gives.
DWORD CompletionError(int err) {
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

// A datagram socket's pending ICMP error, which Linux also hands to the next
// receive or send: the error queue says what it was. Linux clears it as it
// reports it, so the call is simply made again; a bound on the rounds (the
// caller's counter) keeps an error that does not go away from looping.
const int kMaxIcmpRounds = 8;
bool IsIcmpErrno(int err, int* pnRounds) {
    const bool bIcmp = err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH ||
                       err == EHOSTDOWN || err == ENETDOWN || err == EPROTO;
    return bIcmp && (*pnRounds)++ < kMaxIcmpRounds;
}

void Finish(TvSockSlot* pSlot, TvOp* pOp, DWORD dwError, ULONG_PTR ulBytes, TvOpList* pDone) {
    TvOpFinish(pOp, dwError, ulBytes, pSlot->key);
    pDone->Append(pOp);
}

// ---------------------------------------------------------------- UDP errors

// Reads the error queue empty; the number of ICMP port unreachables in it.
// Other ICMP errors are not reported by Windows Sockets and are dropped.
unsigned DrainErrQueue(int fd) {
    unsigned nUnreachable = 0;
    for (;;) {
        char byData[1];
        iovec iov = {byData, sizeof(byData)};
        sockaddr_in offender;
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
            if (pCm->cmsg_level != IPPROTO_IP || pCm->cmsg_type != IP_RECVERR) continue;
            sock_extended_err ee;
            std::memcpy(&ee, CMSG_DATA(pCm), sizeof(ee));
            if (ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_type == 3 && ee.ee_code == 3) {
                ++nUnreachable;
            }
        }
    }
    return nUnreachable;
}

// Each port unreachable fails one pending receive, oldest first, or, with
// none pending, the next receive post.
void ReportUnreachable(TvSockSlot* pSlot, unsigned nCount, TvOpList* pDone) {
    if (!pSlot->bUdpReport) return;
    for (; nCount > 0; --nCount) {
        TvOp* pOp = pSlot->reads.PopFront();
        if (pOp != nullptr) {
            Finish(pSlot, pOp, ERROR_PORT_UNREACHABLE, 0, pDone);
        } else if (pSlot->wUnreported < 0xFFFF) {
            ++pSlot->wUnreported;
        }
    }
}

// A receive or send met a pending ICMP error: the error queue tells how
// many port unreachables stand behind it. If the queue lost the entry (it is
// bounded), the error itself still counts as one.
void HandleIcmpErrno(TvSockSlot* pSlot, int fd, int err, TvOpList* pDone) {
    unsigned n = DrainErrQueue(fd);
    if (n == 0 && err == ECONNREFUSED) n = 1;
    ReportUnreachable(pSlot, n, pDone);
}

// ---------------------------------------------------------------- attempts
// Each returns 0 when the operation is done (bytes in *pn), EAGAIN when it
// has to wait, or the errno it failed with. The slot is locked.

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
// or error seen, nothing read ahead. The caller queues the receive instead
// of trying it.
bool MayRead(const TvSockSlot* pSlot) {
    return pSlot->bInReady || pSlot->bPeerClosed || pSlot->bReset ||
           pSlot->dwAheadEnd > pSlot->dwAheadOff;
}

int AttemptRecv(TvSockSlot* pSlot, int fd, const TvOp* pOp, int nFlags, size_t* pn) {
    iovec iov[65];
    const int nIov = FillIov(pOp, 0, iov, 64);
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
            if (errno == EAGAIN || errno == EWOULDBLOCK) pSlot->bInReady = false;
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
        if (errno == EAGAIN || errno == EWOULDBLOCK) pSlot->bInReady = false;
        return errno;
    }
    if (nIov > 0 && (nFlags & (MSG_PEEK | MSG_OOB)) == 0) {
        NoteStreamRead(pSlot, static_cast<size_t>(r), nWant);
    }
    *pn = static_cast<size_t>(r);
    return 0;
}

// A datagram into the operation's buffers; the source goes where the post
// asked. *pbTrunc: the datagram was larger than the buffers.
int AttemptRecvFrom(TvSockSlot* pSlot, int fd, const TvOp* pOp, int nFlags, size_t* pn,
                    bool* pbTrunc) {
    iovec iov[64];
    const int nIov = FillIov(pOp, 0, iov, 64);
    sockaddr_in from = {};
    msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(nIov);
    const ssize_t r = ::recvmsg(fd, &msg, nFlags);
    if (r < 0) {
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && (nFlags & MSG_PEEK) == 0) {
            pSlot->bInReady = false;
        }
        return errno;
    }
    *pn = static_cast<size_t>(r);
    *pbTrunc = (msg.msg_flags & MSG_TRUNC) != 0;
    if (pOp->u.recvFrom.pFrom != nullptr) {
        std::memcpy(pOp->u.recvFrom.pFrom, &from, sizeof(from));
        *pOp->u.recvFrom.pFromLen = sizeof(from);
    }
    return 0;
}

// Several receives of a datagram socket waiting (an endpoint keeps several
// posted): one recvmmsg fills as many of them, in order, as datagrams are
// there. Returns -1 when there is nothing to batch (fewer than two plain
// single-buffer receives at the head), 0 when it finished at least one, else
// the errno it failed with.
int RecvFromBatch(TvSockSlot* pSlot, int fd, TvOpList* pDone) {
    const int kBatch = 16;
    mmsghdr aMsgs[kBatch];
    iovec aIov[kBatch];
    sockaddr_in aFrom[kBatch];
    int n = 0;
    for (TvOp* p = pSlot->reads.pHead; p != nullptr && n < kBatch; p = p->pNext) {
        if (p->byKind != TV_OP_RECVFROM || (p->byFlags & TV_OPF_MULTI) != 0) break;
        aIov[n].iov_base = p->pBuf;
        aIov[n].iov_len = p->dwLen;
        std::memset(&aMsgs[n], 0, sizeof(aMsgs[n]));
        std::memset(&aFrom[n], 0, sizeof(aFrom[n]));
        aMsgs[n].msg_hdr.msg_name = &aFrom[n];
        aMsgs[n].msg_hdr.msg_namelen = sizeof(aFrom[n]);
        aMsgs[n].msg_hdr.msg_iov = &aIov[n];
        aMsgs[n].msg_hdr.msg_iovlen = 1;
        ++n;
    }
    if (n < 2) return -1;
    const int r = ::recvmmsg(fd, aMsgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (r <= 0) {
        const int err = r == 0 ? EAGAIN : errno;
        if (err == EAGAIN || err == EWOULDBLOCK) pSlot->bInReady = false;
        return err;
    }
    // Fewer datagrams than receives: the socket's queue is drained.
    if (r < n) pSlot->bInReady = false;
    for (int i = 0; i < r; ++i) {
        TvOp* pOp = pSlot->reads.PopFront();
        if (pOp->u.recvFrom.pFrom != nullptr) {
            std::memcpy(pOp->u.recvFrom.pFrom, &aFrom[i], sizeof(aFrom[i]));
            *pOp->u.recvFrom.pFromLen = sizeof(aFrom[i]);
        }
        const bool bTrunc = (aMsgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        Finish(pSlot, pOp, bTrunc ? ERROR_MORE_DATA : 0, aMsgs[i].msg_len, pDone);
    }
    return 0;
}

// Moves an accepted connection into the pre-created socket: the new file
// replaces the old one under the same descriptor, so the socket handle the
// caller holds is the connection. Then the two address blocks, local first,
// go into the output buffer. The listener's slot is locked; the accept
// socket's slot is locked here (always in this order).
// pListenLocal: the listener's own address, or null when it is not known.
int InstallAccepted(const sockaddr_in* pListenLocal, int nNewFd, const sockaddr_in& peer,
                    TvOp* pOp) {
    const int nAcceptFd = pOp->u.accept.nAcceptFd;
    TvSockSlot* pAccept = TvSlotOf(nAcceptFd);
    pthread_mutex_lock(&pAccept->lock);
    if (!pAccept->bOpen || pAccept->dwGen != pOp->u.accept.dwAcceptGen) {
        // The accept socket was closed meanwhile (its number may already
        // belong to something else): the connection cannot be handed over.
        TvUnlockSlot(pAccept);
        ::close(nNewFd);
        return ENOTSOCK;
    }
    if (::dup3(nNewFd, nAcceptFd, O_CLOEXEC) < 0) {
        const int err = errno;
        TvUnlockSlot(pAccept);
        ::close(nNewFd);
        return err;
    }
    ::close(nNewFd);
    pAccept->byType = SOCK_STREAM;
    pAccept->bReset = false;
    pAccept->bReadFull = false;
    pAccept->bInReady = true;
    pAccept->bPeerClosed = false;
    pAccept->bShutPending = false;
    pAccept->bHeld = false;
    TvAheadDrop(pAccept);
    pAccept->bSendShut = false;
    // The options of the replaced file went with it: the connection has the
    // listener's (TCP_NODELAY among them) and Linux's defaults.
    pAccept->bNagleChosen = false;
    pAccept->bLingerSet = false;
    // The registration of the replaced file went with it.
    if (pAccept->pPort != nullptr) {
        pAccept->pPort->Register(nAcceptFd, pAccept->dwGen, SOCK_STREAM, &pAccept->byShard);
    }
    // Both addresses are known for the connection's life; getsockname and
    // getpeername answer from them. A listener bound to one address accepts
    // on that address; one bound to any address has to ask.
    sockaddr_in local = {};
    if (pListenLocal != nullptr && pListenLocal->sin_addr.s_addr != htonl(INADDR_ANY)) {
        local = *pListenLocal;
    } else {
        socklen_t len = sizeof(local);
        ::getsockname(nAcceptFd, reinterpret_cast<sockaddr*>(&local), &len);
    }
    pAccept->local = local;
    pAccept->peer = peer;
    pAccept->bLocalKnown = true;
    pAccept->bPeerKnown = true;
    TvUnlockSlot(pAccept);

    char* pOut = pOp->pBuf;
    std::memset(pOut, 0, pOp->dwLen);
    std::memcpy(pOut, &local, sizeof(local));
    std::memset(pOut + pOp->dwLen, 0, pOp->u.accept.dwRemoteLen);
    std::memcpy(pOut + pOp->dwLen, &peer, sizeof(peer));
    return 0;
}

// Takes the next connection of a listener: 0 with its descriptor and peer,
// or the errno (EAGAIN: none is waiting).
int AcceptOne(int nListenFd, int* pnNewFd, sockaddr_in* pPeer) {
    for (;;) {
        *pPeer = sockaddr_in{};
        socklen_t len = sizeof(*pPeer);
        *pnNewFd = ::accept4(nListenFd, reinterpret_cast<sockaddr*>(pPeer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (*pnNewFd >= 0) return 0;
        // A connection reset before it was taken is not the listener's
        // failure: Windows never shows it; try the next one.
        if (errno == ECONNABORTED || errno == EPROTO || errno == EINTR) continue;
        return errno;
    }
}

const sockaddr_in* ListenLocal(const TvSockSlot* pListen) {
    return pListen->bLocalKnown ? &pListen->local : nullptr;
}

int AttemptAccept(const TvSockSlot* pListen, int nListenFd, TvOp* pOp) {
    int nNewFd;
    sockaddr_in peer;
    const int err = AcceptOne(nListenFd, &nNewFd, &peer);
    if (err != 0) return err;
    return InstallAccepted(ListenLocal(pListen), nNewFd, peer, pOp);
}

// One sendmsg of a datagram operation.
int AttemptSendTo(int fd, const TvOp* pOp, size_t* pn) {
    iovec iov[64];
    const int nIov = FillIov(pOp, 0, iov, 64);
    msghdr msg = {};
    if (pOp->u.to.sin_family != 0) {
        msg.msg_name = const_cast<sockaddr_in*>(&pOp->u.to);
        msg.msg_namelen = sizeof(pOp->u.to);
    }
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(nIov);
    const ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (r < 0) return errno;
    *pn = static_cast<size_t>(r);
    return 0;
}

// One sendmsg of as much of the stream queue as fits in an iovec array,
// starting with what is left of its first operation. *pnOffered: the bytes
// handed to the call.
ssize_t SendBatch(int fd, TvOp* pFirst, size_t* pnOffered) {
    iovec iov[kMaxIov];
    int nIov = 0;
    size_t nOffered = 0;
    for (TvOp* pOp = pFirst; pOp != nullptr && nIov < kMaxIov; pOp = pOp->pNext) {
        const int n = FillIov(pOp, TvOverlappedOf(pOp)->InternalHigh, iov + nIov, kMaxIov - nIov);
        for (int i = 0; i < n; ++i) nOffered += iov[nIov + i].iov_len;
        nIov += n;
    }
    *pnOffered = nOffered;
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(nIov);
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// Spreads nBytes written by a batch over the stream queue: operations
// written in full finish in order, the first one not written in full keeps
// its progress.
void CreditSends(TvSockSlot* pSlot, size_t nBytes, TvOpList* pDone) {
    pSlot->nWriteUnsent -= std::min(nBytes, pSlot->nWriteUnsent);
    while (TvOp* pOp = pSlot->writes.pHead) {
        OVERLAPPED* pOv = TvOverlappedOf(pOp);
        const size_t nTotal = OpTotal(pOp);
        const size_t nNeed = nTotal - pOv->InternalHigh;
        if (nBytes < nNeed) {
            pOv->InternalHigh += nBytes;
            return;
        }
        nBytes -= nNeed;
        pSlot->writes.PopFront();
        Finish(pSlot, pOp, 0, nTotal, pDone);
    }
}

// ---------------------------------------------------------------- queue runs

// A failed send on a stream may be the first to learn of a reset: Linux
// hands the reset to whichever call comes first, and a receive after it
// would only see the end of the stream. Windows fails every receive after a
// reset, so the reset is remembered for them. EPIPE without our own
// shutdown(SD_SEND) is a reset the kernel reported earlier.
void NoteSendError(TvSockSlot* pSlot, int err) {
    if (err == ECONNRESET || (err == EPIPE && !pSlot->bSendShut)) pSlot->bReset = true;
}

void RunReads(TvSockSlot* pSlot, int fd, TvOpList* pDone) {
    int nIcmpRounds = 0;
    while (TvOp* pOp = pSlot->reads.pHead) {
        size_t n = 0;
        int err;
        // The next input event runs the queue again.
        if (pOp->byKind != TV_OP_ACCEPT && !MayRead(pSlot)) return;
        if (pOp->byKind == TV_OP_ACCEPT) {
            err = AttemptAccept(pSlot, fd, pOp);
            if (err == 0) {
                pSlot->reads.PopFront();
                Finish(pSlot, pOp, 0, 0, pDone);
                continue;
            }
        } else if (pOp->byKind == TV_OP_RECVFROM) {
            // A failure of the batch is handled as the single attempt's: the
            // error it reported (an ICMP answer among them) is consumed.
            err = pOp->pNext != nullptr ? RecvFromBatch(pSlot, fd, pDone) : -1;
            if (err == 0) continue;
            if (err < 0) {
                bool bTrunc = false;
                err = AttemptRecvFrom(pSlot, fd, pOp, 0, &n, &bTrunc);
                if (err == 0) {
                    pSlot->reads.PopFront();
                    Finish(pSlot, pOp, bTrunc ? ERROR_MORE_DATA : 0, n, pDone);
                    continue;
                }
            }
            if (IsIcmpErrno(err, &nIcmpRounds)) {
                HandleIcmpErrno(pSlot, fd, err, pDone);
                continue;
            }
        } else {
            if (pSlot->bReset) {
                pSlot->reads.PopFront();
                Finish(pSlot, pOp, ERROR_NETNAME_DELETED, 0, pDone);
                continue;
            }
            err = AttemptRecv(pSlot, fd, pOp, 0, &n);
            if (err == 0) {
                pSlot->reads.PopFront();
                Finish(pSlot, pOp, 0, n, pDone);
                continue;
            }
            if (err == ECONNRESET) pSlot->bReset = true;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (err == EINTR) continue;
        pSlot->reads.PopFront();
        Finish(pSlot, pOp, CompletionError(err), 0, pDone);
    }
}

// A connection just made: whatever the readiness cache learnt while the
// socket was unconnected (an unconnected socket reads as hung up) is
// forgotten, and the first receive is tried at once.
void NoteConnected(TvSockSlot* pSlot) {
    pSlot->bInReady = true;
    pSlot->bPeerClosed = false;
    pSlot->bReset = false;
    pSlot->bReadFull = false;
}

// The connect at the head of a locked stream slot's write queue, once the
// socket is writable or failed: finished with SO_ERROR's verdict. False
// while it is still in progress (an event for something else, or the flush
// of a close), with the operation left queued.
bool RunConnect(TvSockSlot* pSlot, int fd, TvOpList* pDone) {
    pollfd pfd = {fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 0) <= 0 || (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
        return false;
    }
    int nSoError = 0;
    socklen_t len = sizeof(nSoError);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nSoError, &len) != 0) nSoError = errno;
    if (nSoError == 0 && (pfd.revents & POLLOUT) == 0) nSoError = ECONNREFUSED;
    TvOp* pOp = pSlot->writes.PopFront();
    if (nSoError == 0) NoteConnected(pSlot);
    Finish(pSlot, pOp, nSoError == 0 ? 0 : CompletionError(nSoError), 0, pDone);
    return true;
}

void RunWrites(TvSockSlot* pSlot, int fd, TvOpList* pDone) {
    if (pSlot->byType == SOCK_STREAM) {
        // Sends posted while the connect was in progress wait behind it.
        if (pSlot->writes.pHead != nullptr && pSlot->writes.pHead->byKind == TV_OP_CONNECT &&
            !RunConnect(pSlot, fd, pDone)) {
            return;
        }
        while (!pSlot->writes.Empty()) {
            size_t nOffered = 0;
            const ssize_t r = SendBatch(fd, pSlot->writes.pHead, &nOffered);
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                // The stream is broken: nothing queued behind can follow.
                const int err = errno;
                pSlot->bShutPending = false;
                const DWORD dwError = CompletionError(err);
                while (TvOp* pOp = pSlot->writes.PopFront()) {
                    Finish(pSlot, pOp, dwError, TvOverlappedOf(pOp)->InternalHigh, pDone);
                }
                pSlot->nWriteUnsent = 0;
                NoteSendError(pSlot, err);
                if (pSlot->bReset && !pSlot->reads.Empty()) RunReads(pSlot, fd, pDone);
                return;
            }
            CreditSends(pSlot, static_cast<size_t>(r), pDone);
            if (static_cast<size_t>(r) < nOffered) return;  // the kernel is full for now
        }
        if (pSlot->bShutPending) {
            // The end of the stream follows the last queued byte.
            pSlot->bShutPending = false;
            ::shutdown(fd, SHUT_WR);
        }
        return;
    }
    int nIcmpRounds = 0;
    while (TvOp* pOp = pSlot->writes.pHead) {
        size_t n = 0;
        const int err = AttemptSendTo(fd, pOp, &n);
        if (err == 0) {
            pSlot->writes.PopFront();
            Finish(pSlot, pOp, 0, n, pDone);
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (err == EINTR) continue;
        if (IsIcmpErrno(err, &nIcmpRounds)) {
            // An earlier datagram's ICMP error, not this one's.
            HandleIcmpErrno(pSlot, fd, err, pDone);
            continue;
        }
        pSlot->writes.PopFront();
        Finish(pSlot, pOp, CompletionError(err), 0, pDone);
    }
}

// ---------------------------------------------------------------- posting

// Ends a post: an operation finished at once still goes through the port.
int PostedAtOnce(TvSockSlot* pSlot, TvOp* pOp, DWORD dwError, size_t nBytes, LPDWORD lpBytes,
                 TvOpList* pDone) {
    // The caller's byte count may lie in the same record as the OVERLAPPED,
    // which another thread may take over as soon as the packet is queued:
    // written first.
    if (dwError == 0 && lpBytes != nullptr) *lpBytes = static_cast<DWORD>(nBytes);
    Finish(pSlot, pOp, dwError, nBytes, pDone);
    pSlot->pPort->Push(pDone);
    TvUnlockSlot(pSlot);
    if (dwError == 0) return 0;
    // A datagram cut short is a warning, not a failure, on Windows: the call
    // says WSAEMSGSIZE at once and the packet is queued all the same.
    TvSetLastError(dwError == ERROR_MORE_DATA ? WSAEMSGSIZE : WSA_IO_PENDING);
    return SOCKET_ERROR;
}

int PostQueued(TvSockSlot* pSlot, TvOpList* pQueue, TvOp* pOp, TvOpList* pDone) {
    pQueue->Append(pOp);
    if (!pDone->Empty()) pSlot->pPort->Push(pDone);
    TvUnlockSlot(pSlot);
    TvSetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

int PostFailed(TvSockSlot* pSlot, TvOp* pOp, int nWsaError, TvOpList* pDone) {
    FreeOpCopy(pOp);
    if (pSlot != nullptr) {
        if (pDone != nullptr && !pDone->Empty()) pSlot->pPort->Push(pDone);
        TvUnlockSlot(pSlot);
    }
    TvSetLastError(static_cast<DWORD>(nWsaError));
    return SOCKET_ERROR;
}

int PostRead(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpBytes, LPDWORD lpFlags,
             sockaddr* lpFrom, int* lpFromlen, LPWSAOVERLAPPED lpOverlapped) {
    if (lpBuffers == nullptr || dwBufferCount == 0) {
        TvSetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (lpFrom != nullptr &&
        (lpFromlen == nullptr || *lpFromlen < static_cast<int>(sizeof(sockaddr_in)))) {
        TvSetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (!InitOp(lpOverlapped, TV_OP_RECV, lpBuffers, dwBufferCount)) {
        TvSetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    TvOp* pOp = TvOpOf(lpOverlapped);
    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return PostFailed(nullptr, pOp, WSAENOTSOCK, nullptr);
    // Overlapped operations of this layer complete through a port only.
    if (pSlot->pPort == nullptr) return PostFailed(pSlot, pOp, WSAEINVAL, nullptr);
    if (lpFlags != nullptr) *lpFlags = 0;

    TvOpList done;
    if (pSlot->byType == SOCK_STREAM) {
        if (pSlot->bReset) return PostFailed(pSlot, pOp, WSAECONNRESET, nullptr);
        if (!pSlot->reads.Empty() || !MayRead(pSlot)) {
            return PostQueued(pSlot, &pSlot->reads, pOp, &done);
        }
        for (;;) {
            size_t n = 0;
            const int err = AttemptRecv(pSlot, fd, pOp, 0, &n);
            if (err == 0) return PostedAtOnce(pSlot, pOp, 0, n, lpBytes, &done);
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                return PostQueued(pSlot, &pSlot->reads, pOp, &done);
            }
            if (err == ECONNRESET) pSlot->bReset = true;
            return PostFailed(pSlot, pOp, TvWsaErrorFromErrno(err), nullptr);
        }
    }

    pOp->byKind = TV_OP_RECVFROM;
    pOp->u.recvFrom.pFrom = lpFrom;
    pOp->u.recvFrom.pFromLen = lpFromlen;
    if (pSlot->bUdpReport && pSlot->wUnreported > 0) {
        --pSlot->wUnreported;
        return PostFailed(pSlot, pOp, WSAECONNRESET, nullptr);
    }
    if (!pSlot->reads.Empty() || !MayRead(pSlot)) {
        return PostQueued(pSlot, &pSlot->reads, pOp, &done);
    }
    int nIcmpRounds = 0;
    for (;;) {
        size_t n = 0;
        bool bTrunc = false;
        const int err = AttemptRecvFrom(pSlot, fd, pOp, 0, &n, &bTrunc);
        if (err == 0) {
            // A datagram larger than the buffers fails through the port,
            // with the part that fitted, as a pending receive would (and the
            // call says WSAEMSGSIZE).
            return PostedAtOnce(pSlot, pOp, bTrunc ? ERROR_MORE_DATA : 0, n, lpBytes, &done);
        }
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return PostQueued(pSlot, &pSlot->reads, pOp, &done);
        if (IsIcmpErrno(err, &nIcmpRounds)) {
            // No receive is queued (the queue was empty), so each port
            // unreachable is now counted as unreported; this post takes one.
            HandleIcmpErrno(pSlot, fd, err, &done);
            if (pSlot->bUdpReport && pSlot->wUnreported > 0) {
                --pSlot->wUnreported;
                return PostFailed(pSlot, pOp, WSAECONNRESET, &done);
            }
            continue;
        }
        return PostFailed(pSlot, pOp, TvWsaErrorFromErrno(err), nullptr);
    }
}

int PostWrite(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpBytes,
              const sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped) {
    if (lpBuffers == nullptr || dwBufferCount == 0) {
        TvSetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (lpTo != nullptr) {
        if (iTolen < static_cast<int>(sizeof(sockaddr_in))) {
            TvSetLastError(WSAEFAULT);
            return SOCKET_ERROR;
        }
        if (lpTo->sa_family != AF_INET) {
            TvSetLastError(WSAEAFNOSUPPORT);
            return SOCKET_ERROR;
        }
    }
    if (!InitOp(lpOverlapped, TV_OP_SEND, lpBuffers, dwBufferCount)) {
        TvSetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    TvOp* pOp = TvOpOf(lpOverlapped);
    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return PostFailed(nullptr, pOp, WSAENOTSOCK, nullptr);
    if (pSlot->pPort == nullptr) return PostFailed(pSlot, pOp, WSAEINVAL, nullptr);

    TvOpList done;
    if (pSlot->byType == SOCK_STREAM) {
        if (pSlot->bSendShut) return PostFailed(pSlot, pOp, WSAESHUTDOWN, nullptr);
        const size_t nTotal = OpTotal(pOp);
        // Behind sends held or waiting for room: they go out first. Refused
        // when the queue would pass its bound, before anything of it is
        // written, so the stream keeps no part of a send that failed.
        const auto overBound = [&] {
            return nTotal > kTvSendQueueLimit - std::min(pSlot->nWriteUnsent, kTvSendQueueLimit);
        };
        // The bound is on what the kernel has not taken: sends only held so
        // far are offered to it first.
        if (!pSlot->writes.Empty() && pSlot->bHeld && overBound()) {
            pSlot->bHeld = false;
            RunWrites(pSlot, fd, &done);
        }
        if (!pSlot->writes.Empty()) {
            if (overBound()) return PostFailed(pSlot, pOp, WSAENOBUFS, &done);
            pSlot->nWriteUnsent += nTotal;
            return PostQueued(pSlot, &pSlot->writes, pOp, &done);
        }
        // Posted from a handler of the port: written with whatever else the
        // handler posts on this socket, when its thread is back at the port.
        if (pSlot->pPort->Hold(TvEpollData(fd, pSlot->dwGen))) {
            pSlot->bHeld = true;
            pSlot->nWriteUnsent = nTotal;
            return PostQueued(pSlot, &pSlot->writes, pOp, &done);
        }
        for (;;) {
            size_t nOffered = 0;
            const ssize_t r = SendBatch(fd, pOp, &nOffered);
            if (r >= 0) {
                if (static_cast<size_t>(r) == nTotal) {
                    return PostedAtOnce(pSlot, pOp, 0, nTotal, lpBytes, &done);
                }
                lpOverlapped->InternalHigh = static_cast<size_t>(r);
                pSlot->nWriteUnsent = nTotal - static_cast<size_t>(r);
                return PostQueued(pSlot, &pSlot->writes, pOp, &done);
            }
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                pSlot->nWriteUnsent = nTotal;
                return PostQueued(pSlot, &pSlot->writes, pOp, &done);
            }
            NoteSendError(pSlot, err);
            if (pSlot->bReset && !pSlot->reads.Empty()) RunReads(pSlot, fd, &done);
            return PostFailed(pSlot, pOp, TvWsaErrorFromErrno(err), &done);
        }
    }

    pOp->byKind = TV_OP_SENDTO;
    if (lpTo != nullptr) std::memcpy(&pOp->u.to, lpTo, sizeof(sockaddr_in));
    if (OpTotal(pOp) > kTvMaxDatagram) return PostFailed(pSlot, pOp, WSAEMSGSIZE, nullptr);
    if (!pSlot->writes.Empty()) return PostQueued(pSlot, &pSlot->writes, pOp, &done);
    // The first attempt runs with the lock released: the threads sending on
    // one datagram socket (an endpoint's workers echoing) would otherwise
    // queue on its lock across every sendmsg. What it sends is the caller's
    // alone, and datagrams of concurrent senders have no order to keep.
    const uint32_t dwGen = pSlot->dwGen;
    const ULONG_PTR key = pSlot->key;
    TvPort* const pPort = pSlot->pPort;  // held by the slot until a close, which waits for us
    pSlot->nUnlockedSends.fetch_add(1, std::memory_order_relaxed);
    TvUnlockSlot(pSlot);
    size_t nSent = 0;
    int errFirst;
    do {
        errFirst = AttemptSendTo(fd, pOp, &nSent);
    } while (errFirst == EINTR);
    if (errFirst == 0) {
        // As PostedAtOnce: the count first, then the packet.
        if (lpBytes != nullptr) *lpBytes = static_cast<DWORD>(nSent);
        TvOpFinish(pOp, 0, nSent, key);
        done.Append(pOp);
        pPort->Push(&done);
        pSlot->nUnlockedSends.fetch_sub(1, std::memory_order_release);
        return 0;
    }
    // Anything else is handled as before, with the lock: given up first, so
    // that a close waiting for it (holding the lock) can go on.
    pSlot->nUnlockedSends.fetch_sub(1, std::memory_order_release);
    pthread_mutex_lock(&pSlot->lock);
    if (!pSlot->bOpen || pSlot->dwGen != dwGen) return PostFailed(pSlot, pOp, WSAENOTSOCK, nullptr);
    int nIcmpRounds = 0;
    bool bFirst = true;
    for (;;) {
        size_t n = 0;
        const int err = bFirst ? errFirst : AttemptSendTo(fd, pOp, &n);
        bFirst = false;
        if (err == 0) return PostedAtOnce(pSlot, pOp, 0, n, lpBytes, &done);
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (!pSlot->bOutWatched) {
                pSlot->bOutWatched = pSlot->pPort->WatchOutput(fd, pSlot->dwGen, pSlot->byShard);
                // Without the watch nothing would ever retry the send.
                if (!pSlot->bOutWatched) return PostFailed(pSlot, pOp, WSAENOBUFS, &done);
            }
            return PostQueued(pSlot, &pSlot->writes, pOp, &done);
        }
        if (IsIcmpErrno(err, &nIcmpRounds)) {
            HandleIcmpErrno(pSlot, fd, err, &done);
            continue;
        }
        return PostFailed(pSlot, pOp, TvWsaErrorFromErrno(err), &done);
    }
}

// ---------------------------------------------------------------- blocking calls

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

const int kPassedFlags = MSG_OOB | MSG_PEEK | MSG_DONTROUTE;

}  // namespace

int TvBlockingRecv(SOCKET s, WSABUF* pBufs, DWORD dwCount, int nFlags, sockaddr* pFrom,
                   int* pFromLen) {
    if (pFrom != nullptr &&
        (pFromLen == nullptr || *pFromLen < static_cast<int>(sizeof(sockaddr_in)))) {
        TvSetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // A record on the stack for the attempts; the caller's array outlives
    // the call, so it is used as it is.
    TvOp op = {};
    if (dwCount == 1) {
        op.pBuf = pBufs[0].buf;
        op.dwLen = pBufs[0].len;
    } else {
        op.pBuf = reinterpret_cast<char*>(pBufs);
        op.dwLen = dwCount;
        op.byFlags = TV_OPF_MULTI;
    }
    op.u.recvFrom.pFrom = pFrom;
    op.u.recvFrom.pFromLen = pFromLen;
    const bool bWaitAll = (nFlags & MSG_WAITALL) != 0 && dwCount == 1;
    const int nPass = nFlags & kPassedFlags;

    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return SOCKET_ERROR;
    ++pSlot->wBlocked;
    const uint32_t dwGen = pSlot->dwGen;
    const BlockTimer timer(pSlot->dwRcvTimeo);
    size_t nGot = 0;
    int nIcmpRounds = 0;
    for (;;) {
        TvOpList done;
        size_t n = 0;
        int err;
        if (pSlot->byType == SOCK_STREAM) {
            if (pSlot->bReset) return BlockFail(pSlot, true, dwGen, WSAECONNRESET);
            TvOp part = op;
            if (bWaitAll) {
                part.pBuf += nGot;
                part.dwLen -= static_cast<uint32_t>(nGot);
            }
            err = AttemptRecv(pSlot, fd, &part, nPass, &n);
            if (err == 0) {
                nGot += n;
                if (!bWaitAll || n == 0 || nGot == op.dwLen) return BlockDone(pSlot, nGot);
                continue;
            }
            if (err == ECONNRESET) pSlot->bReset = true;
        } else {
            if (pSlot->bUdpReport && pSlot->wUnreported > 0) {
                --pSlot->wUnreported;
                return BlockFail(pSlot, true, dwGen, WSAECONNRESET);
            }
            bool bTrunc = false;
            err = AttemptRecvFrom(pSlot, fd, &op, nPass, &n, &bTrunc);
            if (err == 0) {
                if (bTrunc) return BlockFail(pSlot, true, dwGen, WSAEMSGSIZE);
                return BlockDone(pSlot, n);
            }
            if (IsIcmpErrno(err, &nIcmpRounds)) {
                HandleIcmpErrno(pSlot, fd, err, &done);
                if (!done.Empty() && pSlot->pPort != nullptr) pSlot->pPort->Push(&done);
                continue;
            }
        }
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            return BlockFail(pSlot, true, dwGen, TvWsaErrorFromErrno(err));
        }
        if (pSlot->bUserNonBlocking) return BlockFail(pSlot, true, dwGen, WSAEWOULDBLOCK);
        TvUnlockSlot(pSlot);
        const bool bInTime = timer.Wait(fd, POLLIN);
        if (!Relock(pSlot, dwGen)) return BlockFail(pSlot, false, dwGen, WSAEINTR);
        if (!bInTime) return BlockFail(pSlot, true, dwGen, WSAETIMEDOUT);
    }
}

int TvBlockingSend(SOCKET s, const WSABUF* pBufs, DWORD dwCount, int nFlags, const sockaddr* pTo,
                   int nToLen) {
    if (pTo != nullptr) {
        if (nToLen < static_cast<int>(sizeof(sockaddr_in))) {
            TvSetLastError(WSAEFAULT);
            return SOCKET_ERROR;
        }
        if (pTo->sa_family != AF_INET) {
            TvSetLastError(WSAEAFNOSUPPORT);
            return SOCKET_ERROR;
        }
    }
    TvOp op = {};
    if (dwCount == 1) {
        op.pBuf = pBufs[0].buf;
        op.dwLen = pBufs[0].len;
    } else {
        op.pBuf = reinterpret_cast<char*>(const_cast<WSABUF*>(pBufs));
        op.dwLen = dwCount;
        op.byFlags = TV_OPF_MULTI;
    }
    if (pTo != nullptr) std::memcpy(&op.u.to, pTo, sizeof(sockaddr_in));
    const size_t nTotal = OpTotal(&op);
    (void)nFlags;  // MSG_OOB and MSG_DONTROUTE are not used by anything this layer serves

    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return SOCKET_ERROR;
    ++pSlot->wBlocked;
    const uint32_t dwGen = pSlot->dwGen;
    const BlockTimer timer(pSlot->dwSndTimeo);
    const bool bStream = pSlot->byType == SOCK_STREAM;
    if (!bStream && nTotal > kTvMaxDatagram) return BlockFail(pSlot, true, dwGen, WSAEMSGSIZE);
    size_t nSent = 0;
    int nIcmpRounds = 0;
    // Overlapped sends held or queued go out before these bytes.
    if (bStream) TvFlushWrites(pSlot, fd);
    for (;;) {
        int err = 0;
        if (bStream) {
            if (pSlot->bSendShut) return BlockFail(pSlot, true, dwGen, WSAESHUTDOWN);
            iovec iov[64];
            const int nIov = FillIov(&op, nSent, iov, 64);
            msghdr msg = {};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<size_t>(nIov);
            const ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (r >= 0) {
                nSent += static_cast<size_t>(r);
                if (nSent >= nTotal) return BlockDone(pSlot, nSent);
                continue;
            }
            err = errno;
            if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
                NoteSendError(pSlot, err);
                if (pSlot->bReset && !pSlot->reads.Empty() && pSlot->pPort != nullptr) {
                    TvOpList done;
                    RunReads(pSlot, fd, &done);
                    pSlot->pPort->Push(&done);
                }
            }
        } else {
            size_t n = 0;
            err = AttemptSendTo(fd, &op, &n);
            if (err == 0) return BlockDone(pSlot, n);
            if (IsIcmpErrno(err, &nIcmpRounds)) {
                TvOpList done;
                HandleIcmpErrno(pSlot, fd, err, &done);
                if (!done.Empty() && pSlot->pPort != nullptr) pSlot->pPort->Push(&done);
                continue;
            }
        }
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            return BlockFail(pSlot, true, dwGen, TvWsaErrorFromErrno(err));
        }
        // A nonblocking socket reports what it took, or "would block" if nothing.
        if (pSlot->bUserNonBlocking) {
            if (nSent > 0) return BlockDone(pSlot, nSent);
            return BlockFail(pSlot, true, dwGen, WSAEWOULDBLOCK);
        }
        TvUnlockSlot(pSlot);
        const bool bInTime = timer.Wait(fd, POLLOUT);
        if (!Relock(pSlot, dwGen)) return BlockFail(pSlot, false, dwGen, WSAEINTR);
        if (!bInTime) return BlockFail(pSlot, true, dwGen, WSAETIMEDOUT);
    }
}

void TvSetUdpReport(TvSockSlot* pSlot, int fd, bool bReport) {
    pSlot->bUdpReport = bReport;
    if (!bReport) {
        pSlot->wUnreported = 0;
        DrainErrQueue(fd);
    }
}

void TvSlotFlush(TvSockSlot* pSlot, int fd, TvOpList* pDone) {
    // Whatever arrived is taken, whether or not its event was served yet.
    pSlot->bInReady = true;
    if (pSlot->byType == SOCK_DGRAM) ReportUnreachable(pSlot, DrainErrQueue(fd), pDone);
    if (!pSlot->reads.Empty()) RunReads(pSlot, fd, pDone);
    if (!pSlot->writes.Empty()) RunWrites(pSlot, fd, pDone);
}

void TvNetFlushHeld(uint64_t u64Data, TvOpList* pDone) {
    const int fd = static_cast<int>(static_cast<uint32_t>(u64Data));
    const uint32_t dwGen = static_cast<uint32_t>(u64Data >> 32);
    TvSockSlot* pSlot = TvSlotOf(fd);
    if (pSlot == nullptr) return;
    pthread_mutex_lock(&pSlot->lock);
    if (pSlot->bOpen && pSlot->dwGen == dwGen && pSlot->bHeld) {
        pSlot->bHeld = false;
        if (!pSlot->writes.Empty()) RunWrites(pSlot, fd, pDone);
    }
    TvUnlockSlot(pSlot);
}

void TvFlushWrites(TvSockSlot* pSlot, int fd) {
    if (pSlot->writes.Empty() || pSlot->pPort == nullptr) return;
    pSlot->bHeld = false;
    TvOpList done;
    RunWrites(pSlot, fd, &done);
    if (!done.Empty()) pSlot->pPort->Push(&done);
}

namespace {

// What readiness makes possible on a locked open slot.
void ServeEvents(TvSockSlot* pSlot, int fd, uint32_t dwEvents, TvOpList* pDone) {
    if ((dwEvents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        pSlot->bInReady = true;
        if (pSlot->byType == SOCK_STREAM && (dwEvents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
            pSlot->bPeerClosed = true;
        }
    }
    if (pSlot->byType == SOCK_DGRAM && (dwEvents & EPOLLERR) != 0) {
        ReportUnreachable(pSlot, DrainErrQueue(fd), pDone);
    }
    if (!pSlot->reads.Empty() && (dwEvents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        RunReads(pSlot, fd, pDone);
    }
    // Every event reports a writable socket as writable, an input event too;
    // sends still held wait for their thread (or the flusher), which tries
    // them first: writing them here would cut a handler's pieces apart again.
    // A hang-up or error is served at once.
    const bool bHeldOnly = pSlot->bHeld && (dwEvents & (EPOLLHUP | EPOLLERR)) == 0;
    if (!pSlot->writes.Empty() && !bHeldOnly &&
        (dwEvents & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
        RunWrites(pSlot, fd, pDone);
    }
}

// With the slot locked: serves the readiness left on it, until none is left.
// An event of a socket closed since (its number perhaps reused) is dropped:
// the generation no longer matches.
void ServePendingLocked(TvSockSlot* pSlot, TvOpList* pDone) {
    for (;;) {
        const uint64_t u64 = pSlot->u64Pending.exchange(0, std::memory_order_seq_cst);
        if (u64 == 0) return;
        if (pSlot->bOpen && pSlot->dwGen == static_cast<uint32_t>(u64 >> 32)) {
            ServeEvents(pSlot, pSlot->nFd, static_cast<uint32_t>(u64), pDone);
        }
    }
}

// Leaves readiness of generation dwGen on a slot another thread holds.
// Events of an older generation still noted are replaced, not merged.
void NotePending(TvSockSlot* pSlot, uint32_t dwGen, uint32_t dwEvents) {
    uint64_t u64Old = pSlot->u64Pending.load(std::memory_order_relaxed);
    for (;;) {
        const uint32_t dwMerged =
            static_cast<uint32_t>(u64Old >> 32) == dwGen ? static_cast<uint32_t>(u64Old) : 0;
        const uint64_t u64New = (static_cast<uint64_t>(dwGen) << 32) | dwMerged | dwEvents;
        if (pSlot->u64Pending.compare_exchange_weak(u64Old, u64New, std::memory_order_seq_cst)) {
            return;
        }
    }
}

}  // namespace

void TvServePending(TvSockSlot* pSlot) {
    // The lock is only taken while nobody holds it: a holder serves what is
    // left at its own unlock. Noting comes before a poller's try and the
    // holder looks after its unlock, so one of the two always serves.
    while (pSlot->u64Pending.load(std::memory_order_seq_cst) != 0 &&
           pthread_mutex_trylock(&pSlot->lock) == 0) {
        TvOpList done;
        ServePendingLocked(pSlot, &done);
        TvPort* pPort = pSlot->pPort;
        if (!done.Empty() && pPort != nullptr) pPort->Push(&done);
        pthread_mutex_unlock(&pSlot->lock);
    }
}

void TvNetHandleReady(uint64_t u64Data, uint32_t dwEvents, TvOpList* pDone) {
    const int fd = static_cast<int>(static_cast<uint32_t>(u64Data));
    const uint32_t dwGen = static_cast<uint32_t>(u64Data >> 32);
    TvSockSlot* pSlot = TvSlotOf(fd);
    if (pSlot == nullptr) return;
    NotePending(pSlot, dwGen, dwEvents);
    // A socket another thread is working on keeps its events for that
    // thread: this one goes back to the port instead of sleeping on the lock.
    while (pSlot->u64Pending.load(std::memory_order_seq_cst) != 0 &&
           pthread_mutex_trylock(&pSlot->lock) == 0) {
        ServePendingLocked(pSlot, pDone);
        pthread_mutex_unlock(&pSlot->lock);
    }
}

// ---------------------------------------------------------------- the calls

int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
            LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (lpCompletionRoutine != nullptr) {
        TvSetLastError(WSAEOPNOTSUPP);  // completion routines are not served
        return SOCKET_ERROR;
    }
    if (lpOverlapped == nullptr) {
        if (lpBuffers == nullptr || dwBufferCount == 0) {
            TvSetLastError(WSAEINVAL);
            return SOCKET_ERROR;
        }
        const int n =
            TvBlockingRecv(s, lpBuffers, dwBufferCount,
                           lpFlags != nullptr ? static_cast<int>(*lpFlags) : 0, nullptr, nullptr);
        if (n == SOCKET_ERROR) return SOCKET_ERROR;
        if (lpNumberOfBytesRecvd != nullptr) *lpNumberOfBytesRecvd = static_cast<DWORD>(n);
        if (lpFlags != nullptr) *lpFlags = 0;
        return 0;
    }
    return PostRead(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, nullptr, nullptr,
                    lpOverlapped);
}

int WSARecvFrom(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
                LPDWORD lpFlags, struct sockaddr* lpFrom, int* lpFromlen,
                LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (lpCompletionRoutine != nullptr) {
        TvSetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    if (lpOverlapped == nullptr) {
        if (lpBuffers == nullptr || dwBufferCount == 0) {
            TvSetLastError(WSAEINVAL);
            return SOCKET_ERROR;
        }
        const int n =
            TvBlockingRecv(s, lpBuffers, dwBufferCount,
                           lpFlags != nullptr ? static_cast<int>(*lpFlags) : 0, lpFrom, lpFromlen);
        if (n == SOCKET_ERROR) return SOCKET_ERROR;
        if (lpNumberOfBytesRecvd != nullptr) *lpNumberOfBytesRecvd = static_cast<DWORD>(n);
        if (lpFlags != nullptr) *lpFlags = 0;
        return 0;
    }
    return PostRead(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpFrom, lpFromlen,
                    lpOverlapped);
}

int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
            DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (lpCompletionRoutine != nullptr) {
        TvSetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    if (lpOverlapped == nullptr) {
        if (lpBuffers == nullptr || dwBufferCount == 0) {
            TvSetLastError(WSAEINVAL);
            return SOCKET_ERROR;
        }
        const int n =
            TvBlockingSend(s, lpBuffers, dwBufferCount, static_cast<int>(dwFlags), nullptr, 0);
        if (n == SOCKET_ERROR) return SOCKET_ERROR;
        if (lpNumberOfBytesSent != nullptr) *lpNumberOfBytesSent = static_cast<DWORD>(n);
        return 0;
    }
    return PostWrite(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, nullptr, 0, lpOverlapped);
}

int WSASendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
              DWORD dwFlags, const struct sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (lpCompletionRoutine != nullptr) {
        TvSetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    if (lpOverlapped == nullptr) {
        if (lpBuffers == nullptr || dwBufferCount == 0) {
            TvSetLastError(WSAEINVAL);
            return SOCKET_ERROR;
        }
        const int n =
            TvBlockingSend(s, lpBuffers, dwBufferCount, static_cast<int>(dwFlags), lpTo, iTolen);
        if (n == SOCKET_ERROR) return SOCKET_ERROR;
        if (lpNumberOfBytesSent != nullptr) *lpNumberOfBytesSent = static_cast<DWORD>(n);
        return 0;
    }
    return PostWrite(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, lpTo, iTolen, lpOverlapped);
}

BOOL TvAcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, PVOID lpOutputBuffer,
                DWORD dwReceiveDataLength, DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                LPDWORD lpdwBytesReceived, LPOVERLAPPED lpOverlapped) {
    // Each address block holds the address and 16 bytes more, as on Windows.
    const DWORD dwMinBlock = sizeof(sockaddr_in) + 16;
    // Receiving the first data with the accept is not served: the library
    // accepts with a receive length of 0.
    if (lpOverlapped == nullptr || lpOutputBuffer == nullptr || dwReceiveDataLength != 0 ||
        dwLocalAddressLength < dwMinBlock || dwRemoteAddressLength < dwMinBlock ||
        sListenSocket == sAcceptSocket) {
        TvSetLastError(WSAEINVAL);
        return FALSE;
    }
    int nAcceptFd;
    TvSockSlot* pAccept = TvLockSocket(sAcceptSocket, &nAcceptFd);
    if (pAccept == nullptr) return FALSE;
    const bool bStream = pAccept->byType == SOCK_STREAM;
    const uint32_t dwAcceptGen = pAccept->dwGen;
    TvUnlockSlot(pAccept);
    if (!bStream) {
        TvSetLastError(WSAEINVAL);
        return FALSE;
    }

    TvOp* pOp = new (lpOverlapped->tvPrivate) TvOp();
    pOp->byKind = TV_OP_ACCEPT;
    pOp->pBuf = static_cast<char*>(lpOutputBuffer);
    pOp->dwLen = dwLocalAddressLength;
    pOp->u.accept.nAcceptFd = nAcceptFd;
    pOp->u.accept.dwAcceptGen = dwAcceptGen;
    pOp->u.accept.dwRemoteLen = dwRemoteAddressLength;
    lpOverlapped->Internal = ERROR_IO_PENDING;
    lpOverlapped->InternalHigh = 0;

    int fd;
    TvSockSlot* pSlot = TvLockSocket(sListenSocket, &fd);
    if (pSlot == nullptr) return FALSE;
    if (pSlot->pPort == nullptr || pSlot->byType != SOCK_STREAM) {
        PostFailed(pSlot, pOp, WSAEINVAL, nullptr);
        return FALSE;
    }
    TvOpList done;
    if (!pSlot->reads.Empty()) {
        PostQueued(pSlot, &pSlot->reads, pOp, &done);
        return FALSE;
    }
    int nNewFd;
    sockaddr_in peer;
    int err = AcceptOne(fd, &nNewFd, &peer);
    if (err == EAGAIN || err == EWOULDBLOCK) {
        PostQueued(pSlot, &pSlot->reads, pOp, &done);
        return FALSE;
    }
    if (err != 0) {
        PostFailed(pSlot, pOp, TvWsaErrorFromErrno(err), nullptr);
        return FALSE;
    }
    // The connection is this post's alone: it moves into the accept socket
    // with the listener unlocked, so the other accepts of a busy listener
    // wait only for accept4, not for the hand-over.
    sockaddr_in listenLocal = {};
    const sockaddr_in* pListenLocal = ListenLocal(pSlot);
    if (pListenLocal != nullptr) {
        listenLocal = *pListenLocal;
        pListenLocal = &listenLocal;
    }
    TvPort* pPort = pSlot->pPort;
    pPort->AddRef();
    const ULONG_PTR key = pSlot->key;
    TvUnlockSlot(pSlot);
    err = InstallAccepted(pListenLocal, nNewFd, peer, pOp);
    if (err != 0) {
        pPort->Release();
        PostFailed(nullptr, pOp, TvWsaErrorFromErrno(err), nullptr);
        return FALSE;
    }
    // As PostedAtOnce: the count first, then the packet.
    if (lpdwBytesReceived != nullptr) *lpdwBytesReceived = 0;
    TvOpFinish(pOp, 0, 0, key);
    done.Append(pOp);
    pPort->Push(&done);
    pPort->Release();
    return TRUE;
}

BOOL TvConnectEx(SOCKET s, const sockaddr* name, int namelen, PVOID lpSendBuffer,
                 DWORD dwSendDataLength, LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped) {
    (void)lpSendBuffer;
    if (lpOverlapped == nullptr || dwSendDataLength != 0) {
        TvSetLastError(WSAEINVAL);
        return FALSE;
    }
    if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in))) {
        TvSetLastError(WSAEFAULT);
        return FALSE;
    }
    if (name->sa_family != AF_INET) {
        TvSetLastError(WSAEAFNOSUPPORT);
        return FALSE;
    }
    TvOp* pOp = new (lpOverlapped->tvPrivate) TvOp();
    pOp->byKind = TV_OP_CONNECT;
    lpOverlapped->Internal = ERROR_IO_PENDING;
    lpOverlapped->InternalHigh = 0;

    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return FALSE;
    // Completed through a port only, on a stream socket that is bound (as
    // Windows demands of ConnectEx) and neither connecting nor sending.
    if (pSlot->pPort == nullptr || pSlot->byType != SOCK_STREAM) {
        PostFailed(pSlot, pOp, WSAEINVAL, nullptr);
        return FALSE;
    }
    sockaddr_in local = {};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_port == 0) {
        PostFailed(pSlot, pOp, WSAEINVAL, nullptr);
        return FALSE;
    }
    if (!pSlot->writes.Empty()) {
        const bool bConnecting = pSlot->writes.pHead->byKind == TV_OP_CONNECT;
        PostFailed(pSlot, pOp, bConnecting ? WSAEALREADY : WSAEISCONN, nullptr);
        return FALSE;
    }
    // Stream sockets run with TCP_NODELAY unless the caller chose (see
    // bNagleChosen), as a blocking connect sets it.
    if (!pSlot->bNagleChosen) {
        int nOn = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
    }
    TvOpList done;
    int err = ::connect(fd, name, sizeof(sockaddr_in)) == 0 ? 0 : errno;
    if (err == 0) {
        NoteConnected(pSlot);
        return PostedAtOnce(pSlot, pOp, 0, 0, lpdwBytesSent, &done) == 0 ? TRUE : FALSE;
    }
    // Linux goes on connecting after an interrupted call, as after
    // EINPROGRESS: the writability event ends both.
    if (err == EINPROGRESS || err == EINTR) {
        PostQueued(pSlot, &pSlot->writes, pOp, &done);
        return FALSE;
    }
    // The peer's answer (or the network's) known at once still comes
    // through the port, as Windows reports the outcome of every connect.
    if (err == ECONNREFUSED || err == ETIMEDOUT || err == ENETUNREACH || err == EHOSTUNREACH) {
        PostedAtOnce(pSlot, pOp, CompletionError(err), 0, lpdwBytesSent, &done);
        return FALSE;
    }
    PostFailed(pSlot, pOp, TvWsaErrorFromErrno(err), nullptr);
    return FALSE;
}
