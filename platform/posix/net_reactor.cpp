// SPDX-License-Identifier: MIT
// The reactor (see net_reactor.h): posting, the queue runs, readiness
// events and held sends as the port hands them over, and
// CreateIoCompletionPort, which makes each port with these handlers.
#include "platform/posix/net_reactor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/posix/errors.h"
#include "platform/posix/port.h"

// ---------------------------------------------------------------- posting

int TvPostDone(TvSockSlot* pSlot, TvOp* pOp, DWORD dwStatus, size_t nBytes, LPDWORD lpBytes,
               TvOpList* pDone) {
    // The caller's byte count may lie in the same record as the OVERLAPPED,
    // which another thread may take over as soon as the packet is queued:
    // written first.
    if (dwStatus == 0 && lpBytes != nullptr) *lpBytes = static_cast<DWORD>(nBytes);
    TvFinishInto(pSlot, pOp, dwStatus, nBytes, pDone);
    pSlot->pPort->Push(pDone);
    TvUnlockSlot(pSlot);
    if (dwStatus == 0) return 0;
    // A datagram cut short is a warning, not a failure, on Windows: the call
    // says WSAEMSGSIZE at once and the packet is queued all the same.
    TvSetLastError(dwStatus == ERROR_MORE_DATA ? WSAEMSGSIZE : WSA_IO_PENDING);
    return SOCKET_ERROR;
}

