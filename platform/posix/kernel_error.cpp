// SPDX-License-Identifier: MIT
// The per-thread last error. Windows keeps one value per thread that both
// GetLastError and WSAGetLastError read, so a socket call's failure is also
// visible through GetLastError and the other way round.
#include "platform/posix/errors.h"

namespace {
thread_local DWORD t_dwLastError = 0;
}

void TvSetLastError(DWORD dwError) { t_dwLastError = dwError; }

DWORD GetLastError() { return t_dwLastError; }

void SetLastError(DWORD dwErrCode) { t_dwLastError = dwErrCode; }

int WSAGetLastError() { return static_cast<int>(t_dwLastError); }

void WSASetLastError(int iError) { t_dwLastError = static_cast<DWORD>(iError); }
