// SPDX-License-Identifier: MIT
/* Stand-in for windows.h: talvorn.h includes it, and takes nothing from it
 * that winsock2.h here does not give (see winsock2.h beside this file). */
#ifndef TALVORN_MSVC_CHECK_WINDOWS_H
#define TALVORN_MSVC_CHECK_WINDOWS_H
#include <winsock2.h>
#endif
