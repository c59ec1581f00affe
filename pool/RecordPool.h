// SPDX-License-Identifier: MIT
// RecordPool: the one pool design behind SockCtxtPool and NetIoBufPool.
// Records are constructed in blocks, handed out from an intrusive free list
// (LIFO, so recently used records are reused while still warm in cache),
// never freed one by one, and destroyed with the pool, whose destruction
// closes every socket the records still hold. Trim gives whole free blocks
// back between those two ends (see there).
//
// A worker thread may attach a cache of its own in front of the pool: the
// records it frees go there and its allocations come from there, under a
// lock only it and a reclaim take, so a busy service does not serialise all
// its workers on the pool's lock for every buffer. A cache takes whole
// batches from the pool only while the pool has plenty, so a pool running
// short behaves as it does without caches; what a cache holds counts as
// free, and goes back to the pool when the thread detaches or when
// ReclaimCached is called.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <vector>

#include "platform/platform.h"

// Blocks of at least this size are whole regions of pages of their own
// (VirtualAlloc), which go back to the system the moment a trimmed block is
// released; smaller ones come from the heap.
const size_t kTvPoolPageBlockBytes = 64 * 1024;

template <typename Record>
struct PoolBlock {
    int nCount;
    Record* pRecords;
    PoolBlock* pNext;         // the pool's chain; left as it was when the block retires
    PoolBlock* pNextRetired;  // the chain of retired blocks
};

template <typename Record, Record* Record::*Link>
class RecordPool {
    struct ThreadCache;

  public:
    // A block holds at least one record: sizes below 1 are raised to 1, so
    // whatever the host passes, the chaining below never writes past its array.
    explicit RecordPool(int nBlockSize)
        : m_pFirstBlock(nullptr),
          m_pLastBlock(nullptr),
          m_pFreeHead(nullptr),
          m_pFreeTail(nullptr),
          m_pRetired(nullptr),
          m_nFreeCount(0),
          m_nTotalCount(0),
          m_bGrow(true),
          m_nBlockSize(nBlockSize < 1 ? 1 : nBlockSize) {
        AllocBlock(m_nBlockSize);  // a pool whose first block failed grows on its first Alloc
        InitializeCriticalSection(&m_csLock);
    }

    virtual ~RecordPool() {
        // Every attached thread has detached by now (the service joins its
        // workers before it deletes its pools); a cache left is only freed.
        while (ThreadCache* pCache = m_pCaches.load(std::memory_order_relaxed)) {
            m_pCaches.store(pCache->pNextCache, std::memory_order_relaxed);
            DeleteCriticalSection(&pCache->csLock);
            delete pCache;
        }
        DeleteCriticalSection(&m_csLock);
        PoolBlock<Record>* pBlock = m_pFirstBlock;
        while (pBlock != nullptr) {
            PoolBlock<Record>* pNextBlock = pBlock->pNext;
            DestroyBlock(pBlock);  // each record's destructor closes its sockets
            pBlock = pNextBlock;
        }
        DestroyBlocks(m_pRetired);
    }

    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;

    // Adds one block of nCount records behind the free list, chained in
    // address order. Runs with m_csLock held (inside Alloc) or before the pool
    // is shared (constructor).
    bool AllocBlock(int nCount) {
        if (nCount < 1) return false;
        PoolBlock<Record>* pBlock =
            new (std::nothrow) PoolBlock<Record>{0, nullptr, nullptr, nullptr};
        if (pBlock == nullptr) return false;
        Record* pRecords = nullptr;
        if (static_cast<size_t>(nCount) <=
            SIZE_MAX / sizeof(Record)) {  // else too large to address
            pRecords = static_cast<Record*>(AllocRecordMemory(static_cast<size_t>(nCount)));
        }
        if (pRecords == nullptr) {
            delete pBlock;
            return false;
        }
        for (int k = 0; k < nCount; ++k) new (&pRecords[k]) Record();
        pBlock->pRecords = pRecords;
        pBlock->nCount = nCount;
        __atomic_store_n(&m_nTotalCount, m_nTotalCount + nCount, __ATOMIC_RELAXED);
        m_nFreeCount += nCount;
        for (int k = 0; k + 1 < nCount; ++k) pRecords[k].*Link = &pRecords[k + 1];
        pRecords[nCount - 1].*Link = nullptr;
        if (m_pFreeTail != nullptr) {
            m_pFreeTail->*Link = &pRecords[0];
        } else {
            m_pFreeHead = &pRecords[0];
        }
        m_pFreeTail = &pRecords[nCount - 1];
        // Published with release stores: Owns walks the chain without the
        // lock and must see each block whole.
        if (m_pLastBlock != nullptr) {
            __atomic_store_n(&m_pLastBlock->pNext, pBlock, __ATOMIC_RELEASE);
        } else {
            __atomic_store_n(&m_pFirstBlock, pBlock, __ATOMIC_RELEASE);
        }
        m_pLastBlock = pBlock;
        return true;
    }

