// RecordPool: the one pool design behind SockCtxtPool and NetIoBufPool.
// Records are constructed in blocks, handed out from an intrusive free list
// (LIFO, so recently used records are reused while still warm in cache),
// never freed one by one, and destroyed with the pool, whose destruction
// closes every socket the records still hold. Trim gives whole free blocks
// back between those two ends (see there).
#pragma once

#include <algorithm>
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
            DestroyBlock(pBlock);  // each record's destructor closes its sockets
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
        m_nFreeCount += nCount;
        for (int k = 0; k + 1 < nCount; ++k) pRecords[k].*Link = &pRecords[k + 1];
        pRecords[nCount - 1].*Link = nullptr;
        if (m_pFreeTail != nullptr) {
            m_pFreeTail->*Link = &pRecords[0];
        } else {
            m_pFreeHead = &pRecords[0];
        }
        m_pFreeTail = &pRecords[nCount - 1];
        if (m_pLastBlock != nullptr) {
            m_pLastBlock->pNext = pBlock;
        } else {
            m_pFirstBlock = pBlock;
        }
        m_pLastBlock = pBlock;
        return true;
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

    // Gives whole blocks back to the system, each only when every record of
    // it is free, while the pool holds more free records than it keeps: as
    // many as are handed out now, and at least one block. So after a burst
    // the pool returns to twice its current use, and a load that stays
    // keeps its records (a block goes only when a block's worth of free
    // records lies beyond that reserve). The service calls it from its
    // idle-check thread, every few seconds, for the pool whose free records
    // nobody looks at (NetIoBufPool: a context's memory must outlive its
    // release, since its address is the host's handle). Alloc and Free keep
    // no block bookkeeping for it; the pool lock is held for one walk of the
    // free list, and the records are destroyed after the lock is left.
    // Returns the number of records given back.
    int Trim() {
        PoolBlock<Record>* pGone = nullptr;
        int nGone = 0;
        EnterCriticalSection(&m_csLock);
        try {
            nGone = UnlinkFreeBlocks(&pGone);
        } catch (...) {
            nGone = 0;  // no memory for the walk: nothing was changed
        }
        LeaveCriticalSection(&m_csLock);
        while (pGone != nullptr) {
            PoolBlock<Record>* pNextBlock = pGone->pNext;
            DestroyBlock(pGone);
            pGone = pNextBlock;
        }
        return nGone;
    }

    int FreeCount() const { return m_nFreeCount; }
    int BlockSize() const { return m_nBlockSize; }

    // Number of records in all blocks (handed out or free); walks the blocks.
    int TotalCount() {
        EnterCriticalSection(&m_csLock);
        int n = 0;
        for (PoolBlock<Record>* p = m_pFirstBlock; p != nullptr; p = p->pNext) n += p->nCount;
        LeaveCriticalSection(&m_csLock);
        return n;
    }

  protected:
    // Raw memory for nCount records.
    static void* AllocRecordMemory(size_t nCount) {
        const size_t nBytes = nCount * sizeof(Record);
        if (nBytes >= kTvPoolPageBlockBytes) {
            return VirtualAlloc(nullptr, nBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        }
        return ::operator new(nBytes, std::nothrow);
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

    // Trim's work, with m_csLock held: takes the records of the blocks that
    // go out of the free list (keeping the order of the others) and the
    // blocks out of the block list into *ppGone. May throw bad_alloc before
    // it changes anything.
    int UnlinkFreeBlocks(PoolBlock<Record>** ppGone) {
        int nTotal = 0;
        size_t nBlocks = 0;
        for (PoolBlock<Record>* p = m_pFirstBlock; p != nullptr; p = p->pNext) {
            nTotal += p->nCount;
            ++nBlocks;
        }
        const int nKeep = std::max(m_nBlockSize, nTotal - m_nFreeCount);
        if (m_nFreeCount - nKeep < m_nBlockSize) return 0;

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
                *ppLink = p->pNext;
                p->pNext = *ppGone;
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
    int m_nFreeCount;
    bool m_bGrow;
    int m_nBlockSize;

    friend class PoolTestAccess;
};
