// SPDX-License-Identifier: MIT
// Overlapped receives and sends of stream sockets: how each starts.
#pragma once

#include "platform/posix/socket_slot.h"
#include "platform/posix/winapi.h"

// Each starts an operation set up in its OVERLAPPED on a locked stream slot
// associated with a port: tried at once, then finished through the port,
// queued or failed. The slot is unlocked; the result is what the call
// returns.
int TvStartStreamRecv(TvSockSlot* pSlot, int fd, TvOp* pOp, LPDWORD lpBytes);
int TvStartStreamSend(TvSockSlot* pSlot, int fd, TvOp* pOp, LPDWORD lpBytes);
