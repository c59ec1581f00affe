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

    void Set() {
        pthread_mutex_lock(&m_mutex);
        m_bSignalled = true;
        // An auto-reset event lets exactly one waiter through; waking one is
        // enough, and the waiter that takes the flag clears it.
        if (m_bManualReset) {
            pthread_cond_broadcast(&m_cond);
        } else {
            pthread_cond_signal(&m_cond);
        }
        pthread_mutex_unlock(&m_mutex);
    }

    void Reset() {
        pthread_mutex_lock(&m_mutex);
        m_bSignalled = false;
        pthread_mutex_unlock(&m_mutex);
    }

    DWORD Wait(DWORD dwMilliseconds) override {
        // The handle may be closed by another thread while this one waits, as
        // Windows allows; the waiter's reference keeps the object alive.
        AddRef();
        TvDeadline deadline(dwMilliseconds);
        pthread_mutex_lock(&m_mutex);
        bool bTimedOut = false;
        while (!m_bSignalled) {
            if (!deadline.WaitOn(&m_cond, &m_mutex)) {
                bTimedOut = !m_bSignalled;
                break;
            }
        }
        if (!bTimedOut && !m_bManualReset) m_bSignalled = false;
        pthread_mutex_unlock(&m_mutex);
        Release();
        return bTimedOut ? WAIT_TIMEOUT : WAIT_OBJECT_0;
    }

    BOOL Close() override {
        Release();
        return TRUE;
    }

  private:
    void AddRef() { __atomic_add_fetch(&m_lRefs, 1, __ATOMIC_ACQ_REL); }
    void Release() {
        if (__atomic_sub_fetch(&m_lRefs, 1, __ATOMIC_ACQ_REL) == 0) delete this;
    }

    const bool m_bManualReset;
    bool m_bSignalled;  // guarded by m_mutex
    LONG m_lRefs = 1;   // the handle's, plus one per waiter
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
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
