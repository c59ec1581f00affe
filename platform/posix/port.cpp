// SPDX-License-Identifier: MIT
// The completion port and two of its calls, GetQueuedCompletionStatus and
// PostQueuedCompletionStatus (see port.h for the way threads share the
// polling). CreateIoCompletionPort, which also associates sockets, is the
// sockets' side's (net_reactor.cpp).
#include "platform/posix/port.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

#include "platform/posix/errors.h"
#include "platform/posix/kernel_wait.h"

namespace {

// The epoll data of the port's own eventfd; no socket registration has it
// (socket descriptors stay far below it).
const uint64_t kWakeData = ~static_cast<uint64_t>(0);

// A wait of GetQueuedCompletionStatus: its end on the monotonic clock.
class WaitTime {
  public:
    explicit WaitTime(DWORD dwMs) : m_bInfinite(dwMs == INFINITE) {
        if (m_bInfinite) return;
        clock_gettime(CLOCK_MONOTONIC, &m_end);
        m_end.tv_sec += dwMs / 1000;
        m_end.tv_nsec += static_cast<long>(dwMs % 1000) * 1000000L;
        if (m_end.tv_nsec >= 1000000000L) {
            m_end.tv_sec += 1;
            m_end.tv_nsec -= 1000000000L;
        }
    }

    // What is left, in whole milliseconds rounded up (so a poll never ends
    // just before the deadline and spins); -1 for no limit.
    int RemainingMs() const {
        if (m_bInfinite) return -1;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long llNs = (static_cast<long long>(m_end.tv_sec) - now.tv_sec) * 1000000000LL +
                               (m_end.tv_nsec - now.tv_nsec);
        if (llNs <= 0) return 0;
        const long long llMs = (llNs + 999999) / 1000000;
        return llMs > INT_MAX ? INT_MAX : static_cast<int>(llMs);
    }

  private:
    bool m_bInfinite;
    timespec m_end = {};
};

}  // namespace

namespace {
std::atomic<uint64_t> g_u64PortSerial{0};

uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Sockets one thread may hold sends of at once; past that it writes at once.
const int kMaxHeld = 64;
// Empty rounds (of about kHoldNs each) after which the flusher sleeps until
// the next held send.
const int kFlusherIdleRounds = 50;
}  // namespace

// What one waiting thread keeps apart from the port's shared queue: the
// packets it produced itself (run by it next, without a lock any other
// thread takes or a wake-up) and the sockets whose sends it holds. Made by
// the port when the thread first waits on it and owned by the port (freed
// with it), so that the flusher can always reach it: packets of a thread
// that has been in one handler for kHoldNs are passed on to the shared queue,
// and sends held that long are written.
struct TvPort::HeldBox {
    HeldBox() { TvInitSpinMutex(&lock); }
    ~HeldBox() { pthread_mutex_destroy(&lock); }
    HeldBox(const HeldBox&) = delete;
    HeldBox& operator=(const HeldBox&) = delete;

    pthread_mutex_t lock;          // its owner's and the flusher's; taken after slot locks
    TvOpList list;                 // the thread's own packets, under lock
    std::atomic<size_t> nList{0};  // list.nCount, readable without lock
    // When its thread last left the port for a handler; 0 while it is inside.
    std::atomic<uint64_t> u64BusySinceNs{0};
    // Packets its thread has taken from it in a row, without looking at its
    // shard: after kLocalRun it looks, so a thread kept busy by its own work
    // still serves the other sockets of its shard. The thread's alone.
    int nRun = 0;
    std::atomic<int> nHeld{0};            // notes in aData, written under lock
    std::atomic<uint64_t> u64SinceNs{0};  // when the first of them was noted
    uint64_t aData[kMaxHeld];
    HeldBox* pNextBox = nullptr;
};

// The box of the port a thread last waited on. While the box may hold
// anything, the thread holds a reference on the port, so that what it holds
// can go back to the port's shared queue if it waits elsewhere or ends.
struct TvPort::Local {
    Local() = default;
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;
    ~Local() { Hand(); }

