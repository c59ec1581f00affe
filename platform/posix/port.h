// SPDX-License-Identifier: MIT
// The completion port: a queue of finished operations, and the epoll sets of
// the sockets associated with it. The port knows a socket only by the epoll
// data it was registered with; what readiness and held sends mean for it,
// the sockets' side says when it makes the port (TvPortHandlers).
//
// Threading model. There is no reactor thread and no hand-off between
// threads per operation; the threads are the callers of
// GetQueuedCompletionStatus (the waiters) and one flusher thread per port.
//
// - Shards. The sockets are spread over up to kMaxShards epoll sets. A
//   waiter's shard is fixed by the order in which it first waited
//   (kThreadsPerShard threads each, the last shard takes any left over);
//   a socket goes, when it is associated, to one of the shards that have a
//   waiter by then. A waiter with nothing of its own to run waits in
//   epoll_wait on its shard; the kernel wakes one waiter of the shard per
//   readiness event.
// - Own packets. The woken waiter performs the operations that became ready
//   itself (kMaxEvents events per wait), through the handlers, and keeps the
//   packets they made in a box of its own; it returns them one per call,
//   without a lock that another thread takes and without a wake-up. A
//   packet that a waiter makes while it runs between two waits (an
//   operation finished at once by a post inside its handler) joins its box
//   too. The box goes to the shared queue when its thread waits on another
//   port or ends, and when the flusher finds the thread kept in one handler
//   longer than kHoldNs.
// - The shared queue. Packets made by threads that are not waiters of the
//   port (a post from a host thread finishing at once,
//   PostQueuedCompletionStatus, the aborts of a close) go to one queue
//   under the port's lock. An eventfd in every epoll set, level-triggered,
//   stays readable while that queue holds any, so waiters of every shard
//   wake for it; a waiter takes the shared packets before its own (they are
//   older).
// - Held sends. A stream send posted by a waiter from inside its handler is
//   not written at once: its socket is noted in the box, and when the thread
//   comes back to the port (after the handlers of its own packets, so the
//   pieces of several handlers on one socket leave together) every noted
//   socket is written with one sendmsg for all that was posted on it.
// - The flusher. Started the first time a box holds a send or a packet (or
//   a shard is left without a waiter), it wakes every kHoldNs while there
//   is work and sleeps after kFlusherIdleRounds empty rounds. It writes
//   sends held longer than kHoldNs, passes the packets of a thread kept
//   longer than kHoldNs in one handler on to the shared queue, and serves
//   the events of a shard none of whose waiters has been in epoll_wait for
//   kHoldNs: a handler that blocks holds nothing back that another thread
//   could run.
//
// CreateIoCompletionPort's NumberOfConcurrentThreads is not honoured: every
// waiting thread may run.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>

#include "platform/posix/handle.h"
#include "platform/posix/op_record.h"

// What the port asks of the sockets' side, given to it when it is made: the
// port knows sockets only by the epoll data they were registered with.
struct TvPortHandlers {
    // Performs what became possible on one socket after a readiness event;
    // the operations it finished go to pDone. An event of a socket since
    // closed is ignored.
    void (*pfnReady)(uint64_t u64Data, uint32_t dwEvents, TvOpList* pDone);
    // Writes the held sends of one socket (see Hold); ignored when the
    // socket is gone or another thread wrote them already.
    void (*pfnFlushHeld)(uint64_t u64Data, TvOpList* pDone);
};

class TvPort : public TvObject {
  public:
    // A port that failed to get its epoll set or eventfd (Init false) is
    // released by the caller.
    TvPort();
    bool Init(const TvPortHandlers& handlers);

    // CloseHandle: the port stops; every waiting thread returns FALSE with a
    // null OVERLAPPED and ERROR_ABANDONED_WAIT_0, queued packets are dropped.
    // The object lives on until its last reference (associated sockets,
    // threads still inside a call) is released.
    BOOL Close() override;

    void AddRef() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // Adds a socket's descriptor to the epoll set, edge-triggered for input,
    // output and the peer's close, once for the socket's whole association.
    // A datagram socket is watched for input only: its output readiness
    // would raise an event for every datagram sent, and a send is refused
    // for room so rarely that WatchOutput adds it only then.
    // The socket's shard (its epoll set) is chosen here and kept by the
    // caller in *pbyShard for WatchOutput and a later Register.
    bool Register(int fd, uint32_t dwGen, uint8_t byType, uint8_t* pbyShard);
    bool WatchOutput(int fd, uint32_t dwGen, uint8_t byShard);

    // Queues finished operations (their OVERLAPPEDs filled, keys set) in list
    // order and wakes threads for them. May be called with a slot lock held:
    // the port's lock is taken after slot locks, never before.
    // False (the list dropped) once the port is closed.
    bool Push(TvOpList* pList);
    // PostQueuedCompletionStatus: queues a packet record of the port's own
    // (the port frees it); false, with the record freed, once it is closed.
    bool PushPosted(TvPostedPacket* pPacket);

    BOOL Dequeue(LPDWORD lpBytes, ULONG_PTR* lpKey, LPOVERLAPPED* lpOverlapped, DWORD dwMs);

    // Notes a socket (its epoll data) whose sends the calling thread holds,
    // with the socket's lock held. False when the thread is not a waiter of
    // this port or its box is full: the caller writes at once.
    bool Hold(uint64_t u64Data);

