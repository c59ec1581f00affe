// SPDX-License-Identifier: MIT
// The only platform include of the core. On Windows it brings in the system
// headers; elsewhere our own layer that supplies the same subset of the
// Windows API under the same names.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <shlwapi.h>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

// Directory separator of the platform's paths.
#define TV_PATH_SEP '\\'
#define TV_PATH_SEP_STR "\\"

#else
#include "platform/posix/winapi.h"
#endif

// printf conversion for a context's address: "%08X" on 32-bit Windows, the
// whole pointer in hex on 64-bit builds. Pass the address as (uintptr_t).
#define TV_PTR "%08" PRIXPTR
