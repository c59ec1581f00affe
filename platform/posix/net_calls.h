// SPDX-License-Identifier: MIT
// The Windows Sockets calls that move data: WSARecv, WSARecvFrom, WSASend
// and WSASendTo share one path to the operations of each family; the
// blocking receive and send serve those called without an OVERLAPPED and
// recv/recvfrom/send/sendto.
#pragma once

#include "platform/posix/winapi.h"

// The blocking receive and send: they wait (honouring FIONBIO and the
// SO_RCVTIMEO/SO_SNDTIMEO time-outs) with the socket's lock released. The
// result is the byte count, or SOCKET_ERROR with the last error set.
int TvBlockingRecv(SOCKET s, WSABUF* pBufs, DWORD dwCount, int nFlags, sockaddr* pFrom,
                   int* pFromLen);
int TvBlockingSend(SOCKET s, const WSABUF* pBufs, DWORD dwCount, int nFlags, const sockaddr* pTo,
                   int nToLen);
