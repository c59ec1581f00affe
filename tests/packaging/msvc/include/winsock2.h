// SPDX-License-Identifier: MIT
/*
 * Stand-in for the Windows Sockets header where no Windows SDK is installed:
 * only what talvorn.h takes from it, with the sizes of 32-bit Windows, so
 * that msvc_host.c can be compiled the way Microsoft's compiler sees the
 * header. Not for any other use.
 */
#ifndef TALVORN_MSVC_CHECK_WINSOCK2_H
#define TALVORN_MSVC_CHECK_WINSOCK2_H

typedef unsigned long DWORD;
typedef unsigned int SOCKET;
typedef struct _WSABUF {
    unsigned long len;
    char* buf;
} WSABUF;
struct sockaddr_in; /* the host only passes pointers to it */

#endif
