// SPDX-License-Identifier: MIT
// The slot table: one TvSockSlot per descriptor, in chunks that are published
// once and never freed (see socket_slot.h for why).
#include "platform/posix/socket_slot.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <new>

#include "platform/posix/errors.h"
#include "platform/posix/kernel_wait.h"
#include "platform/posix/net_attempt.h"
#include "platform/posix/port.h"

namespace {

// Finds the state record of a descriptor and carries it through opening, adoption and replacement.
// TvSlotOf splits the descriptor into a chunk and an index without taking a lock, and TvLockSocket
// locks the slot and adopts an unknown socket on first sight. New descriptors go through
// TvSlotRegisterNew, which opens the slot under its lock and finishes stale operations after
// unlocking. Whatever changes a slot's fields relies on that lock, except NewChunk, whose slots no
// other thread can see yet.
const int kChunkBits = 10;
const int kChunkSize = 1 << kChunkBits;
// With 1 << 20 descriptors and 1024 slots a chunk this gives 1024 chunks. Descriptor 5000 lies in
// chunk 4 at index 904.
const int kChunkCount = kTvMaxSockets / kChunkSize;

// Static storage starts zeroed, so a null entry means the chunk has not been allocated yet.
std::atomic<TvSockSlot*> g_apChunks[kChunkCount];

// Relaxed stores are enough here: the compare-exchange in TvSlotOf publishes the finished chunk as
// a whole.
TvSockSlot* NewChunk(int nChunk) {
    TvSockSlot* pChunk = new (std::nothrow) TvSockSlot[kChunkSize];
    if (pChunk == nullptr) return nullptr;
    for (int i = 0; i < kChunkSize; ++i) {
        TvSockSlot& slot = pChunk[i];
        TvInitSpinMutex(&slot.lock);
        slot.nFd = nChunk * kChunkSize + i;
        slot.u64Pending.store(0, std::memory_order_relaxed);
        slot.nUnlockedSends.store(0, std::memory_order_relaxed);
        slot.dwGen = 0;
        slot.bOpen = false;
        slot.byType = 0;
        slot.byFamily = AF_INET;
        slot.bUserNonBlocking = false;
        slot.bUdpReport = true;
        slot.bSendShut = false;
        slot.bReset = false;
        slot.bReuseAddr = false;
        slot.bOutWatched = false;
        slot.bReadFull = false;
        // No read has found the kernel's queue empty yet, so the first receive must be tried.
        slot.bInReady = true;
        slot.bPeerClosed = false;
        slot.bShutPending = false;
        slot.bHeld = false;
        slot.bNagleChosen = false;
        slot.bLingerSet = false;
        slot.bLocalKnown = false;
        slot.bPeerKnown = false;
        // Must be null before the first ResetOptions, which hands this pointer to TvAheadFree.
        slot.pAhead = nullptr;
        slot.dwAheadOff = 0;
        slot.dwAheadEnd = 0;
        slot.wUnreported = 0;
        slot.wBlocked = 0;
        slot.dwRcvTimeo = 0;
        slot.dwSndTimeo = 0;
        slot.nWriteUnsent = 0;
        slot.pPort = nullptr;
        slot.byShard = 0;
        slot.key = 0;
    }
    return pChunk;
}

// Leaves the generation, bOpen, the port, the key and the operation queues alone; callers handle
// those. The slot must be locked.
void ResetOptions(TvSockSlot* pSlot, uint8_t byType, uint8_t byFamily) {
    pSlot->byType = byType;
    pSlot->byFamily = byFamily;
    pSlot->bUserNonBlocking = false;
    pSlot->bUdpReport = true;
    pSlot->bSendShut = false;
    pSlot->bReset = false;
    pSlot->bReuseAddr = false;
    pSlot->bOutWatched = false;
    pSlot->bReadFull = false;
    pSlot->bInReady = true;
    pSlot->bPeerClosed = false;
    pSlot->bShutPending = false;
    pSlot->bHeld = false;
    pSlot->bNagleChosen = false;
    pSlot->bLingerSet = false;
    // Clearing the two flags is enough to retire the old addresses, which stay in local and peer.
    pSlot->bLocalKnown = false;
    pSlot->bPeerKnown = false;
    TvAheadDrop(pSlot);
    pSlot->wUnreported = 0;
    pSlot->wBlocked = 0;  // threads of a socket closed behind our back are not its
    pSlot->dwRcvTimeo = 0;
    pSlot->dwSndTimeo = 0;
    pSlot->nWriteUnsent = 0;
}

// Adopts a descriptor the layer did not create. The slot is locked.
bool Adopt(TvSockSlot* pSlot, int fd) {
    int nType = 0;
    int nDomain = 0;
    socklen_t len = sizeof(nType);
    // Every check that can refuse the descriptor comes before the slot is written, so a failed
    // adoption leaves the slot closed and unchanged.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &nType, &len) != 0) return false;
    len = sizeof(nDomain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &nDomain, &len) != 0 ||
        (nDomain != AF_INET && nDomain != AF_INET6)) {
        return false;
    }
    if (nType != SOCK_STREAM && nType != SOCK_DGRAM) return false;
    const int nFlags = fcntl(fd, F_GETFL);
    if (nFlags < 0 || fcntl(fd, F_SETFL, nFlags | O_NONBLOCK) != 0) return false;
    int nOn = 1;
    if (nType == SOCK_DGRAM) {
        TvWatchIcmp(fd, nDomain);
    } else {
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));  // see bNagleChosen
    }
    // An adopted socket has no stale state: a slot that was open is never
    // adopted again (TvLockSocket only adopts closed slots).
    ResetOptions(pSlot, static_cast<uint8_t>(nType), static_cast<uint8_t>(nDomain));
    pSlot->bLingerSet = true;  // the host may have set it: never skip a change
    ++pSlot->dwGen;
    pSlot->bOpen = true;
    return true;
}

}  // namespace

