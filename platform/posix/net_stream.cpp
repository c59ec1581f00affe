// SPDX-License-Identifier: MIT
// The start of a stream's receives and sends (see net_stream.h).
#include "platform/posix/net_stream.h"

#include <algorithm>

#include "platform/posix/net_attempt.h"
#include "platform/posix/net_reactor.h"
#include "platform/posix/port.h"

int TvStartStreamRecv(TvSockSlot* pSlot, int fd, TvOp* pOp, LPDWORD lpBytes) {
    TvOpList done;
    // Behind receives already waiting; a reset fails it at once all the same.
    if (!pSlot->reads.Empty() && !pSlot->bReset) {
        return TvPostQueued(pSlot, &pSlot->reads, pOp, &done);
    }
    const TvAttempt attempt = TvTryRecv(pSlot, fd, pOp, 0, true);
    return TvPostVerdict(pSlot, &pSlot->reads, pOp, attempt, lpBytes, &done);
}

int TvStartStreamSend(TvSockSlot* pSlot, int fd, TvOp* pOp, LPDWORD lpBytes) {
    TvOpList done;
    if (pSlot->bSendShut) return TvPostFailed(pSlot, pOp, WSAESHUTDOWN, nullptr);
    const size_t nTotal = TvOpTotal(pOp);
    // Behind sends held or waiting for room: they go out first. Refused when
    // the queue would pass its bound, before anything of it is written, so
    // the stream keeps no part of a send that failed.
    const auto overBound = [&] {
        return nTotal > kTvSendQueueLimit - std::min(pSlot->nWriteUnsent, kTvSendQueueLimit);
    };
    // The bound is on what the kernel has not taken: sends only held so far
    // are offered to it first.
    if (!pSlot->writes.Empty() && pSlot->bHeld && overBound()) {
        pSlot->bHeld = false;
        TvRunWrites(pSlot, fd, &done);
    }
    if (!pSlot->writes.Empty()) {
        if (overBound()) return TvPostFailed(pSlot, pOp, WSAENOBUFS, &done);
        pSlot->nWriteUnsent += nTotal;
        return TvPostQueued(pSlot, &pSlot->writes, pOp, &done);
    }
    // Posted from a handler of the port: written with whatever else the
    // handler posts on this socket, when its thread is back at the port.
    if (pSlot->pPort->Hold(TvEpollData(fd, pSlot->dwGen))) {
        pSlot->bHeld = true;
        pSlot->nWriteUnsent = nTotal;
        return TvPostQueued(pSlot, &pSlot->writes, pOp, &done);
    }
    size_t nOffered = 0;
    const TvAttempt attempt = TvTrySend(pSlot, fd, pOp, &nOffered);
    switch (attempt.outcome) {
        case TV_DONE:
            if (attempt.nBytes == nTotal) return TvPostDone(pSlot, pOp, 0, nTotal, lpBytes, &done);
            // The rest waits for room.
            TvOverlappedOf(pOp)->InternalHigh = attempt.nBytes;
            pSlot->nWriteUnsent = nTotal - attempt.nBytes;
            return TvPostQueued(pSlot, &pSlot->writes, pOp, &done);
        case TV_WAIT:
            pSlot->nWriteUnsent = nTotal;
            return TvPostQueued(pSlot, &pSlot->writes, pOp, &done);
        case TV_FAILED:
            break;
    }
    TvNoteBroken(pSlot, fd, &done);
    return TvPostFailed(pSlot, pOp, attempt.nWsaError, &done);
}
