// SPDX-License-Identifier: MIT
// MemoryGiveBack: gives the pools' memory beyond their use back to the
// system, in two steps. Whole free blocks retire (out of their pool, their
// memory kept), and are destroyed once every export call and every worker's
// handler in progress at their retirement has ended, since those may still
// hold a record's address found just before (a handle being checked, a
// context whose last operation they were finishing).
//
// The export calls are seen through the ServiceGuard's stripes; the workers
// through a mark each: odd while it waits for a completion, advanced when it
// takes one and when it is done with it, so that a picture of the marks tells
// later whether each worker has since finished the handler it was in. One
// cache line each: a worker writes its own twice per completion.
#pragma once

#include "platform/platform.h"
#include "service/GuardPicture.h"

// Most worker threads a service runs: each has a mark.
#define MAX_WORKER_THREADS 32

class NetIoBufPool;
class SockCtxtPool;

class MemoryGiveBack {
  public:
    MemoryGiveBack();
    virtual ~MemoryGiveBack();
    MemoryGiveBack(const MemoryGiveBack&) = delete;
    MemoryGiveBack& operator=(const MemoryGiveBack&) = delete;

    // The pools of a start, until Detach at its stop (which forgets a
    // retirement left waiting: its blocks go with the pools).
    void Attach(SockCtxtPool* pCtxtPool, NetIoBufPool* pBufPool);
    void Detach();

    // A mark for each worker of a start, in the order they start; at most
    // MAX_WORKER_THREADS between two calls of ResetMarks (the stop before has
    // joined them all).
    volatile LONG* TakeWorkerMark();
    void ResetMarks();

    // One round (the idle-check thread runs it after each sweep): a
    // retirement left waiting is finished first, then what is free now
    // retires; it waits up to dwWaitMs for the threads to pass, else leaves
    // it to the next call. Returns the records destroyed.
    int GiveBack(DWORD dwWaitMs);
    static const DWORD kWaitMs = 100;

    // Whether the idle-check thread gives memory back after its sweeps (the
    // default). A test that reads released records from threads of its own
    // turns it off, since those reads are outside what the give-back waits
    // for. Turning it off waits for a give-back in progress: once it returns
    // no record is destroyed but by a GiveBack call of the test's own.
    void SetPeriodic(bool bOn);
    // GiveBack, if the periodic give-back is on (the idle-check thread's).
    int GiveBackPeriodic(DWORD dwWaitMs);

  private:
    struct alignas(64) WorkerMark {
        volatile LONG lMark;
    };
    struct Picture {
        GuardPicture guards;
        LONG alWorkers[MAX_WORKER_THREADS];
    };
    void PictureThreads(Picture* pPicture) const;
    bool ThreadsPassedSince(const Picture& picture) const;

    WorkerMark m_marks[MAX_WORKER_THREADS];
    volatile LONG m_lNextMark;
    CRITICAL_SECTION m_cs;  // one give-back at a time
    SockCtxtPool* m_pCtxtPool;
    NetIoBufPool* m_pBufPool;
    Picture m_retired;  // the picture the waiting retirement was taken at; under m_cs
    bool m_bRetiring;   // blocks retired at m_retired wait; under m_cs
    int m_nRetired;     // their records
    volatile LONG m_lPeriodic;
};
