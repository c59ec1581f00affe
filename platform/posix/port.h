// The completion port: a queue of finished operations, and the epoll set of
// the sockets associated with it.
//
// There is no reactor thread. A thread that finds the queue empty in
// GetQueuedCompletionStatus becomes the poller if none is polling (leader and
// followers): it waits in epoll_wait, performs the operations that became
// ready itself, queues their packets, keeps one for itself and wakes as many
// waiting threads as packets remain (plus one to take over the polling). The
// other threads wait on their own condition variables, most recently idle
// first. A packet queued by any other thread wakes an idle waiter, or, when
// there is none, the poller, through an eventfd in the epoll set.
//
// A thread that is a waiter of the port keeps the packets it produces itself
// while it runs between two waits (an operation finished at once by a post
// inside its handler) on a queue of its own, without a lock or a wake-up, and
// its next GetQueuedCompletionStatus returns them first: handing each of them
// to another thread would cost a wake-up per operation. They go to the shared
// queue instead when packets are already waiting there (those stay ahead), and
// when the thread waits on another port or ends.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>

#include "platform/posix/handle.h"
#include "platform/posix/socket_slot.h"

class TvPort : public TvObject {
  public:
    // A port that failed to get its epoll set or eventfd (Init false) is
    // released by the caller.
    TvPort();
    bool Init();

    // CloseHandle: the port stops; every waiting thread returns FALSE with a
    // null OVERLAPPED and ERROR_ABANDONED_WAIT_0, queued packets are dropped.
    // The object lives on until its last reference (associated sockets,
    // threads still inside a call) is released.
    BOOL Close() override;

    void AddRef() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // Adds a socket's descriptor to the epoll set, edge-triggered for input,
    // output and the peer's close, once for the socket's whole association.
    bool Register(int fd, uint32_t dwGen);

    // Queues finished operations (their OVERLAPPEDs filled, keys set) in list
    // order and wakes threads for them. May be called with a slot lock held:
    // the port's lock is taken after slot locks, never before.
    // False (the list dropped) once the port is closed.
    bool Push(TvOpList* pList);
    // PostQueuedCompletionStatus: queues a packet record of the port's own
    // (the port frees it); false, with the record freed, once it is closed.
    bool PushPosted(TvPostedPacket* pPacket);

    BOOL Dequeue(LPDWORD lpBytes, ULONG_PTR* lpKey, LPOVERLAPPED* lpOverlapped, DWORD dwMs);

    // A thread waiting as a follower (port.cpp).
    struct Waiter;
    // A thread's own queue of packets of one port (port.cpp).
    struct Local;

  private:
    ~TvPort() override;

    // All with m_lock held.
    bool PushLocked(TvOpList* pList);
    // Empties the queue without reading it: an operation's OVERLAPPED may
    // already be freed by its owner (the library frees its buffers before it
    // closes the port, as Windows allows), so only the port's own records,
    // reached through their separate list, are touched.
    void DropAll();
    void WakeIdle(size_t nCount);
    void Kick();
    bool TakePacket(LPDWORD lpBytes, ULONG_PTR* lpKey, LPOVERLAPPED* lpOverlapped);
    // Fills the results of a finished operation (not a posted packet).
    static bool TakeOp(TvOp* pOp, LPDWORD lpBytes, ULONG_PTR* lpKey, LPOVERLAPPED* lpOverlapped);
    // Makes the calling thread's own queue belong to this port.
    void AdoptLocal();
    void RemoveIdle(Waiter* pWaiter);

    // Runs one epoll_wait as the poller; finished operations go to pDone.
    void Poll(int nTimeoutMs, TvOpList* pDone);

    static const int kMaxEvents = 128;
    // What a poller keeps of its finds for itself: the one it returns. The
    // others go to idle threads at once, since its handler may take long.
    static const size_t kKeepLocal = 1;

    pthread_mutex_t m_lock;
    TvOpList m_queue;
    TvPostedPacket* m_pPosted = nullptr;  // the port's own records in m_queue
    Waiter* m_pIdle = nullptr;            // waiting threads, most recently idle first
    size_t m_nIdle = 0;
    size_t m_nWaking = 0;                // woken waiters that have not yet run again
    bool m_bPolling = false;             // a thread is in (or on its way to) epoll_wait
    bool m_bKicked = false;              // the eventfd has been written since the poll began
    std::atomic<bool> m_bClosed{false};  // written under m_lock, read without it by Push
    std::atomic<size_t> m_nShared{0};    // m_queue.nCount, readable without m_lock
    const uint64_t m_u64Serial;          // tells apart ports made at the same address
    int m_epfd = -1;
    int m_evfd = -1;
    std::atomic<int> m_nRefs{1};  // the handle's own reference
    // Used only by the thread that holds the polling role.
    epoll_event m_events[kMaxEvents];
};

// Performs what became possible on one socket after a readiness event
// (net_ops.cpp). The event's data is the generation and descriptor the
// socket was registered with; an event of a socket since closed is ignored.
void TvNetHandleReady(uint64_t u64Data, uint32_t dwEvents, TvOpList* pDone);

inline uint64_t TvEpollData(int fd, uint32_t dwGen) {
    return (static_cast<uint64_t>(dwGen) << 32) | static_cast<uint32_t>(fd);
}
