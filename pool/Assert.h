// SPDX-License-Identifier: MIT
// TV_ASSERT: an invariant the code relies on, checked in the test, debug and
// sanitizer builds (TALVORN_ASSERTS), where a broken one logs the place and
// ends the process; it costs nothing in the release build. For what a host or
// a peer can cause, the code answers with a status instead.
#pragma once

#if defined(TALVORN_ASSERTS)
void TvAssertFailed(const char* pszCondition, const char* pszFile, int nLine);
#define TV_ASSERT(cond) ((cond) ? static_cast<void>(0) : TvAssertFailed(#cond, __FILE__, __LINE__))
#else
#define TV_ASSERT(cond) static_cast<void>(0)
#endif