int TvPostQueued(TvSockSlot* pSlot, TvOpList* pQueue, TvOp* pOp, TvOpList* pDone) {
    pQueue->Append(pOp);
    if (!pDone->Empty()) pSlot->pPort->Push(pDone);
    TvUnlockSlot(pSlot);
    TvSetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

int TvPostFailed(TvSockSlot* pSlot, TvOp* pOp, int nWsaError, TvOpList* pDone) {
    TvFreeOpCopy(pOp);
    if (pSlot != nullptr) {
        if (pDone != nullptr && !pDone->Empty()) pSlot->pPort->Push(pDone);
        TvUnlockSlot(pSlot);
    }
    TvSetLastError(static_cast<DWORD>(nWsaError));
    return SOCKET_ERROR;
}

int TvPostVerdict(TvSockSlot* pSlot, TvOpList* pQueue, TvOp* pOp, const TvAttempt& attempt,
                  LPDWORD lpBytes, TvOpList* pDone) {
    switch (attempt.outcome) {
        case TV_DONE:
            return TvPostDone(pSlot, pOp, attempt.dwStatus, attempt.nBytes, lpBytes, pDone);
        case TV_WAIT:
            return TvPostQueued(pSlot, pQueue, pOp, pDone);
        case TV_FAILED:
            break;
    }
    return TvPostFailed(pSlot, pOp, attempt.nWsaError, pDone);
}

// ---------------------------------------------------------------- queue runs

void TvRunReads(TvSockSlot* pSlot, int fd, TvOpList* pDone) {
    while (TvOp* pOp = pSlot->reads.pHead) {
        TvAttempt attempt;
        if (pOp->byKind == TV_OP_ACCEPT) {
            int nNewFd;
            TvSockName peer;
            attempt = TvTryAccept(fd, &nNewFd, &peer);
            if (attempt.outcome == TV_DONE) {
                const int err = TvInstallAccepted(TvListenLocal(pSlot), nNewFd, peer, pOp);
                if (err != 0) attempt = TvAttemptFailed(err);
            }
        } else if (pOp->byKind == TV_OP_RECVFROM) {
            // Several receives waiting (an endpoint keeps several posted):
            // one call fills as many of them as datagrams are there.
            if (pOp->pNext != nullptr && TvTryRecvFromBatch(pSlot, fd, pDone, &attempt)) {
                if (attempt.outcome == TV_DONE) continue;  // finished by the batch
            } else {
                attempt = TvTryRecvFrom(pSlot, fd, pOp, 0, true, true, pDone);
            }
        } else {
            attempt = TvTryRecv(pSlot, fd, pOp, 0, true);
        }
        // The next input event runs the queue again.
        if (attempt.outcome == TV_WAIT) return;
        pSlot->reads.PopFront();
        TvFinishInto(pSlot, pOp, attempt.dwStatus, attempt.nBytes, pDone);
    }
}

void TvNoteBroken(TvSockSlot* pSlot, int fd, TvOpList* pDone) {
    if (pSlot->bReset && !pSlot->reads.Empty()) TvRunReads(pSlot, fd, pDone);
}

namespace {

// Spreads nBytes written by a send of the stream queue over it: operations
// written in full finish in order, the first one not written in full keeps
// its progress.
void CreditSends(TvSockSlot* pSlot, size_t nBytes, TvOpList* pDone) {
    pSlot->nWriteUnsent -= std::min(nBytes, pSlot->nWriteUnsent);
    while (TvOp* pOp = pSlot->writes.pHead) {
        OVERLAPPED* pOv = TvOverlappedOf(pOp);
        const size_t nTotal = TvOpTotal(pOp);
        const size_t nNeed = nTotal - pOv->InternalHigh;
        if (nBytes < nNeed) {
            pOv->InternalHigh += nBytes;
            return;
        }
        nBytes -= nNeed;
        pSlot->writes.PopFront();
        TvFinishInto(pSlot, pOp, 0, nTotal, pDone);
    }
}

void RunStreamWrites(TvSockSlot* pSlot, int fd, TvOpList* pDone) {
    // Sends posted while the connect was in progress wait behind it.
    if (TvOp* pHead = pSlot->writes.pHead; pHead != nullptr && pHead->byKind == TV_OP_CONNECT) {
        const TvAttempt attempt = TvTryConnect(pSlot, fd, nullptr);
        if (attempt.outcome == TV_WAIT) return;
        pSlot->writes.PopFront();
        TvFinishInto(pSlot, pHead, attempt.dwStatus, 0, pDone);
    }
    while (!pSlot->writes.Empty()) {
        size_t nOffered = 0;
        const TvAttempt attempt = TvTrySend(pSlot, fd, pSlot->writes.pHead, &nOffered);
        if (attempt.outcome == TV_WAIT) return;
        if (attempt.outcome == TV_FAILED) {
            // The stream is broken: nothing queued behind can follow.
            pSlot->bShutPending = false;
            while (TvOp* pOp = pSlot->writes.PopFront()) {
                TvFinishInto(pSlot, pOp, attempt.dwStatus, TvOverlappedOf(pOp)->InternalHigh,
                             pDone);
            }
            pSlot->nWriteUnsent = 0;
            TvNoteBroken(pSlot, fd, pDone);
            return;
        }
        CreditSends(pSlot, attempt.nBytes, pDone);
        if (attempt.nBytes < nOffered) return;  // the kernel is full for now
    }
    if (pSlot->bShutPending) {
        // The end of the stream follows the last queued byte.
        pSlot->bShutPending = false;
        ::shutdown(fd, SHUT_WR);
    }
}

}  // namespace

void TvRunWrites(TvSockSlot* pSlot, int fd, TvOpList* pDone) {
    if (pSlot->byType == SOCK_STREAM) {
        RunStreamWrites(pSlot, fd, pDone);
        return;
    }
    while (TvOp* pOp = pSlot->writes.pHead) {
        const TvAttempt attempt = TvTrySendTo(pSlot, fd, pOp, -1, pDone);
        if (attempt.outcome == TV_WAIT) return;
        pSlot->writes.PopFront();
        TvFinishInto(pSlot, pOp, attempt.dwStatus, attempt.nBytes, pDone);
    }
}

// ---------------------------------------------------------------- accepts

namespace {

// The address the kernel gave a connected socket.
TvSockName KernelLocalName(int fd) {
    TvSockName local = {};
    socklen_t len = sizeof(local);
    ::getsockname(fd, &local.sa, &len);
    return local;
}

// A listener bound to the address of any interface ("0.0.0.0", "::").
bool IsAnyAddress(const TvSockName& name) {
    if (name.sa.sa_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&name.v6.sin6_addr);
    return name.v4.sin_addr.s_addr == htonl(INADDR_ANY);
}

}  // namespace

int TvInstallAccepted(const TvSockName* pListenLocal, int nNewFd, const TvSockName& peer,
                      TvOp* pOp) {
    // The new file replaces the pre-created socket's under the same
    // descriptor, so the socket handle the caller holds is the connection.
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
    pAccept->byFamily = static_cast<uint8_t>(peer.sa.sa_family);  // the listener's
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
    // A dual-stack listener's IPv4 connections have mapped addresses.
    TvSockName local;
    if (pListenLocal != nullptr && !IsAnyAddress(*pListenLocal)) {
        local = *pListenLocal;
    } else {
        local = KernelLocalName(nAcceptFd);
    }
    pAccept->local = local;
    pAccept->peer = peer;
    pAccept->bLocalKnown = true;
    pAccept->bPeerKnown = true;
    TvUnlockSlot(pAccept);

    const size_t nNameLen = static_cast<size_t>(TvNameLen(peer.sa.sa_family));
    char* pOut = pOp->pBuf;
    std::memset(pOut, 0, pOp->dwLen);
    std::memcpy(pOut, &local, nNameLen);
    std::memset(pOut + pOp->dwLen, 0, pOp->u.accept.dwRemoteLen);
    std::memcpy(pOut + pOp->dwLen, &peer, nNameLen);
    return 0;
}

// ---------------------------------------------------------------- flushes

void TvSlotFlush(TvSockSlot* pSlot, int fd, TvOpList* pDone) {
    // Whatever arrived is taken, whether or not its event was served yet.
    pSlot->bInReady = true;
    if (pSlot->byType == SOCK_DGRAM) TvReportIcmp(pSlot, fd, pDone);
    if (!pSlot->reads.Empty()) TvRunReads(pSlot, fd, pDone);
}

void TvFlushWrites(TvSockSlot* pSlot, int fd) {
    if (pSlot->writes.Empty() || pSlot->pPort == nullptr) return;
    pSlot->bHeld = false;
    TvOpList done;
    TvRunWrites(pSlot, fd, &done);
    if (!done.Empty()) pSlot->pPort->Push(&done);
}

// ---------------------------------------------------------------- readiness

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
        TvReportIcmp(pSlot, fd, pDone);
    }
    if (!pSlot->reads.Empty() && (dwEvents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        TvRunReads(pSlot, fd, pDone);
    }
    // Every event reports a writable socket as writable, an input event too;
    // sends still held wait for their thread (or the flusher), which tries
    // them first: writing them here would cut a handler's pieces apart again.
    // A hang-up or error is served at once.
    const bool bHeldOnly = pSlot->bHeld && (dwEvents & (EPOLLHUP | EPOLLERR)) == 0;
    if (!pSlot->writes.Empty() && !bHeldOnly &&
        (dwEvents & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
        TvRunWrites(pSlot, fd, pDone);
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

// The port's handler of a readiness event: performs what became possible on
// one socket. The event's data is the generation and descriptor the socket
// was registered with; an event of a socket since closed is ignored.
void HandleReady(uint64_t u64Data, uint32_t dwEvents, TvOpList* pDone) {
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

// The port's handler of held sends: writes those of one socket; ignored when
// the socket is gone or another thread wrote them already.
void FlushHeld(uint64_t u64Data, TvOpList* pDone) {
    const int fd = static_cast<int>(static_cast<uint32_t>(u64Data));
    const uint32_t dwGen = static_cast<uint32_t>(u64Data >> 32);
    TvSockSlot* pSlot = TvSlotOf(fd);
    if (pSlot == nullptr) return;
    pthread_mutex_lock(&pSlot->lock);
    if (pSlot->bOpen && pSlot->dwGen == dwGen && pSlot->bHeld) {
        pSlot->bHeld = false;
        if (!pSlot->writes.Empty()) TvRunWrites(pSlot, fd, pDone);
    }
    TvUnlockSlot(pSlot);
}

const TvPortHandlers kHandlers = {&HandleReady, &FlushHeld};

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

// ---------------------------------------------------------------- ports

HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                              ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads) {
    (void)NumberOfConcurrentThreads;  // every waiting thread may run
    TvPort* pPort = nullptr;
    bool bCreated = false;
    if (ExistingCompletionPort == nullptr) {
        pPort = new (std::nothrow) TvPort();
        if (pPort == nullptr) {
            TvSetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        if (!pPort->Init(kHandlers)) {
            const DWORD dwError = TvWinErrorFromErrno(errno);
            pPort->Close();
            TvSetLastError(dwError);
            return nullptr;
        }
        bCreated = true;
    } else {
        if (FileHandle == INVALID_HANDLE_VALUE) {
            TvSetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        pPort = TvObjectAs<TvPort>(ExistingCompletionPort, TV_OBJ_PORT);
        if (pPort == nullptr) {
            TvSetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    if (FileHandle == INVALID_HANDLE_VALUE) return static_cast<HANDLE>(pPort);

    // The only handles associated are sockets, whose handle is the descriptor.
    const uintptr_t v = reinterpret_cast<uintptr_t>(FileHandle);
    int fd = -1;
    TvSockSlot* pSlot = v < static_cast<uintptr_t>(kTvMaxSockets)
                            ? TvLockSocket(static_cast<SOCKET>(v), &fd)
                            : nullptr;
    DWORD dwError = ERROR_INVALID_HANDLE;
    if (pSlot != nullptr) {
        if (pSlot->pPort != nullptr) {
            dwError = ERROR_INVALID_PARAMETER;  // a socket belongs to one port for good
        } else if (!pPort->Register(fd, pSlot->dwGen, pSlot->byType, &pSlot->byShard)) {
            dwError = TvWinErrorFromErrno(errno);
        } else {
            pPort->AddRef();
            pSlot->pPort = pPort;
            pSlot->key = CompletionKey;
            dwError = 0;
        }
        TvUnlockSlot(pSlot);
    }
    if (dwError != 0) {
        if (bCreated) pPort->Close();
        TvSetLastError(dwError);
        return nullptr;
    }
    return static_cast<HANDLE>(pPort);
}
