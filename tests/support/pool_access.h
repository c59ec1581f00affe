// SPDX-License-Identifier: MIT
// Named friend of RecordPool: reads the free list's ends, and stops or
// allows a pool's growth, so that a test can make it run dry.
#pragma once

#include "pool/RecordPool.h"

class PoolTestAccess {
  public:
    template <typename Record, Record* Record::*Link>
    static Record* FreeHead(const RecordPool<Record, Link>& pool) {
        return pool.m_pFreeHead;
    }
    template <typename Record, Record* Record::*Link>
    static Record* FreeTail(const RecordPool<Record, Link>& pool) {
        return pool.m_pFreeTail;
    }
    template <typename Record, Record* Record::*Link>
    static void SetGrow(RecordPool<Record, Link>* pPool, bool bGrow) {
        EnterCriticalSection(&pPool->m_csLock);
        pPool->m_bGrow = bGrow;
        LeaveCriticalSection(&pPool->m_csLock);
    }
};
