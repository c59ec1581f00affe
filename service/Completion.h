// SPDX-License-Identifier: MIT
// Completion: one finished operation as a worker took it from the port and
// the dispatch hands it to the part that posted it. Read from the buffer
// before any handler runs: a handler gives the buffer back to the pool,
// after which another thread may already be using it.
#pragma once

#include "platform/platform.h"
#include "pool/NetIoBuf.h"
#include "pool/SockCtxt.h"

struct Completion {
    BOOL bOk;             // the operation succeeded
    DWORD dwError;        // its error when it failed (WSAGetLastError after the dequeue)
    DWORD dwIoSize;       // bytes transferred
    SockCtxt* pSockCtxt;  // the completion key
    NetIoBuf* pNetIoBuf;  // the OVERLAPPED's record
    int nOperator;        // pNetIoBuf->nOperator
    LONG lSerial;         // the use it was posted for (pNetIoBuf->lCtxtSerial)
    int nSocket;          // the context's socket when it was taken, for log lines
    // It failed on a socket the library had closed already (because of that
    // close): its failure is not logged, the close was (see the dispatch).
    bool bQuiet;
};

// A part's handler of the completions of one kind of operation; pOwner is
// the part.
typedef void (*CompletionFn)(void* pOwner, const Completion& c);
