// Critical sections and events.
//
// A critical section is a recursive mutex: the library's locks are entered
// again by the thread that holds them (a context's lock is held while the
// teardown it calls takes it once more). An event is a flag under a mutex with
// a condition variable on the monotonic clock, so that a time-out is not
// stretched or cut by a change of the wall clock.
#include <cerrno>
#include <ctime>
#include <new>

#include "platform/posix/errors.h"
#include "platform/posix/handle.h"
#include "platform/posix/kernel_wait.h"

// ---------------------------------------------------------------- critical sections

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lpCriticalSection->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_lock(&lpCriticalSection->mutex);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    return pthread_mutex_trylock(&lpCriticalSection->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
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