    // Writes what it holds, gives its packets to the shared queue and lets
    // the port go.
    void Hand() {
        TvPort* pOld = pPort;
        HeldBox* pOldBox = pBox;
        pPort = nullptr;
        pBox = nullptr;
        if (!bRef) return;
        bRef = false;
        TvOpList done;
        pOld->FlushBox(pOldBox, &done);
        pthread_mutex_lock(&pOldBox->lock);
        TvOpList all = pOldBox->list;
        pOldBox->list = TvOpList();
        pOldBox->nList.store(0, std::memory_order_relaxed);
        pthread_mutex_unlock(&pOldBox->lock);
        all.Splice(&done);
        if (!all.Empty()) pOld->Push(&all);  // shared: this thread is no waiter now
        pOld->Release();
    }

    TvPort* pPort = nullptr;
    uint64_t u64Serial = 0;
    HeldBox* pBox = nullptr;  // this thread's box of pPort
    bool bRef = false;        // a reference on pPort is held (the box may hold something)
    int nIndex = 0;           // its place among pPort's threads: picks its shard
};

namespace {
thread_local TvPort::Local t_local;
}  // namespace

TvPort::TvPort()
    : TvObject(TV_OBJ_PORT), m_u64Serial(g_u64PortSerial.fetch_add(1, std::memory_order_relaxed)) {
    TvInitSpinMutex(&m_lock);
    TvInitMonotonicCond(&m_flushCond);
}

void TvPort::AdoptLocal() {
    if (t_local.pPort == this && t_local.u64Serial == m_u64Serial) return;
    t_local.Hand();
    HeldBox* pBox = new (std::nothrow) HeldBox();
    if (pBox == nullptr) return;  // the thread goes without: all it makes is shared
    pthread_mutex_lock(&m_lock);
    pBox->pNextBox = m_pBoxes;
    m_pBoxes = pBox;
    pthread_mutex_unlock(&m_lock);
    t_local.pPort = this;
    t_local.u64Serial = m_u64Serial;
    t_local.pBox = pBox;
    t_local.nIndex = m_nAdopted.fetch_add(1, std::memory_order_relaxed);
}

TvPort::~TvPort() {
    while (HeldBox* pBox = m_pBoxes) {
        m_pBoxes = pBox->pNextBox;
        delete pBox;
    }
    pthread_cond_destroy(&m_flushCond);
    DropAll();
    for (int i = 0; i < m_nShards; ++i) {
        if (m_aShards[i].epfd >= 0) ::close(m_aShards[i].epfd);
    }
    if (m_evfd >= 0) ::close(m_evfd);
    pthread_mutex_destroy(&m_lock);
}

bool TvPort::Init(const TvPortHandlers& handlers) {
    m_handlers = handlers;
    // About one shard per two processors the process may run on: enough
    // sets that few threads share one, few enough that each has several
    // threads to serve it.
    cpu_set_t set;
    int nCpus = 1;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) nCpus = CPU_COUNT(&set);
    m_nShards = std::min(kMaxShards, std::max(1, nCpus / 2));
    m_evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_evfd < 0) return false;
    for (int i = 0; i < m_nShards; ++i) {
        m_aShards[i].epfd = epoll_create1(EPOLL_CLOEXEC);
        if (m_aShards[i].epfd < 0) return false;
        // Level-triggered, and in every set: while the shared queue holds
        // packets, threads of every shard wake for them (a stop's packets
        // must reach all threads). The queue is used off the hot paths, so
        // a signal waking one thread per shard costs little.
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeData;
        if (epoll_ctl(m_aShards[i].epfd, EPOLL_CTL_ADD, m_evfd, &ev) != 0) return false;
    }
    return true;
}

int TvPort::ActiveShards() const {
    const int n =
        (m_nAdopted.load(std::memory_order_relaxed) + kThreadsPerShard - 1) / kThreadsPerShard;
    return n < 1 ? 1 : (n > m_nShards ? m_nShards : n);
}

int TvPort::ShardOf(int nIndex) const {
    const int n = nIndex / kThreadsPerShard;
    return n < m_nShards ? n : m_nShards - 1;
}

