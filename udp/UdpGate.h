// SPDX-License-Identifier: MIT
// The posting gate of a UDP endpoint (SockCtxt::lUdpGate): posts enter and
// leave it without a lock; the open opens it and the close shuts it and waits
// until the posts inside have left.
#pragma once

#include "platform/platform.h"
#include "pool/SockCtxt.h"

// Enters the gate of an open endpoint; false (and nothing held) for anything
// else: a closed endpoint, a connection, a listener, a record in the pool.
inline bool EnterUdpGate(SockCtxt* pSockCtxt) {
    if ((InterlockedIncrement(&pSockCtxt->lUdpGate) & UDP_GATE_OPEN) != 0) return true;
    InterlockedDecrement(&pSockCtxt->lUdpGate);
    return false;
}

inline void LeaveUdpGate(SockCtxt* pSockCtxt) { InterlockedDecrement(&pSockCtxt->lUdpGate); }

// Leaves the gate when it goes out of scope.
class UdpGateHold {
  public:
    explicit UdpGateHold(SockCtxt* pSockCtxt) : m_pSockCtxt(pSockCtxt) {}
    ~UdpGateHold() { LeaveUdpGate(m_pSockCtxt); }
    UdpGateHold(const UdpGateHold&) = delete;
    UdpGateHold& operator=(const UdpGateHold&) = delete;

  private:
    SockCtxt* m_pSockCtxt;
};

// With csLock held, at a successful open: posts may enter from now on.
inline void OpenUdpGate(SockCtxt* pSockCtxt) {
    InterlockedExchange(&pSockCtxt->lUdpGate, UDP_GATE_OPEN);
}

// With csLock held, at the close: no post enters from now on, and the ones
// inside have left when it returns (each is a system call or two).
inline void ShutUdpGate(SockCtxt* pSockCtxt) {
    LONG lOld = InterlockedCompareExchange(&pSockCtxt->lUdpGate, 0, 0);  // read, atomically
    for (;;) {
        const LONG lSeen =
            InterlockedCompareExchange(&pSockCtxt->lUdpGate, lOld & ~UDP_GATE_OPEN, lOld);
        if (lSeen == lOld) break;
        lOld = lSeen;
    }
    while ((InterlockedCompareExchange(&pSockCtxt->lUdpGate, 0, 0) & ~UDP_GATE_OPEN) != 0) {
        Sleep(0);
    }
}
