// SPDX-License-Identifier: MIT
#include "pool/Assert.h"

#if defined(TALVORN_ASSERTS)
#include <cstdio>
#include <cstdlib>

#include "log/LogFile.h"

void TvAssertFailed(const char* pszCondition, const char* pszFile, int nLine) {
    TvLog("Assertion Failed(%s) at %s:%d", pszCondition, pszFile, nLine);
    std::fprintf(stderr, "TALVORN: assertion failed: %s at %s:%d\n", pszCondition, pszFile, nLine);
    std::abort();
}
#endif
