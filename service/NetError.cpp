// SPDX-License-Identifier: MIT
#include "service/NetError.h"

#include "include/talvorn.h"
#include "platform/platform.h"

namespace {

// Outside every export call: a record has no call to belong to.
const int kOutside = -1;

// Trivial, as the other thread-local marks of the library: nothing to run
// at a thread's end, cheap in the DLL as well.
thread_local int t_nLast = 0;
thread_local int t_nPending = kOutside;

}  // namespace

namespace NetError {

void Record(int nError) {
    // The first cause of a call is why it failed; later failures are of its
    // cleanup. A record of 0 (a system call that set no error) is no cause.
    if (t_nPending == 0) t_nPending = nError;
}

void RecordSocketError() { Record(WSAGetLastError()); }

void RecordSystemError() { Record(static_cast<int>(GetLastError())); }

int Last() { return t_nLast; }

int ForStatus(int nStatus) {
    switch (nStatus) {
        case TALVORN_OK:
            return 0;
        case TALVORN_NULL_HANDLE:
        case TALVORN_BAD_HANDLE:
            return WSAENOTSOCK;  // no handle of the running service, or not one in that state
        case TALVORN_OPEN_FAILED:
            return WSAEINVAL;  // every other cause of a failed open is recorded where it is met
        case TALVORN_NO_PORT:
        case TALVORN_NO_RECORD:
        case TALVORN_NO_THREAD:
        case TALVORN_SEND_FAILED:
            return WSAENOBUFS;  // the system had no memory, thread or buffer to give
        case TALVORN_SERVICE_EXISTS:
            return WSAEALREADY;
        case TALVORN_NO_SERVICE:
            return WSANOTINITIALISED;
        case TALVORN_BUFFER_TOO_SMALL:
            return WSAEFAULT;
        default:
            return nStatus;  // a Windows Sockets error returned as the status (UDP sends)
    }
}

}  // namespace NetError

NetErrorScope::NetErrorScope() : m_nOuter(t_nPending) { t_nPending = 0; }

NetErrorScope::~NetErrorScope() { t_nPending = m_nOuter; }

int NetErrorScope::Finish(int nStatus) {
    if (nStatus != TALVORN_OK) {
        t_nLast = t_nPending > 0 ? t_nPending : NetError::ForStatus(nStatus);
    }
    return nStatus;
}