TvSockSlot* TvSlotOf(int fd) {
    if (fd < 0 || fd >= kTvMaxSockets) return nullptr;
    std::atomic<TvSockSlot*>& chunk = g_apChunks[fd >> kChunkBits];
    TvSockSlot* pChunk = chunk.load(std::memory_order_acquire);
    if (pChunk == nullptr) {
        TvSockSlot* pNew = NewChunk(fd >> kChunkBits);
        if (pNew == nullptr) return nullptr;
        // The strong form matters: a spurious failure would leave pChunk null, and the code below
        // would index it.
        if (chunk.compare_exchange_strong(pChunk, pNew, std::memory_order_acq_rel)) {
            pChunk = pNew;
        } else {
            delete[] pNew;  // another thread published first; pChunk now holds its chunk
        }
    }
    return &pChunk[fd & (kChunkSize - 1)];
}

TvSockSlot* TvLockSocket(SOCKET s, int* pFd) {
    // Compared at full width before narrowing: on a 64-bit system 0x100000005 would otherwise
    // become descriptor 5. INVALID_SOCKET turns into -1, which TvSlotOf refuses.
    const int fd = s < static_cast<SOCKET>(kTvMaxSockets) ? static_cast<int>(s) : -1;
    TvSockSlot* pSlot = TvSlotOf(fd);
    if (pSlot == nullptr) {
        TvSetLastError(WSAENOTSOCK);
        return nullptr;
    }
    pthread_mutex_lock(&pSlot->lock);
    // bOpen is tested under the lock, so two threads meeting an unknown descriptor cannot both
    // adopt it. On success the lock stays held for the caller.
    if (!pSlot->bOpen && !Adopt(pSlot, fd)) {
        pthread_mutex_unlock(&pSlot->lock);
        TvSetLastError(WSAENOTSOCK);
        return nullptr;
    }
    *pFd = fd;
    return pSlot;
}

void TvOpFinish(TvOp* pOp, DWORD dwError, ULONG_PTR ulBytes, ULONG_PTR key) {
    OVERLAPPED* pOv = TvOverlappedOf(pOp);
    if ((pOp->byFlags & TV_OPF_MULTI) != 0) {
        delete[] reinterpret_cast<WSABUF*>(pOp->pBuf);
        pOp->pBuf = nullptr;
        // With the pointer and flag cleared, finishing the operation again cannot free the array
        // twice.
        pOp->byFlags &= static_cast<uint8_t>(~TV_OPF_MULTI);
    }
    pOv->Internal = dwError;
    pOv->InternalHigh = ulBytes;
    pOp->key = key;
}

