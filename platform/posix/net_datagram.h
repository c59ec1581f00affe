// SPDX-License-Identifier: MIT
// Overlapped receives and sends of datagram sockets: how each starts.
#pragma once

#include "platform/posix/socket_slot.h"
#include "platform/posix/winapi.h"

// Each starts an operation set up in its OVERLAPPED on a locked datagram
// slot associated with a port: tried at once, then finished through the
// port, queued or failed. The slot is unlocked; the result is what the call
// returns. lpFrom/lpFromlen: where a receive puts the source (checked by
// the caller); a send's destination is in the record already (TvCopyTo).
int TvStartDatagramRecv(TvSockSlot* pSlot, int fd, TvOp* pOp, sockaddr* lpFrom, int* lpFromlen,
                        LPDWORD lpBytes);
int TvStartDatagramSend(TvSockSlot* pSlot, int fd, TvOp* pOp, LPDWORD lpBytes);
