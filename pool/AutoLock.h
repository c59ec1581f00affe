// SPDX-License-Identifier: MIT
// AutoLock: holds a critical section for a scope, so that it is left on every
// way out, an exception included. Owned by one thread, never shared.
#pragma once

#include "platform/platform.h"

class AutoLock {
  public:
    explicit AutoLock(CRITICAL_SECTION* pcs) : m_pcs(pcs) {
        if (m_pcs != nullptr) EnterCriticalSection(m_pcs);
    }
    ~AutoLock() { Unlock(); }
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

    // Leaves the critical section once; later calls do nothing.
    void Unlock() {
        if (m_pcs != nullptr) {
            LeaveCriticalSection(m_pcs);
            m_pcs = nullptr;
        }
    }

  private:
    CRITICAL_SECTION* m_pcs;
};
