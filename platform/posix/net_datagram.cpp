// SPDX-License-Identifier: MIT
// The start of a datagram socket's receives and sends (see net_datagram.h).
#include "platform/posix/net_datagram.h"

#include <cstring>

#include "platform/posix/net_attempt.h"
#include "platform/posix/net_reactor.h"
#include "platform/posix/port.h"

int TvStartDatagramRecv(TvSockSlot* pSlot, int fd, TvOp* pOp, sockaddr* lpFrom, int* lpFromlen,
                        LPDWORD lpBytes) {
    pOp->byKind = TV_OP_RECVFROM;
    pOp->u.recvFrom.pFrom = lpFrom;
    pOp->u.recvFrom.pFromLen = lpFromlen;
    TvOpList done;
    // Behind receives already waiting (a port unreachable left for the next
    // receive is only ever left while none waits).
    if (!pSlot->reads.Empty()) return TvPostQueued(pSlot, &pSlot->reads, pOp, &done);
    const TvAttempt attempt = TvTryRecvFrom(pSlot, fd, pOp, 0, false, true, &done);
    return TvPostVerdict(pSlot, &pSlot->reads, pOp, attempt, lpBytes, &done);
}

int TvStartDatagramSend(TvSockSlot* pSlot, int fd, TvOp* pOp, LPDWORD lpBytes) {
    pOp->byKind = TV_OP_SENDTO;
    TvOpList done;
    if (TvOpTotal(pOp) > kTvMaxDatagram) return TvPostFailed(pSlot, pOp, WSAEMSGSIZE, nullptr);
    if (!pSlot->writes.Empty()) return TvPostQueued(pSlot, &pSlot->writes, pOp, &done);
    // The first call runs with the lock released: the threads sending on
    // one datagram socket (an endpoint's workers echoing) would otherwise
    // queue on its lock across every sendmsg. What it sends is the caller's
    // alone, and datagrams of concurrent senders have no order to keep.
    const uint32_t dwGen = pSlot->dwGen;
    const ULONG_PTR key = pSlot->key;
    TvPort* const pPort = pSlot->pPort;  // held by the slot until a close, which waits for us
    pSlot->nUnlockedSends.fetch_add(1, std::memory_order_relaxed);
    TvUnlockSlot(pSlot);
    size_t nSent = 0;
    const int errFirst = TvSendToCall(fd, pOp, &nSent);
    if (errFirst == 0) {
        // As TvPostDone: the count first, then the packet.
        if (lpBytes != nullptr) *lpBytes = static_cast<DWORD>(nSent);
        TvOpFinish(pOp, 0, nSent, key);
        done.Append(pOp);
        pPort->Push(&done);
        pSlot->nUnlockedSends.fetch_sub(1, std::memory_order_release);
        return 0;
    }
    // Anything else has its verdict given with the lock: given up first, so
    // that a close waiting for it (holding the lock) can go on.
    pSlot->nUnlockedSends.fetch_sub(1, std::memory_order_release);
    pthread_mutex_lock(&pSlot->lock);
    if (!pSlot->bOpen || pSlot->dwGen != dwGen) {
        return TvPostFailed(pSlot, pOp, WSAENOTSOCK, nullptr);
    }
    const TvAttempt attempt = TvTrySendTo(pSlot, fd, pOp, errFirst, &done);
    if (attempt.outcome == TV_WAIT && !pSlot->bOutWatched) {
        pSlot->bOutWatched = pSlot->pPort->WatchOutput(fd, pSlot->dwGen, pSlot->byShard);
        // Without the watch nothing would ever retry the send.
        if (!pSlot->bOutWatched) return TvPostFailed(pSlot, pOp, WSAENOBUFS, &done);
    }
    return TvPostVerdict(pSlot, &pSlot->writes, pOp, attempt, lpBytes, &done);
}