namespace {

// One spare read-ahead buffer per thread: a busy stream takes and gives back
// a buffer for every burst it reads, which would otherwise be an allocation.
struct AheadSpare {
    AheadSpare() = default;
    // A copy would own the same buffer, and both destructors would free it.
    AheadSpare(const AheadSpare&) = delete;
    AheadSpare& operator=(const AheadSpare&) = delete;
    ~AheadSpare() { std::free(p); }
    char* p = nullptr;
};
thread_local AheadSpare t_aheadSpare;

}  // namespace

char* TvAheadAlloc() {
    char* p = t_aheadSpare.p;
    if (p != nullptr) {
        t_aheadSpare.p = nullptr;
        return p;
    }
    return static_cast<char*>(std::malloc(kTvAheadSize));
}

// The buffer may come from another thread's TvAheadAlloc, as it is plain malloc memory. Each
// thread keeps at most one spare, 64 KiB.
void TvAheadFree(char* p) {
    if (p == nullptr) return;
    if (t_aheadSpare.p == nullptr) {
        t_aheadSpare.p = p;
    } else {
        std::free(p);
    }
}

void TvAheadDrop(TvSockSlot* pSlot) {
    TvAheadFree(pSlot->pAhead);
    pSlot->pAhead = nullptr;
    pSlot->dwAheadOff = 0;
    pSlot->dwAheadEnd = 0;
}

void TvSlotTakeAll(TvSockSlot* pSlot, TvOpList* pAbort) {
    for (TvOpList* pQueue : {&pSlot->reads, &pSlot->writes}) {
        while (TvOp* pOp = pQueue->PopFront()) {
            // Passing InternalHigh back in preserves the byte count already recorded there.
            TvOpFinish(pOp, ERROR_OPERATION_ABORTED, TvOverlappedOf(pOp)->InternalHigh, pSlot->key);
            pAbort->Append(pOp);
        }
    }
    pSlot->nWriteUnsent = 0;
}

void TvSlotOpen(TvSockSlot* pSlot, uint8_t byType, uint8_t byFamily, TvOpList* pAbort,
                TvPort** ppOldPort) {
    // A slot still open here belonged to a descriptor that was closed without
    // closesocket; what it left outstanding can only be failed.
    TvSlotTakeAll(pSlot, pAbort);
    *ppOldPort = pSlot->pPort;
    // Cleared only after TvSlotTakeAll, which stamps the aborted operations with the old key. The
    // port reference moves to the caller and is not released here.
    pSlot->pPort = nullptr;
    pSlot->key = 0;
    ResetOptions(pSlot, byType, byFamily);
    ++pSlot->dwGen;
    pSlot->bOpen = true;
}

void TvFinishAbort(TvPort* pPort, TvOpList* pAbort) {
    if (pPort == nullptr) return;
    // Push comes before Release, since the reference given up may be the last one.
    if (!pAbort->Empty()) pPort->Push(pAbort);
    pPort->Release();
}

bool TvSlotRegisterNew(int fd, uint8_t byType, uint8_t byFamily, bool bUserNonBlocking) {
    TvSockSlot* pSlot = TvSlotOf(fd);
    // A failed chunk allocation also ends here, so running out of memory is reported as WSAEMFILE
    // too.
    if (pSlot == nullptr) {
        ::close(fd);
        TvSetLastError(WSAEMFILE);
        return false;
    }
    TvOpList abort;
    TvPort* pOldPort = nullptr;
    pthread_mutex_lock(&pSlot->lock);
    TvSlotOpen(pSlot, byType, byFamily, &abort, &pOldPort);
    // Set after TvSlotOpen, whose ResetOptions would put it back to false.
    pSlot->bUserNonBlocking = bUserNonBlocking;
    pthread_mutex_unlock(&pSlot->lock);
    TvFinishAbort(pOldPort, &abort);
    return true;
}
