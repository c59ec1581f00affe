// SPDX-License-Identifier: MIT
// The connection family of overlapped operations: AcceptEx and ConnectEx.
#pragma once

#include "platform/posix/winapi.h"

// AcceptEx, as WSAIoctl hands it out.
BOOL TvAcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, PVOID lpOutputBuffer,
                DWORD dwReceiveDataLength, DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                LPDWORD lpdwBytesReceived, LPOVERLAPPED lpOverlapped);

// ConnectEx, as WSAIoctl hands it out. The socket must be bound and
// associated with a port; sending data with the connect is not served (the
// library connects with none).
BOOL TvConnectEx(SOCKET s, const sockaddr* name, int namelen, PVOID lpSendBuffer,
                 DWORD dwSendDataLength, LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped);