    // True when p is the address of one of this pool's records, handed out
    // or free. Nothing is read through p: a pointer the host made up (a small
    // number, a stack address, a record of a pool destroyed since) is
    // compared with the blocks only. Lock-free, so the exports' hot paths
    // share no lock or counter: a block that retires (Retire) is unlinked
    // with its own link left as it was, so a walk standing on it goes on to
    // the blocks behind it, and its memory stays until DestroyRetired, which
    // the caller runs only once no thread can still be in such a walk or
    // hold an address found by one.
    bool Owns(const void* p) const {
        if (p == nullptr) return false;
        const uintptr_t uAddr = reinterpret_cast<uintptr_t>(p);
        for (PoolBlock<Record>* pBlock = __atomic_load_n(&m_pFirstBlock, __ATOMIC_ACQUIRE);
             pBlock != nullptr; pBlock = __atomic_load_n(&pBlock->pNext, __ATOMIC_ACQUIRE)) {
            const uintptr_t uBase = reinterpret_cast<uintptr_t>(pBlock->pRecords);
            if (uAddr < uBase) continue;
            const uintptr_t uOffset = uAddr - uBase;
            if (uOffset < static_cast<uintptr_t>(pBlock->nCount) * sizeof(Record)) {
                return uOffset % sizeof(Record) == 0;
            }
        }
        return false;
    }

    // One free record, as it was when freed (callers Reset it), or null when
    // the pool is empty and cannot grow.
    Record* Alloc() {
        ThreadCache* pCache = MyCache();
        if (pCache == nullptr) return AllocShared();
        EnterCriticalSection(&pCache->csLock);
        Record* pRecord = pCache->pHead;
        if (pRecord != nullptr) {
            pCache->pHead = pRecord->*Link;
            pCache->nCount.store(pCache->nCount.load(std::memory_order_relaxed) - 1,
                                 std::memory_order_relaxed);
        }
        LeaveCriticalSection(&pCache->csLock);
        if (pRecord != nullptr) return pRecord;
        return Refill(pCache);
    }

    void Free(Record* pRecord) {
        ThreadCache* pCache = MyCache();
        if (pCache == nullptr || pRecord == nullptr) return FreeShared(pRecord);
        Record* pSpill = nullptr;
        EnterCriticalSection(&pCache->csLock);
        pRecord->*Link = pCache->pHead;
        pCache->pHead = pRecord;
        int nCount = pCache->nCount.load(std::memory_order_relaxed) + 1;
        if (nCount > kCacheMax) {
            // The older half goes back, so that a thread that mostly frees
            // does not keep what others allocate.
            Record* pKeepTail = pCache->pHead;
            for (int i = 1; i < kCacheMax / 2; ++i) pKeepTail = pKeepTail->*Link;
            pSpill = pKeepTail->*Link;
            pKeepTail->*Link = nullptr;
            nCount = kCacheMax / 2;
        }
        pCache->nCount.store(nCount, std::memory_order_relaxed);
        LeaveCriticalSection(&pCache->csLock);
        if (pSpill != nullptr) FreeChain(pSpill);
    }

    // The calling thread gets a cache of its own in front of this pool, until
    // DetachThread. A thread is attached to one pool at a time.
    void AttachThread() {
        if (t_mine.pPool != nullptr) return;
        ThreadCache* pCache = new (std::nothrow) ThreadCache();
        if (pCache == nullptr) return;  // the thread simply goes without
        InitializeCriticalSection(&pCache->csLock);
        EnterCriticalSection(&m_csLock);
        pCache->pNextCache = m_pCaches.load(std::memory_order_relaxed);
        m_pCaches.store(pCache, std::memory_order_release);
        LeaveCriticalSection(&m_csLock);
        t_mine.pPool = this;
        t_mine.pCache = pCache;
    }

