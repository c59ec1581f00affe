// SPDX-License-Identifier: MIT
// CallbackScope: marks the running thread as inside a host callback for a
// scope, so that what a callback must not do (a stop, which would wait for
// the very thread it runs on; a start, which would wait for a stop waiting
// for it) is answered at once instead.
#pragma once

class CallbackScope {
  public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};

// True while the calling thread runs a host callback.
bool InHostCallback();
