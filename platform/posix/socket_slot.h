// SPDX-License-Identifier: MIT
// The state the posix layer keeps for each socket (the records of its
// operations are in op_record.h).
//
// A socket's state lives in a slot indexed by its descriptor. Slots are
// allocated in chunks that are never freed, so a slot's address stays valid
// for the life of the process: a thread holding a descriptor that has just
// been closed (a poller with an old readiness event, a late post) can always
// lock the slot and find out, by the generation counter, that the socket it
// meant is gone. The generation changes at every open and every close, and
// travels with every epoll registration.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "platform/posix/op_record.h"
#include "platform/posix/winapi.h"

class TvPort;

struct TvSockSlot {
    // Guards every field below but the first two, and is held across each
    // attempt of an operation, so that a readiness event cannot slip in
    // between a failed attempt and the queuing of the operation.
    pthread_mutex_t lock;
    int nFd;  // the descriptor this slot is for, for good
    // Readiness a poller found while another thread held the lock: the
    // generation it was for (high half) and the events (low half). The
    // poller leaves, and the holder serves them as it unlocks (TvUnlockSlot),
    // so no thread sleeps on a busy socket's lock for its events.
    std::atomic<uint64_t> u64Pending;
    // Datagram sends running with the lock released (raised under it): a
    // close waits, holding the lock, until none is left before it closes
    // the descriptor, so no send reaches a socket that took the number over.
    std::atomic<uint32_t> nUnlockedSends;
    uint32_t dwGen;
    bool bOpen;             // a live socket of ours (created, accepted or adopted)
    uint8_t byType;         // SOCK_STREAM or SOCK_DGRAM
    uint8_t byFamily;       // AF_INET or AF_INET6
    bool bUserNonBlocking;  // FIONBIO: the blocking calls fail with WSAEWOULDBLOCK
    bool bUdpReport;        // ICMP port unreachable is reported (SIO_UDP_CONNRESET)
    bool bSendShut;         // shutdown(SD_SEND) was called: sends fail with WSAESHUTDOWN
    bool bReset;            // the peer reset the connection: every receive fails
    bool bReuseAddr;        // the caller's SO_REUSEADDR, as getsockopt reports it
    bool bOutWatched;       // a datagram socket's registration includes output
    bool bReadFull;         // the last receive filled its buffers: read ahead next time
    // The readiness cache. bInReady: input may be waiting, so a receive is
    // tried at once; cleared when a read found the kernel's queue drained (an
    // EAGAIN, a short stream read, a short datagram batch), set again by the
    // next input event, which always comes after that read since both happen
    // under this lock. bPeerClosed: the peer's FIN or an error was seen, for
    // good, so a short read in front of the FIN never hides it.
    bool bInReady;
    bool bPeerClosed;
    bool bShutPending;  // shutdown(SD_SEND) waits for the queued sends to go out
    bool bHeld;         // sends held for one sendmsg when the posting thread returns
    // The caller set TCP_NODELAY itself. Otherwise stream sockets run with it
    // on: the layer gathers a handler's sends into one write itself, so
    // Nagle's algorithm would only hold small pieces back for an
    // acknowledgement (a delayed one, up to 40 ms, on a peer that does so).
    bool bNagleChosen;
    bool bLingerSet;   // SO_LINGER was switched on: the kernel's is not its default
    bool bLocalKnown;  // local holds the socket's address (a listener's, an accepted one's)
    bool bPeerKnown;   // peer holds the connected peer's address (an accepted socket)
    TvSockName local;
    TvSockName peer;
    char* pAhead;          // bytes read ahead of the receives (kTvAheadSize), or null
    uint32_t dwAheadOff;   // the first of them not yet handed to a receive
    uint32_t dwAheadEnd;   // the end of them
    uint16_t wUnreported;  // ICMP port unreachables that found no receive to fail
    uint16_t wBlocked;     // threads inside a blocking call on this socket (this generation)
    DWORD dwRcvTimeo;      // SO_RCVTIMEO in ms, 0 for none
    DWORD dwSndTimeo;      // SO_SNDTIMEO in ms, 0 for none
    TvPort* pPort;         // the associated port (holding a reference), or null
    uint8_t byShard;       // the epoll set of pPort it is registered with
    ULONG_PTR key;         // its completion key
    TvOpList reads;        // receives and accepts, in posting order
    TvOpList writes;       // sends, in posting order
    // Bytes of a stream socket's queued sends not yet handed to the kernel
    // (the sum of what is left of each); bounded by kTvSendQueueLimit.
    size_t nWriteUnsent;
};

