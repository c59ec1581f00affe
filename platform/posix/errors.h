// SPDX-License-Identifier: MIT
// The one translation of errno values into Windows error numbers. Above the
// posix layer only Windows numbers are seen; a value the table does not know
// is reported on stderr once and mapped to a generic failure, never passed
// through as if it were a Windows number.
#pragma once

#include "platform/posix/winapi.h"

// Winsock error (WSAE..., or ERROR_... where Windows Sockets reports one) for
// an errno from a socket call.
int TvWsaErrorFromErrno(int err);
// Kernel/file error (ERROR_...) for an errno from a file or kernel call.
DWORD TvWinErrorFromErrno(int err);

// Sets the calling thread's last error (GetLastError and WSAGetLastError
// read the same per-thread value, as on Windows).
void TvSetLastError(DWORD dwError);
