// SPDX-License-Identifier: MIT
// The posting gate of a UDP endpoint (SockCtxt::lUdpGate): posts enter and
// leave it without a lock; the open opens it and the close shuts it and waits
// until the posts inside have left.
//
// The word is the open bit plus the posts inside, and only ever changes by
// one entrant's own increment and decrement or by setting and clearing the
// bit. A stale handle's post may knock at the gate of a record at any time,
// also while it is being opened or reset: were the word ever overwritten, the
// decrement of such a refused entrant would leave a count that never drains
// (a close spinning for good) or a bit that opens a pooled record's gate.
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
    __atomic_fetch_or(&pSockCtxt->lUdpGate, UDP_GATE_OPEN, __ATOMIC_SEQ_CST);
}

// With csLock held, at the close: no post enters from now on, and the ones
// inside have left when it returns (each is a system call or two).
inline void ShutUdpGate(SockCtxt* pSockCtxt) {
    __atomic_fetch_and(&pSockCtxt->lUdpGate, ~UDP_GATE_OPEN, __ATOMIC_SEQ_CST);
    while ((__atomic_load_n(&pSockCtxt->lUdpGate, __ATOMIC_SEQ_CST) & ~UDP_GATE_OPEN) != 0) {
        Sleep(0);
    }
}