// The most a stream socket keeps queued in sends the kernel has not taken
// yet. A send posted while other sends wait is refused at once with
// WSAENOBUFS when it would take the queue past this, as Windows refuses an
// overlapped send it cannot buffer: a peer that never reads then costs a
// bounded amount of memory, not all of it. 4 MiB is what Linux lets a TCP
// socket's own send buffer grow to by default (net.ipv4.tcp_wmem), so a
// connection can keep about twice its kernel buffer in flight. A send
// posted on an empty queue is always taken, whatever its size.
const size_t kTvSendQueueLimit = 4 * 1024 * 1024;

// The most a stream socket reads ahead of its receives in one call. A receive
// that finds its buffers filled reads this much more at once, and the
// following receives are served from it without a system call; the buffer
// goes once they have taken it all, so an idle connection holds none.
const uint32_t kTvAheadSize = 64 * 1024;

// A buffer for reading ahead (from a spare kept by the thread, else new),
// or null when memory runs out; and its return.
char* TvAheadAlloc();
void TvAheadFree(char* p);

// Gives a slot's read-ahead buffer back (every byte taken, or the socket
// closed or replaced), whatever it still held.
void TvAheadDrop(TvSockSlot* pSlot);

// Descriptors the slot table can hold. Larger ones are refused as WSAEMFILE;
// every handle value below this is taken for a socket, every value above for
// a kernel object (see CreateIoCompletionPort).
const int kTvMaxSockets = 1 << 20;

// The slot of a descriptor (allocating its chunk on first use), or null when
// the descriptor is out of range. Never fails for a descriptor in range
// unless memory runs out.
TvSockSlot* TvSlotOf(int fd);

// Locks and returns the slot of an open socket of ours. A descriptor the
// layer did not create, but which is an IPv4 or IPv6 socket, is adopted here: its slot
// is initialised and it is made nonblocking (blocking behaviour stays, by
// emulation). Returns null with WSAENOTSOCK set for anything else.
TvSockSlot* TvLockSocket(SOCKET s, int* pFd);

// Makes a locked slot the state of a freshly opened socket of the given type and family:
// a new generation, default options. Whatever a stale state still held (a
// descriptor closed behind the layer's back) is taken out into pAbort, and its
// port reference into *ppOldPort, for the caller to finish after unlocking.
void TvSlotOpen(TvSockSlot* pSlot, uint8_t byType, uint8_t byFamily, TvOpList* pAbort,
                TvPort** ppOldPort);

// Hands every queued operation of a locked slot to pAbort, failed with
// ERROR_OPERATION_ABORTED and stamped with the slot's key.
void TvSlotTakeAll(TvSockSlot* pSlot, TvOpList* pAbort);

// Releases the port reference of a detached association after queuing the
// aborted operations on it (either may be empty/null).
void TvFinishAbort(TvPort* pPort, TvOpList* pAbort);

// Puts a freshly created or accepted descriptor into its slot, opened, and
// finishes whatever stale state it replaced. False (with the descriptor
// closed and WSAEMFILE set) when the descriptor is out of the table's range.
bool TvSlotRegisterNew(int fd, uint8_t byType, uint8_t byFamily, bool bUserNonBlocking);

// Marks an operation finished: status and bytes into the OVERLAPPED, the key
// of its socket, any heap copy of its buffers freed.
void TvOpFinish(TvOp* pOp, DWORD dwError, ULONG_PTR ulBytes, ULONG_PTR key);
