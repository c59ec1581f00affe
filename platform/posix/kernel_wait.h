// SPDX-License-Identifier: MIT
// Time-outs of the kernel objects: a Windows wait in milliseconds (INFINITE
// for none) as an absolute deadline on the monotonic clock.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "platform/posix/winapi.h"

// A condition variable whose timed waits run on CLOCK_MONOTONIC.
inline void TvInitMonotonicCond(pthread_cond_t* pCond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(pCond, &attr);
    pthread_condattr_destroy(&attr);
}

// A mutex that spins for a while before it sleeps: the layer's and the
// library's locks are held for a few hundred instructions at most, far less
// than a sleep and a wake-up cost.
inline void TvInitSpinMutex(pthread_mutex_t* pMutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(pMutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

class TvDeadline {
  public:
    explicit TvDeadline(DWORD dwMilliseconds) : m_bInfinite(dwMilliseconds == INFINITE) {
        if (m_bInfinite) return;
        clock_gettime(CLOCK_MONOTONIC, &m_ts);
        m_ts.tv_sec += dwMilliseconds / 1000;
        m_ts.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000L;
        if (m_ts.tv_nsec >= 1000000000L) {
            m_ts.tv_sec += 1;
            m_ts.tv_nsec -= 1000000000L;
        }
    }

    // One wait on the condition; false once the deadline has passed. The
    // caller tests its predicate again either way (wake-ups may be spurious).
    bool WaitOn(pthread_cond_t* pCond, pthread_mutex_t* pMutex) const {
        if (m_bInfinite) {
            pthread_cond_wait(pCond, pMutex);
            return true;
        }
        return pthread_cond_timedwait(pCond, pMutex, &m_ts) != ETIMEDOUT;
    }

  private:
    bool m_bInfinite;
    struct timespec m_ts = {};
};
