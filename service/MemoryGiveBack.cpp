// SPDX-License-Identifier: MIT
#include "service/MemoryGiveBack.h"

#include "pool/AutoLock.h"
#include "pool/NetIoBufPool.h"
#include "pool/SockCtxtPool.h"

MemoryGiveBack::MemoryGiveBack()
    : m_lNextMark(0),
      m_pCtxtPool(nullptr),
      m_pBufPool(nullptr),
      m_retired(),
      m_bRetiring(false),
      m_nRetired(0),
      m_lPeriodic(1) {
    for (WorkerMark& mark : m_marks) mark.lMark = 1;
    InitializeCriticalSection(&m_cs);
}

MemoryGiveBack::~MemoryGiveBack() { DeleteCriticalSection(&m_cs); }

void MemoryGiveBack::Attach(SockCtxtPool* pCtxtPool, NetIoBufPool* pBufPool) {
    AutoLock lock(&m_cs);
    m_pCtxtPool = pCtxtPool;
    m_pBufPool = pBufPool;
    m_bRetiring = false;
}

void MemoryGiveBack::Detach() {
    AutoLock lock(&m_cs);
    m_pCtxtPool = nullptr;
    m_pBufPool = nullptr;
    m_bRetiring = false;  // its retired blocks went with the pools
}

volatile LONG* MemoryGiveBack::TakeWorkerMark() {
    return &m_marks[InterlockedIncrement(&m_lNextMark) - 1].lMark;
}

void MemoryGiveBack::ResetMarks() { m_lNextMark = 0; }

void MemoryGiveBack::PictureThreads(Picture* pPicture) const {
    PictureGuards(&pPicture->guards);  // its fence orders the retirement first
    for (int i = 0; i < MAX_WORKER_THREADS; ++i) {
        pPicture->alWorkers[i] = __atomic_load_n(&m_marks[i].lMark, __ATOMIC_SEQ_CST);
    }
}

bool MemoryGiveBack::ThreadsPassedSince(const Picture& picture) const {
    for (int i = 0; i < MAX_WORKER_THREADS; ++i) {
        const LONG lThen = picture.alWorkers[i];
        if ((lThen & 1) != 0) continue;  // it was waiting for a completion
        if (__atomic_load_n(&m_marks[i].lMark, __ATOMIC_ACQUIRE) == lThen) return false;
    }
    return GuardsPassedSince(picture.guards);
}

void MemoryGiveBack::SetPeriodic(bool bOn) {
    AutoLock lock(&m_cs);
    m_lPeriodic = bOn ? 1 : 0;
}

int MemoryGiveBack::GiveBackPeriodic(DWORD dwWaitMs) {
    AutoLock lock(&m_cs);  // re-entered by GiveBack
    return m_lPeriodic != 0 ? GiveBack(dwWaitMs) : 0;
}

int MemoryGiveBack::GiveBack(DWORD dwWaitMs) {
    AutoLock lock(&m_cs);
    if (m_pCtxtPool == nullptr) return 0;
    int nDestroyed = 0;
    // A retirement left waiting by an earlier call is finished first; then
    // what is free now retires.
    for (int nRound = 0; nRound < 2; ++nRound) {
        if (!m_bRetiring) {
            m_nRetired = m_pCtxtPool->Retire() + m_pBufPool->Retire();
            if (m_nRetired == 0) break;
            PictureThreads(&m_retired);
            m_bRetiring = true;
        }
        // Handlers end in microseconds and export calls soon, unless one
        // blocks in a host's callback: wait a little, then leave it to the
        // next call.
        for (DWORD dwWaited = 0; !ThreadsPassedSince(m_retired); ++dwWaited) {
            if (dwWaited >= dwWaitMs) return nDestroyed;
            Sleep(1);
        }
        m_pCtxtPool->DestroyRetired();
        m_pBufPool->DestroyRetired();
        m_bRetiring = false;
        nDestroyed += m_nRetired;
    }
    return nDestroyed;
}
