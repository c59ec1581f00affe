// SPDX-License-Identifier: MIT
// The reactor of the sockets: how an operation starts, how a socket's queues
// are run when it becomes ready, how the port's readiness events and held
// sends are served, and the association of sockets with ports.
//
// Every post first tries its operation at once, on the posting thread, with
// the socket's lock held; only when the attempt says "would block" is it
// queued, still under that lock, so that the readiness event that follows
// cannot be missed: the poller takes the same lock before it looks at the
// queue. Sockets are registered edge-triggered, so a queue is worked until it
// is empty or the kernel runs dry, never left with data waiting behind it.
// The first try and every retry are the same attempt (net_attempt.h).
#pragma once

#include "platform/posix/net_attempt.h"
#include "platform/posix/socket_slot.h"
#include "platform/posix/winapi.h"

// ---------------------------------------------------------------- slot locks

// Serves readiness left on a slot while it was locked: called with the slot
// unlocked, it takes the lock only if it is free.
void TvServePending(TvSockSlot* pSlot);

// Unlocks a slot, then serves what pollers left on it meanwhile. Every
// unlock of an open socket's slot goes through here.
inline void TvUnlockSlot(TvSockSlot* pSlot) {
    pthread_mutex_unlock(&pSlot->lock);
    if (pSlot->u64Pending.load(std::memory_order_seq_cst) != 0) TvServePending(pSlot);
}

// ---------------------------------------------------------------- posting
// Each ends a post on a locked slot, unlocks it, and returns what the call
// returns: 0, or SOCKET_ERROR with the last error set. Operations finished
// meanwhile (pDone) go to the port first.

// Finished at once: the packet still goes through the port, as on Windows.
int TvPostDone(TvSockSlot* pSlot, TvOp* pOp, DWORD dwStatus, size_t nBytes, LPDWORD lpBytes,
               TvOpList* pDone);
// Queued to wait for readiness (WSA_IO_PENDING).
int TvPostQueued(TvSockSlot* pSlot, TvOpList* pQueue, TvOp* pOp, TvOpList* pDone);
// Failed at once: no packet. A null pSlot is one not locked.
int TvPostFailed(TvSockSlot* pSlot, TvOp* pOp, int nWsaError, TvOpList* pDone);
// Ends a post by the verdict of its first attempt.
int TvPostVerdict(TvSockSlot* pSlot, TvOpList* pQueue, TvOp* pOp, const TvAttempt& attempt,
                  LPDWORD lpBytes, TvOpList* pDone);

// ---------------------------------------------------------------- queue runs

// Works a locked slot's read or write queue until it is empty or the head
// would block; finished operations go to pDone.
void TvRunReads(TvSockSlot* pSlot, int fd, TvOpList* pDone);
void TvRunWrites(TvSockSlot* pSlot, int fd, TvOpList* pDone);
// After a send failed: a reset it learnt of fails the queued receives now.
void TvNoteBroken(TvSockSlot* pSlot, int fd, TvOpList* pDone);

// Moves an accepted connection into an AcceptEx's pre-created socket (its
// slot is locked here, after the listener's if the caller holds that) and
// fills the operation's address blocks, local first. pListenLocal: the
// listener's own address, or null when it is not known. 0, or the errno.
int TvInstallAccepted(const TvSockName* pListenLocal, int nNewFd, const TvSockName& peer,
                      TvOp* pOp);

// Completes, on a locked slot, whatever of its queued operations the kernel
// can serve right now. closesocket calls it before it aborts the rest: data
// that arrived before the close would have completed a receive on Windows,
// where the kernel does the transfer even while no thread waits on the port.
void TvSlotFlush(TvSockSlot* pSlot, int fd, TvOpList* pDone);

// Writes, on a locked stream slot, the overlapped sends it holds or queues
// as far as the kernel takes them (before a blocking send or a shutdown,
// which must come after them).
void TvFlushWrites(TvSockSlot* pSlot, int fd);