    // Gives the calling thread's cached records back. The empty cache stays
    // on the pool's list until the pool goes, so a count never meets a cache
    // being freed.
    void DetachThread() {
        if (t_mine.pPool != this) return;
        ThreadCache* pCache = t_mine.pCache;
        t_mine.pPool = nullptr;
        t_mine.pCache = nullptr;
        EnterCriticalSection(&m_csLock);
        EmptyCacheLocked(pCache);
        LeaveCriticalSection(&m_csLock);
    }

    // Moves every record the attached threads' caches hold back to the pool's
    // own list (for a caller that needs them all there: a drain, a count).
    void ReclaimCached() {
        EnterCriticalSection(&m_csLock);
        for (ThreadCache* p = m_pCaches.load(std::memory_order_relaxed); p != nullptr;
             p = p->pNextCache) {
            EmptyCacheLocked(p);
        }
        LeaveCriticalSection(&m_csLock);
    }

    // Takes whole blocks out of the pool, each only when every record of it
    // is free, while the pool holds more free records than it keeps: as many
    // as are handed out now, and at least one block. So after a burst the
    // pool returns to twice its current use, and a load that stays keeps its
    // records (a block goes only when a block's worth of free records lies
    // beyond that reserve). The blocks taken retire: their records are out of
    // the free list and their blocks out of the chain, but their memory stays
    // as it is until DestroyRetired, since another thread may have found a
    // record's address (a host's stale handle being checked, a worker's
    // pointer from before a release) just before. Alloc and Free keep no
    // block bookkeeping for it; the pool lock is held for one walk of the
    // free list. When there is something to give back, the threads' caches
    // are emptied into the pool first (their records would keep their
    // blocks), and refill from it as they need.
    // Returns the number of records retired by this call.
    int Retire() {
        int nGone = 0;
        EnterCriticalSection(&m_csLock);
        if (Trimmable(FreeCount())) {
            for (ThreadCache* p = m_pCaches.load(std::memory_order_relaxed); p != nullptr;
                 p = p->pNextCache) {
                EmptyCacheLocked(p);
            }
            try {
                nGone = UnlinkFreeBlocks(&m_pRetired);
            } catch (...) {
                nGone = 0;  // no memory for the walk: nothing was changed
            }
        }
        LeaveCriticalSection(&m_csLock);
        return nGone;
    }

    // True while retired blocks wait for DestroyRetired.
    bool HasRetired() {
        EnterCriticalSection(&m_csLock);
        const bool bAny = m_pRetired != nullptr;
        LeaveCriticalSection(&m_csLock);
        return bAny;
    }

    // Gives the memory of every retired block back to the system. The caller
    // knows that every thread that could have reached one of their records
    // has since let go of it.
    void DestroyRetired() {
        EnterCriticalSection(&m_csLock);
        PoolBlock<Record>* pGone = m_pRetired;
        m_pRetired = nullptr;
        LeaveCriticalSection(&m_csLock);
        DestroyBlocks(pGone);
    }

    // Retire and DestroyRetired at once, for a pool that no other thread
    // uses meanwhile. Returns the number of records given back.
    int Trim() {
        const int nGone = Retire();
        DestroyRetired();
        return nGone;
    }

  private:
    // Records a cache holds at most before it gives half back, and the most
    // it takes from the pool at once.
    static const int kCacheMax = 64;
    static const int kCacheBatch = 16;

    struct ThreadCache {
        CRITICAL_SECTION csLock;  // its owner's, and a reclaim's
        Record* pHead = nullptr;
        std::atomic<int> nCount{0};  // written by its owner under csLock, read by FreeCount
        ThreadCache* pNextCache = nullptr;
    };
    struct Mine {
        RecordPool* pPool;
        ThreadCache* pCache;
    };
    static inline thread_local Mine t_mine = {nullptr, nullptr};

    ThreadCache* MyCache() const { return t_mine.pPool == this ? t_mine.pCache : nullptr; }

    // An empty cache takes one record, and a batch more while the pool has
    // several batches free.
    Record* Refill(ThreadCache* pCache) {
        EnterCriticalSection(&m_csLock);
        Record* pRecord = AllocLocked();
        Record* pBatch = nullptr;
        int nBatch = 0;
        if (pRecord != nullptr && m_nFreeCount >= 4 * kCacheBatch) {
            for (; nBatch < kCacheBatch; ++nBatch) {
                Record* p = AllocLocked();
                p->*Link = pBatch;
                pBatch = p;
            }
        }
        LeaveCriticalSection(&m_csLock);
        if (pBatch != nullptr) {
            EnterCriticalSection(&pCache->csLock);
            Record* pTail = pBatch;
            while (pTail->*Link != nullptr) pTail = pTail->*Link;
            pTail->*Link = pCache->pHead;
            pCache->pHead = pBatch;
            pCache->nCount.store(pCache->nCount.load(std::memory_order_relaxed) + nBatch,
                                 std::memory_order_relaxed);
            LeaveCriticalSection(&pCache->csLock);
        }
        return pRecord;
    }

