// SPDX-License-Identifier: MIT
// A host callback may end the thread it runs on: a C host that calls
// pthread_exit there, or an interpreter that ends every foreign thread
// calling into it once it shuts down (CPython does, with pthread_exit). With
// glibc such an end unwinds the thread's stack as an exception would
// (abi::__forced_unwind), through the library's frames that raised the
// callback. The library lets it through, since a handler that swallows it
// aborts the process, and every frame it passes gives back what it holds: the
// callback gate of its connection, its holds on the context, its buffer, the
// worker's mark and per-thread caches. Nothing on that path calls the host
// again: a connection whose callback ended the thread is closed, and its
// disconnect callback is raised on another worker.
//
// On Windows a thread ended inside a callback (ExitThread) does not unwind,
// and none of this runs: see the README's section on threads.
#pragma once

#include <cxxabi.h>

// Runs its action when the scope ends, unless Dismiss was called first. A
// frame that holds something across a callback keeps a ScopeExit for it and
// dismisses it once the callback has returned; left by an unwind instead, it
// gives the thing back. Where the action is also what the frame does last on
// its ordinary path, the ScopeExit stands for that last step and is never
// dismissed.
template <typename Fn>
class ScopeExit {
  public:
    explicit ScopeExit(Fn fn) : m_fn(fn), m_bArmed(true) {}
    ~ScopeExit() {
        if (m_bArmed) m_fn();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    void Dismiss() { m_bArmed = false; }

  private:
    Fn m_fn;
    bool m_bArmed;
};

// The forced unwind of a thread's end, where the library catches everything
// else a callback lets escape: caught only to be rethrown.
typedef abi::__forced_unwind ThreadEndUnwind;
