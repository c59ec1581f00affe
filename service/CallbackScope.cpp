// SPDX-License-Identifier: MIT
#include "service/CallbackScope.h"

namespace {

// Trivial: no destructor at thread exit, cheap in the DLL as well.
thread_local int t_nCallbackDepth = 0;

}  // namespace

CallbackScope::CallbackScope() { ++t_nCallbackDepth; }
CallbackScope::~CallbackScope() { --t_nCallbackDepth; }

bool InHostCallback() { return t_nCallbackDepth > 0; }