    // Gives a chain of records back to the pool.
    void FreeChain(Record* pChain) {
        EnterCriticalSection(&m_csLock);
        while (pChain != nullptr) {
            Record* pNext = pChain->*Link;
            FreeLocked(pChain);
            pChain = pNext;
        }
        LeaveCriticalSection(&m_csLock);
    }

    // With m_csLock held: a cache's records into the pool's list.
    void EmptyCacheLocked(ThreadCache* pCache) {
        EnterCriticalSection(&pCache->csLock);
        Record* pChain = pCache->pHead;
        pCache->pHead = nullptr;
        pCache->nCount.store(0, std::memory_order_relaxed);
        LeaveCriticalSection(&pCache->csLock);
        while (pChain != nullptr) {
            Record* pNext = pChain->*Link;
            FreeLocked(pChain);
            pChain = pNext;
        }
    }

    Record* AllocShared() {
        EnterCriticalSection(&m_csLock);
        Record* pRecord = AllocLocked();
        LeaveCriticalSection(&m_csLock);
        return pRecord;
    }

    void FreeShared(Record* pRecord) {
        EnterCriticalSection(&m_csLock);
        if (pRecord != nullptr) FreeLocked(pRecord);
        LeaveCriticalSection(&m_csLock);
    }

    Record* AllocLocked() {
        if (m_pFreeHead == nullptr && m_bGrow) AllocBlock(m_nBlockSize);
        Record* pRecord = m_pFreeHead;
        if (pRecord != nullptr) {
            --m_nFreeCount;
            if (pRecord == m_pFreeTail) {
                m_pFreeHead = nullptr;
                m_pFreeTail = nullptr;
            } else {
                m_pFreeHead = pRecord->*Link;
            }
        }
        return pRecord;
    }

    void FreeLocked(Record* pRecord) {
        pRecord->*Link = nullptr;
        ++m_nFreeCount;
        if (m_pFreeHead != nullptr) {
            pRecord->*Link = m_pFreeHead;
        } else {
            m_pFreeTail = pRecord;
        }
        m_pFreeHead = pRecord;
    }

  public:
    // Free records, those in threads' caches included.
    int FreeCount() const {
        int n = m_nFreeCount;
        for (ThreadCache* p = m_pCaches.load(std::memory_order_acquire); p != nullptr;
             p = p->pNextCache) {
            n += p->nCount.load(std::memory_order_relaxed);
        }
        return n;
    }
    int BlockSize() const { return m_nBlockSize; }
    // Records made so far, without walking: 0 when not even the first block
    // could be had.
    int Capacity() const { return __atomic_load_n(&m_nTotalCount, __ATOMIC_RELAXED); }

    // Number of records in all blocks (handed out or free); walks the blocks.
    int TotalCount() {
        EnterCriticalSection(&m_csLock);
        int n = 0;
        for (PoolBlock<Record>* p = m_pFirstBlock; p != nullptr; p = p->pNext) n += p->nCount;
        LeaveCriticalSection(&m_csLock);
        return n;
    }

  protected:
    // Free records the pool keeps: as many as are handed out, one block at
    // least. With m_csLock held.
    int KeepCount(int nFree) const { return std::max(m_nBlockSize, CountLocked() - nFree); }
    // A block's worth of free records lies beyond the reserve.
    bool Trimmable(int nFree) const { return nFree - KeepCount(nFree) >= m_nBlockSize; }
    int CountLocked() const {
        int n = 0;
        for (PoolBlock<Record>* p = m_pFirstBlock; p != nullptr; p = p->pNext) n += p->nCount;
        return n;
    }

