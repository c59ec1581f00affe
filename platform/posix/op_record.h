// SPDX-License-Identifier: MIT
// The record of one outstanding overlapped operation, the port's own record
// of a posted packet, and the FIFO both are queued in. The port and the
// sockets share these and nothing else: the port moves finished records, the
// sockets' side fills them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/sock_name.h"
#include "platform/posix/winapi.h"

enum TvOpKind : uint8_t {
    TV_OP_RECV = 1,  // WSARecv on a stream socket
    TV_OP_RECVFROM,  // WSARecvFrom, or WSARecv on a datagram socket
    TV_OP_SEND,      // WSASend
    TV_OP_SENDTO,    // WSASendTo
    TV_OP_ACCEPT,    // AcceptEx
    TV_OP_CONNECT,   // ConnectEx: a nonblocking connect waiting for writability
    TV_OP_POSTED,    // a packet of PostQueuedCompletionStatus (heap record)
};

// pBuf holds a heap copy of the caller's WSABUF array (more than one buffer).
const uint8_t TV_OPF_MULTI = 0x01;

// One outstanding operation, kept inside the caller's OVERLAPPED (tvPrivate),
// so that posting allocates nothing. While the operation waits, pNext links it
// into its socket's read or write queue; once finished, into the port's packet
// queue. The result travels in the OVERLAPPED itself: Internal holds the
// Windows error (0 for success, ERROR_IO_PENDING while outstanding),
// InternalHigh the bytes transferred so far, which is also a send's progress.
struct TvOp {
    TvOp* pNext;
    ULONG_PTR key;    // completion key, set when the operation finishes
    char* pBuf;       // the one buffer, or (TV_OPF_MULTI) the copied WSABUF array
    uint32_t dwLen;   // its length, or (TV_OPF_MULTI) the number of buffers
    uint8_t byKind;   // TvOpKind
    uint8_t byFlags;  // TV_OPF_...
    uint16_t wSpare;
    union {
        struct {
            sockaddr* pFrom;  // filled at completion, as the caller asked
            int* pFromLen;
        } recvFrom;
        // Copied at the post (the caller may reuse its record), its
        // family's length only; a zero family: none was given.
        TvSockName to;
        struct {
            int nAcceptFd;         // the pre-created socket that receives the connection
            uint32_t dwAcceptGen;  // its generation at the post
            uint32_t dwRemoteLen;  // size of the remote address block (pBuf/dwLen: local)
        } accept;
    } u;
};

static_assert(sizeof(TvOp) <= sizeof(static_cast<OVERLAPPED*>(nullptr)->tvPrivate),
              "the operation record must fit in the private area of OVERLAPPED");
static_assert(alignof(TvOp) <= alignof(void*), "the private area is pointer-aligned");

inline TvOp* TvOpOf(OVERLAPPED* pOv) { return reinterpret_cast<TvOp*>(pOv->tvPrivate); }
inline OVERLAPPED* TvOverlappedOf(TvOp* pOp) {
    return reinterpret_cast<OVERLAPPED*>(reinterpret_cast<char*>(pOp) -
                                         offsetof(OVERLAPPED, tvPrivate));
}

// A packet of PostQueuedCompletionStatus. It carries whatever pointer the
// caller gave, which need not be an OVERLAPPED of ours, so it has its own
// record instead of borrowing the caller's memory.
struct TvPostedPacket {
    TvOp hdr;  // byKind TV_OP_POSTED; only pNext and key are used
    DWORD dwBytes;
    OVERLAPPED* pOverlapped;
    // The port's list of its own records, so that closing the port frees
    // them without walking its queue: the queue also runs through callers'
    // OVERLAPPEDs, which may be gone by then.
    TvPostedPacket* pPrevPosted;
    TvPostedPacket* pNextPosted;
};

// A FIFO of operations linked through pNext.
struct TvOpList {
    TvOp* pHead = nullptr;
    TvOp* pTail = nullptr;
    size_t nCount = 0;

    bool Empty() const { return pHead == nullptr; }
    void Append(TvOp* pOp) {
        pOp->pNext = nullptr;
        if (pTail == nullptr) {
            pHead = pOp;
        } else {
            pTail->pNext = pOp;
        }
        pTail = pOp;
        ++nCount;
    }
    // Puts an operation back at the head (one taken off it for a moment).
    void PushFront(TvOp* pOp) {
        pOp->pNext = pHead;
        pHead = pOp;
        if (pTail == nullptr) pTail = pOp;
        ++nCount;
    }
    TvOp* PopFront() {
        TvOp* pOp = pHead;
        if (pOp == nullptr) return nullptr;
        pHead = pOp->pNext;
        if (pHead == nullptr) pTail = nullptr;
        --nCount;
        pOp->pNext = nullptr;
        return pOp;
    }
    // Moves all of other's operations to the end of this list.
    void Splice(TvOpList* pOther) {
        if (pOther->pHead == nullptr) return;
        if (pTail == nullptr) {
            pHead = pOther->pHead;
        } else {
            pTail->pNext = pOther->pHead;
        }
        pTail = pOther->pTail;
        nCount += pOther->nCount;
        pOther->pHead = pOther->pTail = nullptr;
        pOther->nCount = 0;
    }
};
