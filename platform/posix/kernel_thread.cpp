// SPDX-License-Identifier: MIT
// Threads, thread and process ids, Sleep.
//
// A thread object is shared by its handle and by the thread itself: closing
// the handle of a running thread only gives up the handle's share (the thread
// runs on, detached), and the thread's end gives up its own. Waiting on the
// handle returns once the entry function has returned, or the thread has
// left it by pthread_exit; the first waiter that sees this also joins the
// thread, so that nothing of it still runs when, for instance, the library
// that holds its code is unloaded afterwards.
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>

#include "platform/posix/errors.h"
#include "platform/posix/handle.h"
#include "platform/posix/kernel_wait.h"

#ifndef CREATE_SUSPENDED
#define CREATE_SUSPENDED 0x00000004u
#endif
#ifndef STACK_SIZE_PARAM_IS_A_RESERVATION
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#endif

namespace {

thread_local DWORD t_dwThreadId = 0;

class TvThread : public TvObject {
  public:
    TvThread(LPTHREAD_START_ROUTINE pfnStart, LPVOID pParam)
        : TvObject(TV_OBJ_THREAD), m_pfnStart(pfnStart), m_pParam(pParam) {
        pthread_mutex_init(&m_mutex, nullptr);
        TvInitMonotonicCond(&m_cond);
    }
    ~TvThread() override {
        pthread_cond_destroy(&m_cond);
        pthread_mutex_destroy(&m_mutex);
    }

    // Starts the thread and waits until it has told its id.
    bool Start(SIZE_T dwStackSize, DWORD* pdwId) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (dwStackSize != 0) {
            const long nPage = sysconf(_SC_PAGESIZE);
            const SIZE_T nMin = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
            SIZE_T n = dwStackSize < nMin ? nMin : dwStackSize;
            n = (n + nPage - 1) / nPage * nPage;
            pthread_attr_setstacksize(&attr, n);
        }
        m_lRefs = 2;  // the handle's and the thread's
        const int err = pthread_create(&m_thread, &attr, &TvThread::Main, this);
        pthread_attr_destroy(&attr);
        if (err != 0) {
            TvSetLastError(err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : TvWinErrorFromErrno(err));
            return false;
        }
        pthread_mutex_lock(&m_mutex);
        while (m_dwId == 0) pthread_cond_wait(&m_cond, &m_mutex);
        *pdwId = m_dwId;
        pthread_mutex_unlock(&m_mutex);
        return true;
    }

    DWORD Wait(DWORD dwMilliseconds) override {
        AddRef();
        TvDeadline deadline(dwMilliseconds);
        pthread_mutex_lock(&m_mutex);
        while (!m_bEnded) {
            if (!deadline.WaitOn(&m_cond, &m_mutex) && !m_bEnded) break;
        }
        const bool bEnded = m_bEnded;
        bool bJoin = false;
        if (bEnded && !m_bJoinedOrDetached) {
            m_bJoinedOrDetached = true;
            bJoin = true;
        }
        pthread_mutex_unlock(&m_mutex);
        // Outside the lock: the thread takes it once more on its way out.
        if (bJoin) pthread_join(m_thread, nullptr);
        Release();
        return bEnded ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    BOOL Close() override {
        pthread_mutex_lock(&m_mutex);
        if (!m_bJoinedOrDetached) {
            m_bJoinedOrDetached = true;
            pthread_detach(m_thread);
        }
        pthread_mutex_unlock(&m_mutex);
        Release();
        return TRUE;
    }

  private:
    static void* Main(void* pv) {
        TvThread* self = static_cast<TvThread*>(pv);
        const DWORD dwId = GetCurrentThreadId();
        pthread_mutex_lock(&self->m_mutex);
        self->m_dwId = dwId;
        pthread_cond_broadcast(&self->m_cond);
        pthread_mutex_unlock(&self->m_mutex);

        // The thread ends when the entry function returns, or inside it by
        // pthread_exit (a callback of a host may end the thread it runs on),
        // which unwinds through this frame: either way the handle is
        // signalled and the thread's share released.
        struct Ending {
            TvThread* self;
            ~Ending() { self->MarkEnded(); }
        } ending{self};
        self->m_pfnStart(self->m_pParam);
        return nullptr;
    }

    void MarkEnded() {
        pthread_mutex_lock(&m_mutex);
        m_bEnded = true;
        pthread_cond_broadcast(&m_cond);
        pthread_mutex_unlock(&m_mutex);
        Release();
    }

    void AddRef() { __atomic_add_fetch(&m_lRefs, 1, __ATOMIC_ACQ_REL); }
    void Release() {
        if (__atomic_sub_fetch(&m_lRefs, 1, __ATOMIC_ACQ_REL) == 0) delete this;
    }

    LPTHREAD_START_ROUTINE m_pfnStart;
    LPVOID m_pParam;
    pthread_t m_thread{};
    LONG m_lRefs = 0;
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    // Guarded by m_mutex:
    DWORD m_dwId = 0;
    bool m_bEnded = false;
    bool m_bJoinedOrDetached = false;
};

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr || (dwCreationFlags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
        // A suspended start is not needed by the library and not offered.
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    TvThread* p = new (std::nothrow) TvThread(lpStartAddress, lpParameter);
    if (p == nullptr) {
        TvSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD dwId = 0;
    if (!p->Start(dwStackSize, &dwId)) {
        delete p;
        return nullptr;
    }
    if (lpThreadId != nullptr) *lpThreadId = dwId;
    return p;
}

DWORD GetCurrentThreadId() {
    if (t_dwThreadId == 0) t_dwThreadId = static_cast<DWORD>(syscall(SYS_gettid));
    return t_dwThreadId;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) pause();
    }
    struct timespec ts;
    ts.tv_sec = dwMilliseconds / 1000;
    ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
