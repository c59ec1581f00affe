// SPDX-License-Identifier: MIT
// How the exports reach the one service while another thread may stop it.
//
// An export holds a ServiceGuard for its whole run. The guard counts the
// calling thread as a reader of g_pNetService in the thread's own stripe of
// reader counts (one cache line per stripe, a thread keeps its stripe), and
// only then reads the pointer. A stop first clears the pointer and then
// waits until the stripes are back at 0 before it tears the service down, so
// a call either runs to its end on the service it found, or finds none. No
// counter is shared by all sending threads: each thread writes its stripe.
//
// There are two sets of stripes, one for each parity of an epoch that every
// stop advances right after it has cleared the pointer; a guard counts in
// the set of the epoch it read, and reads the epoch again after the pointer
// (a stop in between: it counts again, in the new set). The stop then waits
// for the set of the epoch it ended only. A call that starts after that
// counts in the other set and finds no service, so it holds nothing up: a
// stop ends however many threads keep calling the exports, where a single
// set might never be seen at 0 all at once.
#pragma once

#include "service/GuardPicture.h"

class NetService;

// The one service of the process, or null: read by the exports through a
// ServiceGuard only.
extern NetService* g_pNetService;

class ServiceGuard {
  public:
    ServiceGuard();
    ~ServiceGuard();
    ServiceGuard(const ServiceGuard&) = delete;
    ServiceGuard& operator=(const ServiceGuard&) = delete;

    // The service object, started or not (the setters and a second start;
    // the other exports want it started, see NetService::StartedOf).
    NetService* Service() const { return m_pService; }

  private:
    volatile LONG* m_plStripe;
    NetService* m_pService;
};

// Start and stop of the one service, serialised among themselves. Publish
// makes a service visible to the exports; Retire hides it and returns only
// once no export uses it any more, handing it to the caller to destroy.
void LockServiceLifecycle();
void UnlockServiceLifecycle();
// The lock if no other thread holds it (the process's end, which must not wait).
bool TryLockServiceLifecycle();
void PublishService(NetService* pService);
NetService* RetireService();