    // Raw memory for nCount records.
    static void* AllocRecordMemory(size_t nCount) {
        const size_t nBytes = nCount * sizeof(Record);
        if (nBytes >= kTvPoolPageBlockBytes) {
            return VirtualAlloc(nullptr, nBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        }
        return ::operator new(nBytes, std::nothrow);
    }

    static void DestroyBlocks(PoolBlock<Record>* pGone) {
        while (pGone != nullptr) {
            PoolBlock<Record>* pNextBlock = pGone->pNextRetired;
            DestroyBlock(pGone);
            pGone = pNextBlock;
        }
    }

    // Destroys a block's records and frees its memory and the block.
    static void DestroyBlock(PoolBlock<Record>* pBlock) {
        for (int k = 0; k < pBlock->nCount; ++k) pBlock->pRecords[k].~Record();
        if (static_cast<size_t>(pBlock->nCount) * sizeof(Record) >= kTvPoolPageBlockBytes) {
            VirtualFree(pBlock->pRecords, 0, MEM_RELEASE);
        } else {
            ::operator delete(pBlock->pRecords);
        }
        delete pBlock;
    }

    // Retire's work, with m_csLock held: takes the records of the blocks that
    // go out of the free list (keeping the order of the others) and the
    // blocks out of the block chain onto *ppGone. May throw bad_alloc before
    // it changes anything.
    int UnlinkFreeBlocks(PoolBlock<Record>** ppGone) {
        if (!Trimmable(m_nFreeCount)) return 0;
        size_t nBlocks = 0;
        for (PoolBlock<Record>* p = m_pFirstBlock; p != nullptr; p = p->pNext) ++nBlocks;
        const int nKeep = KeepCount(m_nFreeCount);

        struct Span {
            Record* pBegin;
            PoolBlock<Record>* pBlock;
            int nFree;
            bool bGo;
        };
        std::vector<Span> spans;
        spans.reserve(nBlocks);
        for (PoolBlock<Record>* p = m_pFirstBlock; p != nullptr; p = p->pNext) {
            spans.push_back(Span{p->pRecords, p, 0, false});
        }
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
            return std::less<Record*>()(a.pBegin, b.pBegin);
        });
        auto spanOf = [&spans](Record* pRecord) -> Span& {
            auto it = std::upper_bound(
                spans.begin(), spans.end(), pRecord,
                [](Record* r, const Span& sp) { return std::less<Record*>()(r, sp.pBegin); });
            return *(it - 1);  // every free record lies in one of the blocks
        };
        for (Record* r = m_pFreeHead; r != nullptr; r = r->*Link) ++spanOf(r).nFree;

        int nGone = 0;
        for (Span& sp : spans) {
            if (sp.nFree == sp.pBlock->nCount && m_nFreeCount - nGone - sp.nFree >= nKeep) {
                sp.bGo = true;
                nGone += sp.nFree;
            }
        }
        if (nGone == 0) return 0;

        Record* pPrev = nullptr;
        for (Record* r = m_pFreeHead; r != nullptr;) {
            Record* pNextRecord = r->*Link;
            if (!spanOf(r).bGo) {
                if (pPrev != nullptr) {
                    pPrev->*Link = r;
                } else {
                    m_pFreeHead = r;
                }
                pPrev = r;
            }
            r = pNextRecord;
        }
        if (pPrev != nullptr) {
            pPrev->*Link = nullptr;
        } else {
            m_pFreeHead = nullptr;
        }
        m_pFreeTail = pPrev;
        m_nFreeCount -= nGone;

        PoolBlock<Record>* pKeptLast = nullptr;
        PoolBlock<Record>** ppLink = &m_pFirstBlock;
        while (PoolBlock<Record>* p = *ppLink) {
            if (spanOf(p->pRecords).bGo) {
                // Owns may be walking the chain meanwhile: the unlinked
                // block keeps its own link.
                __atomic_store_n(ppLink, p->pNext, __ATOMIC_RELEASE);
                p->pNextRetired = *ppGone;
                *ppGone = p;
            } else {
                pKeptLast = p;
                ppLink = &p->pNext;
            }
        }
        m_pLastBlock = pKeptLast;
        return nGone;
    }

    CRITICAL_SECTION m_csLock;
    PoolBlock<Record>* m_pFirstBlock;
    PoolBlock<Record>* m_pLastBlock;
    Record* m_pFreeHead;
    Record* m_pFreeTail;
    PoolBlock<Record>* m_pRetired;  // retired blocks, awaiting DestroyRetired
    int m_nFreeCount;
    int m_nTotalCount;  // records in all blocks; changes only under m_csLock
    bool m_bGrow;
    int m_nBlockSize;
    // Every cache attached since the pool was made, pushed under m_csLock
    // and read without it by FreeCount.
    std::atomic<ThreadCache*> m_pCaches{nullptr};

    friend class PoolTestAccess;
};