    // The longest a held send waits for its thread to come back.
    static constexpr uint64_t kHoldNs = 1000000;

    // A thread's own queue of packets of one port (port.cpp).
    struct Local;
    // The sockets one thread holds sends of (port.cpp).
    struct HeldBox;

  private:
    ~TvPort() override;

    // All with m_lock held.
    bool PushLocked(TvOpList* pList);
    // Empties the queue without reading it: an operation's OVERLAPPED may
    // already be freed by its owner (the library frees its buffers before it
    // closes the port, as Windows allows), so only the port's own records,
    // reached through their separate list, are touched.
    void DropAll();
    // The eventfd follows the shared queue: readable while it is not empty,
    // and for good once the port is closed.
    void Signal();
    void Unsignal();
    bool TakePacket(LPDWORD lpBytes, ULONG_PTR* lpKey, LPOVERLAPPED* lpOverlapped);
    // The first shared packet, taking the lock; false when there was none.
    bool TakeShared(BOOL* pbOk, LPDWORD lpBytes, ULONG_PTR* lpKey, LPOVERLAPPED* lpOverlapped);
    // Fills the results of a finished operation (not a posted packet).
    static bool TakeOp(TvOp* pOp, LPDWORD lpBytes, ULONG_PTR* lpKey, LPOVERLAPPED* lpOverlapped);
    // Makes the calling thread's own queue belong to this port.
    void AdoptLocal();
    // Moves packets to the calling thread's own queue.
    void KeepLocal(TvOpList* pList);
    // Takes the first packet of the calling thread's own queue, if it has any.
    bool TakeLocal(BOOL* pbOk, LPDWORD lpBytes, ULONG_PTR* lpKey, LPOVERLAPPED* lpOverlapped);

    // Runs one epoll_wait on a shard; finished operations go to pDone.
    void Poll(int nShard, int nTimeoutMs, TvOpList* pDone);
    // Threads fill the shards in order, kThreadsPerShard each (the last one
    // takes any left over), so a thread's shard never changes; sockets are
    // spread over the shards that have a thread (a host with one waiting
    // thread has one epoll set).
    static constexpr int kThreadsPerShard = 4;
    int ActiveShards() const;
    int ShardOf(int nIndex) const;
    // The flusher serves the events of shards none of whose threads is
    // waiting; true when it found such a shard.
    bool ServeUnattended();
    // Own packets a thread runs in a row before it looks at its shard.
    static constexpr int kLocalRun = 64;

    // Writes what a box holds; the completions go to pDone.
    void FlushBox(HeldBox* pBox, TvOpList* pDone);
    // Lets the calling thread's reference go once its box is empty.
    void DropIdleRef();
    // Takes a box's notes into pData (kMaxHeld of room); how many it had.
    static int TakeHeld(HeldBox* pBox, uint64_t* pData);
    // The flusher thread, and its start with the first held send.
    static void* FlusherMain(void* pParam);
    void FlusherRun();
    void WakeFlusher();

    // Events one thread takes per wait. Its packets stay with it (the
    // flusher passes them on should a handler keep it), so a burst served by
    // a thread that is awake already costs no wake-up of another: measured
    // against one event per wait, ping-pong and connection rates rose by a
    // fifth and datagram rates by a half.
    static constexpr int kMaxEvents = 8;

    TvPortHandlers m_handlers = {};

    pthread_mutex_t m_lock;
    TvOpList m_queue;
    TvPostedPacket* m_pPosted = nullptr;  // the port's own records in m_queue
    bool m_bSignalled = false;            // the eventfd is readable
    std::atomic<bool> m_bClosed{false};   // written under m_lock, read without it
    std::atomic<size_t> m_nShared{0};     // m_queue.nCount, readable without m_lock
    const uint64_t m_u64Serial;           // tells apart ports made at the same address
    // Shards: the sockets are spread over several epoll sets, each with its
    // own waiting threads, so that many threads do not all wait on (and take
    // turns at the kernel lock of) one set. The shared queue's eventfd is in
    // every set. A shard all of whose threads are in handlers is served by
    // the flusher.
    static constexpr int kMaxShards = 8;
    struct alignas(64) Shard {
        int epfd = -1;
        std::atomic<int> nWaiting{0};  // threads inside epoll_wait on it
        // Since when no thread waits on it (0 while one does): the flusher
        // serves a shard only once it has gone unattended for kHoldNs.
        std::atomic<uint64_t> u64EmptySinceNs{0};
    };
    Shard m_aShards[kMaxShards];
    int m_nShards = 1;
    std::atomic<int> m_nAdopted{0};  // threads that have waited on the port
    int m_evfd = -1;                 // the shared queue's signal, readable for good once closed
    std::atomic<int> m_nRefs{1};     // the handle's own reference

    HeldBox* m_pBoxes = nullptr;                 // every box made for a waiter, under m_lock
    pthread_cond_t m_flushCond;                  // the idle flusher waits here, with m_lock
    std::atomic<bool> m_bFlusherStarted{false};  // written under m_lock
    std::atomic<bool> m_bFlusherIdle{false};     // it waits on m_flushCond
    bool m_bFlusherRunning = false;              // under m_lock; Close waits for its end
};

inline uint64_t TvEpollData(int fd, uint32_t dwGen) {
    return (static_cast<uint64_t>(dwGen) << 32) | static_cast<uint32_t>(fd);
}
