// SPDX-License-Identifier: MIT
// NetError: the Windows Sockets error of the last failed export call of each
// host thread, as IOCP_GetLastNetError tells it.
//
// A status says what failed (2: an open); the error says why (the port is in
// use, nothing listens there). Each export call runs in a NetErrorScope. The
// code that meets the cause records it where it happens (the first record
// of a call wins: what follows is cleanup), and when the call returns a
// status other than 0 the scope makes the recorded error, or the one that
// stands for that status, the thread's last error. A call that succeeds
// leaves it as it was, as Windows Sockets leaves its own.
//
// Scopes nest: a callback raised inside an export (a disconnect on the
// host's thread) may call other exports, whose records and results belong
// to them and not to the call around them.
#pragma once

// Windows Sockets numbers the library gives for failures that no system
// call reported (some are missing from the posix layer's header).
#ifndef WSAENAMETOOLONG
#define WSAENAMETOOLONG 10063
#endif

namespace NetError {

// The cause of the running export call's failure, when none was recorded
// for it yet. Outside an export call (on a worker, the idle-check thread)
// nothing is kept.
void Record(int nError);
// Records WSAGetLastError(), read at once (a cleanup after the failure may
// overwrite it).
void RecordSocketError();
// Records GetLastError(), for a system call that is not of Windows Sockets.
void RecordSystemError();

// The calling thread's last error (0 when no export call of it failed).
int Last();
// The error that stands for a status when no cause was recorded: 0 for 0,
// the status itself for a Windows Sockets number (a UDP send's), else the
// number that says what the status means (WSAENOTSOCK for 3, ...).
int ForStatus(int nStatus);

}  // namespace NetError

// One export call: what it records goes to the thread's last error if it
// fails (Finish); the records of the call it runs inside, if any, are kept.
class NetErrorScope {
  public:
    NetErrorScope();
    ~NetErrorScope();
    NetErrorScope(const NetErrorScope&) = delete;
    NetErrorScope& operator=(const NetErrorScope&) = delete;

    // The call's result: returns nStatus, and a status other than 0 makes
    // the recorded cause (else ForStatus) the thread's last error.
    int Finish(int nStatus);

  private:
    int m_nOuter;  // what the call around this one had recorded
};

// An export's body run in its own scope: its result, and on a failure the
// thread's last error.
template <typename Op>
int ReportNetError(Op op) {
    NetErrorScope scope;
    return scope.Finish(op());
}
