// SPDX-License-Identifier: MIT
// Data transfer of the posix layer shared between its files: the operations
// themselves live in net_ops.cpp, the socket calls around them in
// net_socket.cpp.
#pragma once

#include "platform/posix/socket_slot.h"
#include "platform/posix/winapi.h"

// The largest payload of one IPv4 UDP datagram.
const size_t kTvMaxDatagram = 65507;

// AcceptEx, as WSAIoctl hands it out.
BOOL TvAcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, PVOID lpOutputBuffer,
                DWORD dwReceiveDataLength, DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                LPDWORD lpdwBytesReceived, LPOVERLAPPED lpOverlapped);

// ConnectEx, as WSAIoctl hands it out. The socket must be bound and
// associated with a port; sending data with the connect is not served (the
// library connects with none).
BOOL TvConnectEx(SOCKET s, const sockaddr* name, int namelen, PVOID lpSendBuffer,
                 DWORD dwSendDataLength, LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped);

// The blocking receive and send behind recv/recvfrom/send/sendto and the
// WSA calls without an OVERLAPPED: they wait (honouring FIONBIO and the
// SO_RCVTIMEO/SO_SNDTIMEO time-outs) with the socket's lock released. The
// result is the byte count, or SOCKET_ERROR with the last error set.
int TvBlockingRecv(SOCKET s, WSABUF* pBufs, DWORD dwCount, int nFlags, sockaddr* pFrom,
                   int* pFromLen);
int TvBlockingSend(SOCKET s, const WSABUF* pBufs, DWORD dwCount, int nFlags, const sockaddr* pTo,
                   int nToLen);

// Completes, on a locked slot, whatever of its queued operations the kernel
// can serve right now. closesocket calls it before it aborts the rest: data
// that arrived before the close would have completed a receive on Windows,
// where the kernel does the transfer even while no thread waits on the port.
void TvSlotFlush(TvSockSlot* pSlot, int fd, TvOpList* pDone);

// Writes, on a locked stream slot, the overlapped sends it holds or queues
// as far as the kernel takes them (before a blocking send or a shutdown,
// which must come after them).
void TvFlushWrites(TvSockSlot* pSlot, int fd);

// SIO_UDP_CONNRESET on a locked datagram slot: with reporting off, whatever
// the error queue holds is drained and forgotten.
void TvSetUdpReport(TvSockSlot* pSlot, int fd, bool bReport);
