// SPDX-License-Identifier: MIT
// One try of an operation, and its verdict.
//
// Each kind of operation has one function here that makes one attempt on a
// locked slot and says what came of it: done (with the bytes moved), would
// block (the kernel said "not yet", or the readiness cache says it would), or
// failed (with the error a call failing at once reports and the one its
// completion carries). The first try of a post, every retry when the socket
// becomes ready and the blocking calls all go through the same function, so
// what an attempt absorbs is written once: an interrupted call is made again,
// the readiness cache is read and kept, and a datagram socket's pending ICMP
// errors are taken from its error queue and reported the Windows way.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstddef>

#include "platform/posix/socket_slot.h"
#include "platform/posix/winapi.h"

// The largest payload of one IPv4 UDP datagram.
const size_t kTvMaxDatagram = 65507;

enum TvOutcome : uint8_t {
    TV_DONE,    // finished: nBytes moved, dwStatus its completion status
    TV_WAIT,    // nothing can be done until the socket becomes ready
    TV_FAILED,  // failed: nWsaError at once, dwStatus through the port
};

struct TvAttempt {
    TvOutcome outcome;
    // The completion's status: 0, or for a done datagram receive cut short
    // ERROR_MORE_DATA (a warning: the part that fitted is delivered); for a
    // failure the system error number Windows completes it with.
    DWORD dwStatus;
    int nWsaError;  // a failure as a call reports it at once (WSAE...)
    int nErrno;     // the errno behind a failure, 0 when the socket's state made it
    size_t nBytes;  // done: the bytes transferred
};

inline TvAttempt TvAttemptDone(size_t nBytes, DWORD dwStatus = 0) {
    return TvAttempt{TV_DONE, dwStatus, 0, 0, nBytes};
}
inline TvAttempt TvAttemptWait() { return TvAttempt{TV_WAIT, 0, 0, 0, 0}; }
// A failure by an errno, mapped both ways.
TvAttempt TvAttemptFailed(int err);

// The error a failed operation completes with through the port. Windows
// reports these as system error numbers, not as the WSAE numbers an
// immediate failure gives.
DWORD TvCompletionError(int err);

// ---------------------------------------------------------------- buffers

// The total length of an operation's buffers.
size_t TvOpTotal(const TvOp* pOp);
// The operation's buffers from byte nSkip on, as at most nMax iovecs.
int TvFillIov(const TvOp* pOp, size_t nSkip, iovec* pIov, int nMax);
// Sets up an operation record in an OVERLAPPED (its result pending). With
// bCopy, more than one buffer means a copy of the array, since Windows lets
// the caller's array go once an overlapped call returns; a blocking call's
// array outlives the call and is used as it is. False when the copy cannot
// be had.
bool TvInitOp(OVERLAPPED* pOv, TvOpKind kind, WSABUF* pBufs, DWORD dwCount, bool bCopy);
// Frees an operation's copy of its buffer array, if it has one.
void TvFreeOpCopy(TvOp* pOp);
// A send's destination (null: the connected peer), looked at already by
// TvNameFirstCheck, checked against the socket's family and copied into the
// record, that family's length of it: 0, or the error (see TvNameCheckFor).
int TvCopyTo(TvOp* pOp, const sockaddr* pTo, int nToLen, int nFamily);

// Marks an operation finished with its socket's key and adds it to pDone.
inline void TvFinishInto(TvSockSlot* pSlot, TvOp* pOp, DWORD dwStatus, ULONG_PTR ulBytes,
                         TvOpList* pDone) {
    TvOpFinish(pOp, dwStatus, ulBytes, pSlot->key);
    pDone->Append(pOp);
}

// ---------------------------------------------------------------- attempts
// All with the slot locked.

