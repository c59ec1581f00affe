// SPDX-License-Identifier: MIT
// Critical sections and events.
//
// A critical section is recursive: the library's locks are entered again by
// the thread that holds them (a context's lock is held while the teardown it
// calls takes it once more). It is a spinning mutex with the holder and its
// count beside it, since glibc's recursive mutexes sleep at once. An event is a flag under a mutex
// with a condition variable on the monotonic clock, so that a time-out is not stretched or cut by a
// change of the wall clock.
#include <cerrno>
#include <ctime>
#include <new>

#include "platform/posix/errors.h"
#include "platform/posix/handle.h"
#include "platform/posix/kernel_wait.h"

// ---------------------------------------------------------------- critical sections

namespace {

// A mark per thread, never 0: the address of a thread-local byte.
uintptr_t SelfMark() {
    static thread_local char t_mark;
    return reinterpret_cast<uintptr_t>(&t_mark);
}

// Only the holder can find its own mark in owner, so a relaxed read by any
// thread tells whether the caller holds the section.
bool HeldBySelf(LPCRITICAL_SECTION p, uintptr_t self) {
    return __atomic_load_n(&p->owner, __ATOMIC_RELAXED) == self;
}

void TakeOwnership(LPCRITICAL_SECTION p, uintptr_t self) {
    __atomic_store_n(&p->owner, self, __ATOMIC_RELAXED);
    p->nRecursion = 1;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    TvInitSpinMutex(&lpCriticalSection->mutex);
    lpCriticalSection->owner = 0;
    lpCriticalSection->nRecursion = 0;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    const uintptr_t self = SelfMark();
    if (HeldBySelf(lpCriticalSection, self)) {
        ++lpCriticalSection->nRecursion;
        return;
    }
    pthread_mutex_lock(&lpCriticalSection->mutex);
    TakeOwnership(lpCriticalSection, self);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    const uintptr_t self = SelfMark();
    if (HeldBySelf(lpCriticalSection, self)) {
        ++lpCriticalSection->nRecursion;
        return TRUE;
    }
    if (pthread_mutex_trylock(&lpCriticalSection->mutex) != 0) return FALSE;
    TakeOwnership(lpCriticalSection, self);
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (--lpCriticalSection->nRecursion != 0) return;
    __atomic_store_n(&lpCriticalSection->owner, 0, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&lpCriticalSection->mutex);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_destroy(&lpCriticalSection->mutex);
}

// ---------------------------------------------------------------- events

namespace {

// Windows releases waiters inside SetEvent itself: a waiter that is blocked
// when the event is set is released even if the event is reset (or, being
// auto-reset, set again) before that waiter runs. The event therefore hands
// releases to blocked waiters directly, by a count of grants (auto-reset) or
// a generation number (manual reset), rather than leaving a flag for whoever
// wakes first to find.
class TvEvent : public TvObject {
  public:
    TvEvent(bool bManualReset, bool bInitialState)
        : TvObject(TV_OBJ_EVENT), m_bManualReset(bManualReset), m_bSignalled(bInitialState) {
        pthread_mutex_init(&m_mutex, nullptr);
        TvInitMonotonicCond(&m_cond);
    }
    ~TvEvent() override {
        pthread_cond_destroy(&m_cond);
        pthread_mutex_destroy(&m_mutex);
    }

    // Set and Reset hold a reference too: the thread woken by Set may close
    // the handle before Set has let go of the mutex.
    void Set() {
        AddRef();
        pthread_mutex_lock(&m_mutex);
        if (m_bManualReset) {
            m_bSignalled = true;
            ++m_nGeneration;
            pthread_cond_broadcast(&m_cond);
        } else if (m_nWaiters > m_nGrants) {
            // Exactly one blocked waiter goes; the event stays clear.
            ++m_nGrants;
            pthread_cond_signal(&m_cond);
        } else {
            m_bSignalled = true;
        }
        pthread_mutex_unlock(&m_mutex);
        Release();
    }

    void Reset() {
        AddRef();
        pthread_mutex_lock(&m_mutex);
        m_bSignalled = false;
        pthread_mutex_unlock(&m_mutex);
        Release();
    }

    DWORD Wait(DWORD dwMilliseconds) override {
        // The handle may be closed by another thread while this one waits, as
        // Windows allows; the waiter's reference keeps the object alive.
        AddRef();
        const DWORD dwResult =
            m_bManualReset ? WaitManual(dwMilliseconds) : WaitAuto(dwMilliseconds);
        Release();
        return dwResult;
    }

    BOOL Close() override {
        Release();
        return TRUE;
    }

  private:
    DWORD WaitAuto(DWORD dwMilliseconds) {
        DWORD dwResult = WAIT_OBJECT_0;
        pthread_mutex_lock(&m_mutex);
        if (m_bSignalled) {
            m_bSignalled = false;
        } else if (dwMilliseconds == 0) {
            dwResult = WAIT_TIMEOUT;
        } else {
            TvDeadline deadline(dwMilliseconds);
            ++m_nWaiters;
            for (;;) {
                if (m_nGrants > 0) {
                    --m_nGrants;
                    break;
                }
                if (!deadline.WaitOn(&m_cond, &m_mutex) && m_nGrants == 0) {
                    dwResult = WAIT_TIMEOUT;
                    break;
                }
            }
            --m_nWaiters;
        }
        pthread_mutex_unlock(&m_mutex);
        return dwResult;
    }

    DWORD WaitManual(DWORD dwMilliseconds) {
        DWORD dwResult = WAIT_OBJECT_0;
        TvDeadline deadline(dwMilliseconds);
        pthread_mutex_lock(&m_mutex);
        const uint64_t nGeneration = m_nGeneration;
        while (!m_bSignalled && m_nGeneration == nGeneration) {
            if (dwMilliseconds == 0 || (!deadline.WaitOn(&m_cond, &m_mutex) && !m_bSignalled &&
                                        m_nGeneration == nGeneration)) {
                dwResult = WAIT_TIMEOUT;
                break;
            }
        }
        pthread_mutex_unlock(&m_mutex);
        return dwResult;
    }

    void AddRef() { __atomic_add_fetch(&m_lRefs, 1, __ATOMIC_ACQ_REL); }
    void Release() {
        if (__atomic_sub_fetch(&m_lRefs, 1, __ATOMIC_ACQ_REL) == 0) delete this;
    }

    const bool m_bManualReset;
    LONG m_lRefs = 1;  // the handle's, plus one per call in progress
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    // Guarded by m_mutex:
    bool m_bSignalled;
    uint64_t m_nGeneration = 0;  // manual reset: count of Set calls
    uint32_t m_nWaiters = 0;     // auto-reset: threads blocked in WaitAuto
    uint32_t m_nGrants = 0;      // auto-reset: releases handed out, not yet taken
};

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName) {
    // Named events are shared between processes on Windows; nothing here
    // needs that, and a silent unnamed event would be the wrong object.
    if (lpName != nullptr) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    TvEvent* p = new (std::nothrow) TvEvent(bManualReset != FALSE, bInitialState != FALSE);
    if (p == nullptr) {
        TvSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    TvSetLastError(ERROR_SUCCESS);
    return p;
}

BOOL SetEvent(HANDLE hEvent) {
    TvEvent* p = TvObjectAs<TvEvent>(hEvent, TV_OBJ_EVENT);
    if (p == nullptr) {
        TvSetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    p->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    TvEvent* p = TvObjectAs<TvEvent>(hEvent, TV_OBJ_EVENT);
    if (p == nullptr) {
        TvSetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    p->Reset();
    return TRUE;
}
