// RecordPool: the one pool design behind SockCtxtPool and NetIoBufPool.
// Records are constructed in blocks, handed out from an intrusive free list
// (LIFO, so recently used records are reused while still warm in cache),
// never freed one by one, and destroyed with the pool, whose destruction
// closes every socket the records still hold.
#pragma once

#include <new>

#include "platform/platform.h"

template <typename Record>
struct PoolBlock {
    int nCount;
    Record* pRecords;
    PoolBlock* pNext;
};

template <typename Record, Record* Record::*Link>
class RecordPool {
  public:
    // A block holds at least one record: sizes below 1 are raised to 1, so
    // whatever the host passes, the chaining below never writes past its array.
    explicit RecordPool(int nBlockSize)
        : m_pFirstBlock(nullptr),
          m_pLastBlock(nullptr),
          m_pFreeHead(nullptr),
          m_pFreeTail(nullptr),
          m_nFreeCount(0),
          m_nTotalCount(0),
          m_bGrow(true),
          m_nBlockSize(nBlockSize < 1 ? 1 : nBlockSize) {
        AllocBlock(m_nBlockSize);  // a pool whose first block failed grows on its first Alloc
        InitializeCriticalSection(&m_csLock);
    }

    virtual ~RecordPool() {
        DeleteCriticalSection(&m_csLock);
        PoolBlock<Record>* pBlock = m_pFirstBlock;
        while (pBlock != nullptr) {
            PoolBlock<Record>* pNextBlock = pBlock->pNext;
            delete[] pBlock->pRecords;  // each record's destructor closes its sockets
            delete pBlock;
            pBlock = pNextBlock;
        }
    }

    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;

    // Adds one block of nCount records behind the free list, chained in
    // address order. Runs with m_csLock held (inside Alloc) or before the pool
    // is shared (constructor).
    bool AllocBlock(int nCount) {
        if (nCount < 1) return false;
        PoolBlock<Record>* pBlock = new (std::nothrow) PoolBlock<Record>{0, nullptr, nullptr};
        if (pBlock == nullptr) return false;
        Record* pRecords = nullptr;
        try {
            pRecords = new (std::nothrow) Record[static_cast<size_t>(nCount)];
        } catch (...) {
            pRecords = nullptr;  // an array too large to address
        }
        if (pRecords == nullptr) {
            delete pBlock;
            return false;
        }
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
    // compared with the blocks only. Lock-free, as blocks are never freed
    // before the pool, so the exports' hot paths share no lock or counter.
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
        EnterCriticalSection(&m_csLock);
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
        LeaveCriticalSection(&m_csLock);
        return pRecord;
    }

    void Free(Record* pRecord) {
        EnterCriticalSection(&m_csLock);
        if (pRecord != nullptr) {
            pRecord->*Link = nullptr;
            ++m_nFreeCount;
            if (m_pFreeHead != nullptr) {
                pRecord->*Link = m_pFreeHead;
            } else {
                m_pFreeTail = pRecord;
            }
            m_pFreeHead = pRecord;
        }
        LeaveCriticalSection(&m_csLock);
    }

    int FreeCount() const { return m_nFreeCount; }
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
    CRITICAL_SECTION m_csLock;
    PoolBlock<Record>* m_pFirstBlock;
    PoolBlock<Record>* m_pLastBlock;
    Record* m_pFreeHead;
    Record* m_pFreeTail;
    int m_nFreeCount;
    int m_nTotalCount;  // records in all blocks; changes only under m_csLock
    bool m_bGrow;
    int m_nBlockSize;

    friend class PoolTestAccess;
};