void TvPort::Release() {
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

BOOL TvPort::Close() {
    pthread_mutex_lock(&m_lock);
    if (m_bClosed) {
        pthread_mutex_unlock(&m_lock);
        TvSetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    m_bClosed = true;
    DropAll();
    // Readable for good: each waiting thread wakes, and since the event is
    // level-triggered the kernel passes it on to the next one.
    Signal();
    // The flusher ends before the port can go: it holds no reference, so the
    // last one (and the closing of the port's descriptors) stays with the
    // callers, as without it.
    pthread_cond_broadcast(&m_flushCond);
    while (m_bFlusherRunning) pthread_cond_wait(&m_flushCond, &m_lock);
    pthread_mutex_unlock(&m_lock);
    Release();
    return TRUE;
}

bool TvPort::Register(int fd, uint32_t dwGen, uint8_t byType, uint8_t* pbyShard) {
    const int nShard = fd % ActiveShards();
    *pbyShard = static_cast<uint8_t>(nShard);
    epoll_event ev = {};
    ev.events =
        byType == SOCK_DGRAM ? EPOLLIN | EPOLLET : EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = TvEpollData(fd, dwGen);
    const int epfd = m_aShards[nShard].epfd;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
    // A registration of an earlier socket with this number can outlive it
    // when its file was duplicated elsewhere; take it over.
    return errno == EEXIST && epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool TvPort::WatchOutput(int fd, uint32_t dwGen, uint8_t byShard) {
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u64 = TvEpollData(fd, dwGen);
    // The modification reports a socket already writable again at once.
    return epoll_ctl(m_aShards[byShard].epfd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void TvPort::Signal() {
    if (m_bSignalled) return;
    m_bSignalled = true;
    const uint64_t one = 1;
    // Cannot fail short of an overflow of the counter, which is read back to
    // zero each time the queue empties.
    ssize_t n = ::write(m_evfd, &one, sizeof(one));
    (void)n;
}

void TvPort::Unsignal() {
    if (!m_bSignalled || m_bClosed) return;
    m_bSignalled = false;
    uint64_t v;
    ssize_t n = ::read(m_evfd, &v, sizeof(v));
    (void)n;
}

void TvPort::DropAll() {
    while (TvPostedPacket* pPacket = m_pPosted) {
        m_pPosted = pPacket->pNextPosted;
        delete pPacket;
    }
    m_queue = TvOpList();
    m_nShared.store(0, std::memory_order_relaxed);
}

bool TvPort::PushLocked(TvOpList* pList) {
    if (m_bClosed) {
        *pList = TvOpList();
        return false;
    }
    m_queue.Splice(pList);
    m_nShared.store(m_queue.nCount, std::memory_order_relaxed);
    if (!m_queue.Empty()) Signal();
    return true;
}

bool TvPort::Push(TvOpList* pList) {
    // A waiter of this port keeps its own packets, also while the shared
    // queue holds some (Dequeue takes those first, so they stay ahead):
    // passing them to another thread would cut a stream's handlers, and the
    // sends they hold, apart. The flusher hands them on should the thread
    // stay away.
    if (t_local.pPort == this && t_local.u64Serial == m_u64Serial && !m_bClosed) {
        KeepLocal(pList);
        return true;
    }
    pthread_mutex_lock(&m_lock);
    const bool bQueued = PushLocked(pList);
    pthread_mutex_unlock(&m_lock);
    return bQueued;
}

bool TvPort::PushPosted(TvPostedPacket* pPacket) {
    TvOpList list;
    list.Append(&pPacket->hdr);
    pthread_mutex_lock(&m_lock);
    const bool bQueued = PushLocked(&list);
    if (bQueued) {
        pPacket->pPrevPosted = nullptr;
        pPacket->pNextPosted = m_pPosted;
        if (m_pPosted != nullptr) m_pPosted->pPrevPosted = pPacket;
        m_pPosted = pPacket;
    }
    pthread_mutex_unlock(&m_lock);
    if (!bQueued) delete pPacket;
    return bQueued;
}

void TvPort::KeepLocal(TvOpList* pList) {
    if (pList->Empty()) return;
    HeldBox* pBox = t_local.pBox;
    if (!t_local.bRef) {
        AddRef();
        t_local.bRef = true;
    }
    pthread_mutex_lock(&pBox->lock);
    const bool bWasEmpty = pBox->list.Empty();
    pBox->list.Splice(pList);
    // Sequentially consistent with the flusher's idle flag (see FlusherRun).
    pBox->nList.store(pBox->list.nCount, std::memory_order_seq_cst);
    pthread_mutex_unlock(&pBox->lock);
    if (bWasEmpty) WakeFlusher();
}

bool TvPort::TakeLocal(BOOL* pbOk, LPDWORD lpBytes, ULONG_PTR* lpKey, LPOVERLAPPED* lpOverlapped) {
    HeldBox* pBox = t_local.pBox;
    if (pBox == nullptr || pBox->nList.load(std::memory_order_relaxed) == 0) return false;
    pthread_mutex_lock(&pBox->lock);
    TvOp* pOp = pBox->list.PopFront();
    if (m_bClosed) {
        // Dropped with the port, unread, like its shared queue.
        pBox->list = TvOpList();
        pOp = nullptr;
    }
    pBox->nList.store(pBox->list.nCount, std::memory_order_relaxed);
    pthread_mutex_unlock(&pBox->lock);
    if (pOp == nullptr) return false;  // passed on by the flusher meanwhile
    *pbOk = TakeOp(pOp, lpBytes, lpKey, lpOverlapped) ? TRUE : FALSE;
    return true;
}

void TvPort::DropIdleRef() {
    HeldBox* pBox = t_local.pBox;
    if (!t_local.bRef || pBox->nList.load(std::memory_order_relaxed) != 0 ||
        pBox->nHeld.load(std::memory_order_relaxed) != 0) {
        return;
    }
    t_local.bRef = false;
    Release();  // the call's own reference keeps the port
}

bool TvPort::TakeShared(BOOL* pbOk, LPDWORD lpBytes, ULONG_PTR* lpKey, LPOVERLAPPED* lpOverlapped) {
    pthread_mutex_lock(&m_lock);
    bool bGot = false;
    if (!m_bClosed && !m_queue.Empty()) {
        bGot = true;
        *pbOk = TakePacket(lpBytes, lpKey, lpOverlapped) ? TRUE : FALSE;
    }
    pthread_mutex_unlock(&m_lock);
    return bGot;
}

bool TvPort::TakePacket(LPDWORD lpBytes, ULONG_PTR* lpKey, LPOVERLAPPED* lpOverlapped) {
    TvOp* pOp = m_queue.PopFront();
    m_nShared.store(m_queue.nCount, std::memory_order_relaxed);
    if (m_queue.Empty()) Unsignal();
    if (pOp->byKind == TV_OP_POSTED) {
        TvPostedPacket* pPacket = reinterpret_cast<TvPostedPacket*>(pOp);
        if (pPacket->pPrevPosted != nullptr) {
            pPacket->pPrevPosted->pNextPosted = pPacket->pNextPosted;
        } else {
            m_pPosted = pPacket->pNextPosted;
        }
        if (pPacket->pNextPosted != nullptr)
            pPacket->pNextPosted->pPrevPosted = pPacket->pPrevPosted;
        *lpBytes = pPacket->dwBytes;
        *lpKey = pPacket->hdr.key;
        *lpOverlapped = pPacket->pOverlapped;
        delete pPacket;
        return true;
    }
    return TakeOp(pOp, lpBytes, lpKey, lpOverlapped);
}

bool TvPort::TakeOp(TvOp* pOp, LPDWORD lpBytes, ULONG_PTR* lpKey, LPOVERLAPPED* lpOverlapped) {
    OVERLAPPED* pOv = TvOverlappedOf(pOp);
    *lpBytes = static_cast<DWORD>(pOv->InternalHigh);
    *lpKey = pOp->key;
    *lpOverlapped = pOv;
    const DWORD dwError = static_cast<DWORD>(pOv->Internal);
    if (dwError == 0) return true;
    TvSetLastError(dwError);
    return false;
}

void TvPort::Poll(int nShard, int nTimeoutMs, TvOpList* pDone) {
    // Several threads poll at once, each with its own events.
    thread_local epoll_event t_events[kMaxEvents];
    Shard& shard = m_aShards[nShard];
    if (shard.nWaiting.fetch_add(1, std::memory_order_seq_cst) == 0) {
        shard.u64EmptySinceNs.store(0, std::memory_order_relaxed);
    }
    const int n = epoll_wait(shard.epfd, t_events, kMaxEvents, nTimeoutMs);
    // The last waiter of a shard leaving: the flusher watches it meanwhile.
    if (shard.nWaiting.fetch_sub(1, std::memory_order_seq_cst) == 1 && m_nShards > 1) {
        shard.u64EmptySinceNs.store(NowNs(), std::memory_order_relaxed);
        WakeFlusher();
    }
    for (int i = 0; i < n; ++i) {
        const uint64_t u64 = t_events[i].data.u64;
        // The eventfd's event only ends the wait: the shared queue is
        // looked at next, and the eventfd is read when that queue empties.
        if (u64 != kWakeData) m_handlers.pfnReady(u64, t_events[i].events, pDone);
    }
}

// ---------------------------------------------------------------- held sends

bool TvPort::Hold(uint64_t u64Data) {
    if (t_local.pPort != this || t_local.u64Serial != m_u64Serial || m_bClosed) return false;
    HeldBox* pBox = t_local.pBox;
    pthread_mutex_lock(&pBox->lock);
    const int n = pBox->nHeld.load(std::memory_order_relaxed);
    if (n == kMaxHeld) {
        pthread_mutex_unlock(&pBox->lock);
        return false;
    }
    pBox->aData[n] = u64Data;
    if (n == 0) pBox->u64SinceNs.store(NowNs(), std::memory_order_relaxed);
    // Sequentially consistent with the flusher's idle flag (see FlusherRun).
    pBox->nHeld.store(n + 1, std::memory_order_seq_cst);
    pthread_mutex_unlock(&pBox->lock);
    if (!t_local.bRef) {
        AddRef();
        t_local.bRef = true;
    }
    if (n == 0) WakeFlusher();
    return true;
}

int TvPort::TakeHeld(HeldBox* pBox, uint64_t* pData) {
    pthread_mutex_lock(&pBox->lock);
    const int n = pBox->nHeld.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) pData[i] = pBox->aData[i];
    pBox->nHeld.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&pBox->lock);
    return n;
}

void TvPort::FlushBox(HeldBox* pBox, TvOpList* pDone) {
    if (pBox->nHeld.load(std::memory_order_relaxed) == 0) return;
    uint64_t aData[kMaxHeld];
    const int n = TakeHeld(pBox, aData);
    for (int i = 0; i < n; ++i) m_handlers.pfnFlushHeld(aData[i], pDone);
}

void TvPort::WakeFlusher() {
    if (m_bFlusherStarted && !m_bFlusherIdle.load(std::memory_order_seq_cst)) return;
    pthread_mutex_lock(&m_lock);
    if (!m_bFlusherStarted && !m_bClosed) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        // Without a flusher (the thread could not be made) a held send still
        // goes out when its thread comes back; only a blocked handler's
        // sends would wait for it.
        pthread_t thread;
        m_bFlusherStarted = true;
        m_bFlusherRunning = pthread_create(&thread, &attr, &TvPort::FlusherMain, this) == 0;
        pthread_attr_destroy(&attr);
    } else if (m_bFlusherIdle.load(std::memory_order_relaxed)) {
        pthread_cond_signal(&m_flushCond);
    }
    pthread_mutex_unlock(&m_lock);
}

void* TvPort::FlusherMain(void* pParam) {
    static_cast<TvPort*>(pParam)->FlusherRun();
    return nullptr;
}

void TvPort::FlusherRun() {
    int nEmptyRounds = 0;
    pthread_mutex_lock(&m_lock);
    while (!m_bClosed) {
        if (nEmptyRounds >= kFlusherIdleRounds) {
            // Idle until a thread holds a send again. The flag is set before
            // the boxes are looked at, and a holder notes its send before it
            // reads the flag, so one of the two sees the other.
            m_bFlusherIdle.store(true, std::memory_order_seq_cst);
            bool bAny = false;
            for (HeldBox* p = m_pBoxes; p != nullptr && !bAny; p = p->pNextBox) {
                bAny = p->nHeld.load(std::memory_order_seq_cst) > 0 ||
                       p->nList.load(std::memory_order_seq_cst) > 0;
            }
            if (!bAny) pthread_cond_wait(&m_flushCond, &m_lock);
            m_bFlusherIdle.store(false, std::memory_order_relaxed);
            nEmptyRounds = 0;
            continue;
        }
        // A round: a close wakes it at once.
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += static_cast<long>(kHoldNs);
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&m_flushCond, &m_lock, &until);
        // Boxes are only added (at the head) while the port lives, so the
        // walk may drop the lock for each box it serves and go on from it.
        bool bAny = false;
        for (HeldBox* p = m_pBoxes; p != nullptr && !m_bClosed; p = p->pNextBox) {
            const int nHeld = p->nHeld.load(std::memory_order_relaxed);
            const size_t nList = p->nList.load(std::memory_order_relaxed);
            if (nHeld == 0 && nList == 0) continue;
            bAny = true;
            const uint64_t u64Now = NowNs();
            const bool bHeldLong =
                nHeld != 0 && u64Now - p->u64SinceNs.load(std::memory_order_relaxed) >= kHoldNs;
            const uint64_t u64Busy = p->u64BusySinceNs.load(std::memory_order_relaxed);
            const bool bStuck = nList != 0 && u64Busy != 0 && u64Now - u64Busy >= kHoldNs;
            if (!bHeldLong && !bStuck) continue;
            pthread_mutex_unlock(&m_lock);
            TvOpList all;
            if (bStuck) {
                // Its thread is stuck in a handler: any waiting thread runs these.
                pthread_mutex_lock(&p->lock);
                all = p->list;
                p->list = TvOpList();
                p->nList.store(0, std::memory_order_relaxed);
                pthread_mutex_unlock(&p->lock);
            }
            if (bHeldLong) FlushBox(p, &all);
            if (!all.Empty()) Push(&all);
            pthread_mutex_lock(&m_lock);
        }
        if (m_nShards > 1 && !m_bClosed) {
            pthread_mutex_unlock(&m_lock);
            if (ServeUnattended()) bAny = true;
            pthread_mutex_lock(&m_lock);
        }
        nEmptyRounds = bAny ? 0 : nEmptyRounds + 1;
    }
    // The last touch of the port: Close waits for this.
    m_bFlusherRunning = false;
    pthread_cond_broadcast(&m_flushCond);
    pthread_mutex_unlock(&m_lock);
}

bool TvPort::ServeUnattended() {
    bool bFound = false;
    const int nActive = ActiveShards();
    for (int i = 0; i < nActive; ++i) {
        Shard& shard = m_aShards[i];
        if (shard.nWaiting.load(std::memory_order_seq_cst) != 0) continue;
        bFound = true;
        // Served only once it has gone unattended for kHoldNs: threads
        // running their own packets look at their shard every kLocalRun
        // packets, so only threads stuck in handlers leave it that long.
        const uint64_t u64Since = shard.u64EmptySinceNs.load(std::memory_order_relaxed);
        if (u64Since == 0 || NowNs() - u64Since < kHoldNs) continue;
        epoll_event aEvents[16];
        const int n = epoll_wait(shard.epfd, aEvents, 16, 0);
        TvOpList done;
        for (int k = 0; k < n; ++k) {
            if (aEvents[k].data.u64 != kWakeData) {
                m_handlers.pfnReady(aEvents[k].data.u64, aEvents[k].events, &done);
            }
        }
        if (!done.Empty()) Push(&done);  // shared: the flusher is no waiter
    }
    return bFound;
}

BOOL TvPort::Dequeue(LPDWORD lpBytes, ULONG_PTR* lpKey, LPOVERLAPPED* lpOverlapped, DWORD dwMs) {
    AddRef();  // the port outlives this call even if it is closed meanwhile
    AdoptLocal();
    HeldBox* const pBox = t_local.pBox;
    if (pBox != nullptr) pBox->u64BusySinceNs.store(0, std::memory_order_relaxed);
    BOOL bOk = FALSE;
    // A packet goes to a handler: from now on the thread is away in it.
    auto handOut = [&]() {
        if (pBox != nullptr) pBox->u64BusySinceNs.store(NowNs(), std::memory_order_relaxed);
        Release();
        return bOk;
    };
    // Packets already shared first: they were made before the thread's own
    // (a send finished at once by a thread that does not wait on the port,
    // then the next one of the same socket finished by this one), and a
    // socket's completions come out in the order they were made.
    if (m_nShared.load(std::memory_order_acquire) != 0 &&
        TakeShared(&bOk, lpBytes, lpKey, lpOverlapped)) {
        return handOut();
    }
    // Then the thread's own packets (a receive served from bytes read
    // ahead, say): the sends it holds wait for the handlers of those, so a
    // stream echoed piece by piece leaves in one write, not one per piece.
    // A long run of them is broken by a look at the shard, whose packets
    // queue behind.
    // The sends it holds go out then too, well before the flusher would
    // write them (and hand their packets to other threads).
    if (pBox != nullptr && pBox->nRun >= kLocalRun &&
        pBox->nList.load(std::memory_order_relaxed) != 0) {
        pBox->nRun = 0;
        TvOpList done;
        FlushBox(pBox, &done);
        Poll(ShardOf(t_local.nIndex), 0, &done);
        KeepLocal(&done);
    }
    if (TakeLocal(&bOk, lpBytes, lpKey, lpOverlapped)) {
        ++pBox->nRun;
        return handOut();
    }
    if (pBox != nullptr) pBox->nRun = 0;
    // Nothing of its own left: what it held goes out before it takes other
    // work or waits.
    if (pBox != nullptr && pBox->nHeld.load(std::memory_order_relaxed) != 0) {
        TvOpList done;
        FlushBox(pBox, &done);
        KeepLocal(&done);
        if (TakeLocal(&bOk, lpBytes, lpKey, lpOverlapped)) return handOut();
    }
    if (pBox != nullptr) DropIdleRef();
    const WaitTime wait(dwMs);
    bool bPolled = false;
    DWORD dwError = WAIT_TIMEOUT;
    for (;;) {
        if (m_bClosed) {
            dwError = ERROR_ABANDONED_WAIT_0;
            break;
        }
        if (m_nShared.load(std::memory_order_relaxed) != 0) {
            if (TakeShared(&bOk, lpBytes, lpKey, lpOverlapped)) return handOut();
            continue;
        }
        // A wait with time-out 0 still polls once: GetQueuedCompletionStatus
        // with 0 performs what is ready before it reports a time-out.
        const int nRemainMs = wait.RemainingMs();
        if (nRemainMs == 0 && bPolled) break;
        TvOpList done;
        Poll(ShardOf(t_local.nIndex), nRemainMs, &done);
        bPolled = true;
        if (m_bClosed) {
            dwError = ERROR_ABANDONED_WAIT_0;  // what was found is dropped with the port
            break;
        }
        if (!done.Empty()) {
            // All of it stays with this thread, which runs it next; should
            // a handler keep the thread longer than kHoldNs, the flusher
            // passes the rest on to any waiting thread.
            if (pBox == nullptr) {
                pthread_mutex_lock(&m_lock);
                PushLocked(&done);
                pthread_mutex_unlock(&m_lock);
                continue;
            }
            KeepLocal(&done);
            // Shared packets are older than what this wait found.
            if (m_nShared.load(std::memory_order_acquire) != 0 &&
                TakeShared(&bOk, lpBytes, lpKey, lpOverlapped)) {
                return handOut();
            }
            if (TakeLocal(&bOk, lpBytes, lpKey, lpOverlapped)) return handOut();
            if (m_bClosed) {
                dwError = ERROR_ABANDONED_WAIT_0;  // closed in between
                break;
            }
        }
    }
    if (pBox != nullptr) {
        DropIdleRef();
        // Away from the port from now on, as in a handler.
        pBox->u64BusySinceNs.store(NowNs(), std::memory_order_relaxed);
    }
    *lpOverlapped = nullptr;
    *lpBytes = 0;
    *lpKey = 0;
    TvSetLastError(dwError);
    Release();
    return FALSE;
}

// ---------------------------------------------------------------- the calls

BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                               ULONG_PTR* lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                               DWORD dwMilliseconds) {
    TvPort* pPort = TvObjectAs<TvPort>(CompletionPort, TV_OBJ_PORT);
    if (pPort == nullptr) {
        *lpOverlapped = nullptr;
        TvSetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return pPort->Dequeue(lpNumberOfBytesTransferred, lpCompletionKey, lpOverlapped,
                          dwMilliseconds);
}

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped) {
    TvPort* pPort = TvObjectAs<TvPort>(CompletionPort, TV_OBJ_PORT);
    if (pPort == nullptr) {
        TvSetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    TvPostedPacket* pPacket = new (std::nothrow) TvPostedPacket();
    if (pPacket == nullptr) {
        TvSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    pPacket->hdr.byKind = TV_OP_POSTED;
    pPacket->hdr.key = dwCompletionKey;
    pPacket->dwBytes = dwNumberOfBytesTransferred;
    pPacket->pOverlapped = lpOverlapped;
    pPort->AddRef();
    const bool bQueued = pPort->PushPosted(pPacket);
    pPort->Release();
    if (!bQueued) {
        TvSetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