// A stream receive into pOp's buffers. nFlags: MSG_PEEK and MSG_OOB of a
// blocking call, 0 otherwise. bCached: the readiness cache may answer "would
// block" without a system call; only a socket whose port events feed the
// cache may trust it. A receive after a reset fails at once.
TvAttempt TvTryRecv(TvSockSlot* pSlot, int fd, const TvOp* pOp, int nFlags, bool bCached);

// A datagram into pOp's buffers, its source where the post asked. bQueued:
// pOp is the head of the slot's read queue. A port unreachable the error
// queue holds fails the oldest receive first: a queued head itself, else
// the queued receives (finished into pDone) before pOp, and one left over
// for no receive fails the next one to come (pOp among them).
TvAttempt TvTryRecvFrom(TvSockSlot* pSlot, int fd, TvOp* pOp, int nFlags, bool bQueued,
                        bool bCached, TvOpList* pDone);

// The queued datagram receives at the head of the read queue, as many as
// datagrams are waiting, with one recvmmsg: those it fills are taken off
// the queue and finished into pDone. False when there is nothing to batch
// (fewer than two plain single-buffer receives at the head); otherwise
// *pResult is done (at least one finished), would block, or the failure of
// the head, which is left queued for the caller to finish.
bool TvTryRecvFromBatch(TvSockSlot* pSlot, int fd, TvOpList* pDone, TvAttempt* pResult);

// One sendmsg of a stream: what is left of pFirst (its OVERLAPPED's
// InternalHigh is its progress) and of the operations linked behind it, as
// far as an iovec array reaches. Done: nBytes of the *pnOffered handed to
// the kernel were taken, which may be fewer. A failure that is a reset is
// noted for the receives (bReset).
TvAttempt TvTrySend(TvSockSlot* pSlot, int fd, TvOp* pFirst, size_t* pnOffered);

// One datagram of pOp. nFirstErr: the errno of a first call already made
// (with the slot unlocked), -1 for none. An ICMP error an earlier datagram
// caused is reported to the receives (finished into pDone) and the send
// made again.
TvAttempt TvTrySendTo(TvSockSlot* pSlot, int fd, const TvOp* pOp, int nFirstErr, TvOpList* pDone);
// The bare system call of a datagram send (EINTR made again): 0 with the
// bytes sent, or the errno. Needs no lock: a datagram send's first call runs
// without it, and its verdict is then given by TvTrySendTo.
int TvSendToCall(int fd, const TvOp* pOp, size_t* pn);

// The next connection of a listener: done with its descriptor and peer. A
// connection reset before it was taken is skipped, as Windows never shows
// it. Needs only the listener's descriptor.
TvAttempt TvTryAccept(int nListenFd, int* pnNewFd, TvSockName* pPeer);
// The listener's own address if it is known, else null.
const TvSockName* TvListenLocal(const TvSockSlot* pListen);

// A connect of a stream socket. With pTo, the call itself: done when the
// connection was made at once, would block while it is in progress. Without
// pTo, a look at one in progress: would block until the socket is writable
// or failed, then SO_ERROR's verdict. A connection made forgets what the
// readiness cache learnt while the socket was unconnected.
TvAttempt TvTryConnect(TvSockSlot* pSlot, int fd, const sockaddr* pTo);

// ---------------------------------------------------------------- UDP errors

// Reads a datagram socket's error queue empty and reports its port
// unreachables: each fails one queued receive, oldest first, or with none
// queued the next receive to come. Events with EPOLLERR and a close's flush
// call it.
void TvReportIcmp(TvSockSlot* pSlot, int fd, TvOpList* pDone);

// Has a new datagram socket's ICMP errors queued for TvReportIcmp, those of
// both families for an IPv6 one (its IPv4-mapped peers).
void TvWatchIcmp(int fd, int nFamily);

// SIO_UDP_CONNRESET on a locked datagram slot: with reporting off, whatever
// the error queue holds is drained and forgotten.
void TvSetUdpReport(TvSockSlot* pSlot, int fd, bool bReport);
