// SPDX-License-Identifier: MIT
// CompletionDispatch: routes each completion a worker takes from the port to
// the part that posted its operation, by a table of the socket's type and
// the buffer's operation code. Every operation carries one NetIoBuf, whose
// first member is its OVERLAPPED, and every socket is associated with the
// port with its SockCtxt as the key. The handler of the part takes the
// operation's hold off the context itself, on success and on failure alike,
// so that a context closed meanwhile goes back as soon as nothing holds it.
#pragma once

#include "platform/platform.h"
#include "service/Completion.h"

class CompletionDispatch {
  public:
    CompletionDispatch();
    virtual ~CompletionDispatch();
    CompletionDispatch(const CompletionDispatch&) = delete;
    CompletionDispatch& operator=(const CompletionDispatch&) = delete;

    // The completions of operations nOperator on sockets of bySockType go
    // to pfn(pOwner, ...). Set before the first operation is posted.
    void Route(BYTE bySockType, int nOperator, void* pOwner, CompletionFn pfn);

    // One completion with an OVERLAPPED (a worker's, or the stop's drain
    // for no one). dwError is the error read right after the dequeue.
    void Complete(BOOL bOk, DWORD dwError, DWORD dwIoSize, ULONG_PTR ulKey,
                  OVERLAPPED* pOverlapped);

  private:
    struct Entry {
        void* pOwner;
        CompletionFn pfn;
    };
    static const int kTypes = 3;      // SOCKTYPE_TCP 1, SOCKTYPE_UDP 2
    static const int kOperators = 4;  // RECV_POSTED to CONNECT_POSTED
    Entry m_routes[kTypes][kOperators];
};
