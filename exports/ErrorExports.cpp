// SPDX-License-Identifier: MIT
// Why a call failed, for the host: the Windows Sockets error of its thread's
// last failed call, and short English texts for the status codes and for
// those errors. They need no service, call nothing that could fail, and
// leave the thread's last error alone, so a host reads the error and both
// texts in any order after the call that failed.
#include <cstdio>
#include <cstring>

#include "include/talvorn.h"
#include "platform/platform.h"
#include "service/NetError.h"

namespace {

struct Text {
    int nCode;
    const char* pszText;
};

const Text kStatusTexts[] = {
    {TALVORN_OK, "success"},
    {TALVORN_NULL_HANDLE,
     "the handle is null or not one the call takes, or the adopted socket could not be set up"},
    {TALVORN_OPEN_FAILED, "the open failed, or there is no started service"},
    {TALVORN_BAD_HANDLE,
     "a null or wrong handle or argument, or a handle not in the state the call needs"},
    {TALVORN_NO_PORT, "the completion port or a pool could not be made"},
    {TALVORN_NO_RECORD, "a pool could not give a record"},
    {TALVORN_NO_THREAD, "a worker or the idle-check thread could not be created"},
    {TALVORN_SERVICE_EXISTS, "a service exists already"},
    {TALVORN_NO_SERVICE, "there is no started service"},
    {TALVORN_SEND_FAILED,
     "a TCP send could not be posted or too much is unsent; the connection was closed"},
    {TALVORN_BUFFER_TOO_SMALL, "the text does not fit the buffer"},
};

// Windows Sockets errors (and the few other Windows errors a failed call
// can report), in the library's own words.
const Text kNetErrorTexts[] = {
    {0, "no error"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE: the handle is not valid"},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY: not enough memory"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER: an argument is not valid"},
    {WSA_OPERATION_ABORTED,
     "WSA_OPERATION_ABORTED: the operation was aborted (its socket was closed)"},
    {WSAEINTR, "WSAEINTR: the call was interrupted"},
    {WSAEBADF, "WSAEBADF: the handle is not valid"},
    {WSAEACCES, "WSAEACCES: permission denied"},
    {WSAEFAULT, "WSAEFAULT: a pointer or buffer argument is null or not valid"},
    {WSAEINVAL, "WSAEINVAL: an argument is not valid"},
    {WSAEMFILE, "WSAEMFILE: too many open sockets"},
    {WSAEWOULDBLOCK, "WSAEWOULDBLOCK: the operation would block"},
    {WSAEINPROGRESS, "WSAEINPROGRESS: not allowed while that operation is in progress"},
    {WSAEALREADY, "WSAEALREADY: already done or in progress"},
    {WSAENOTSOCK, "WSAENOTSOCK: not a socket, or not a handle of the running service"},
    {WSAEDESTADDRREQ, "WSAEDESTADDRREQ: a destination address is needed"},
    {WSAEMSGSIZE, "WSAEMSGSIZE: the message is too long"},
    {WSAEPROTOTYPE, "WSAEPROTOTYPE: the socket is of the wrong type"},
    {WSAENOPROTOOPT, "WSAENOPROTOOPT: the option is not known"},
    {WSAEPROTONOSUPPORT, "WSAEPROTONOSUPPORT: the protocol is not supported"},
    {WSAESOCKTNOSUPPORT, "WSAESOCKTNOSUPPORT: the socket type is not supported"},
    {WSAEOPNOTSUPP, "WSAEOPNOTSUPP: the operation is not supported"},
    {WSAEPFNOSUPPORT, "WSAEPFNOSUPPORT: the protocol family is not supported"},
    {WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT: the address family is not supported"},
    {WSAEADDRINUSE, "WSAEADDRINUSE: the address and port are in use"},
    {WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL: the address is not one of this machine's"},
    {WSAENETDOWN, "WSAENETDOWN: the network is down"},
    {WSAENETUNREACH, "WSAENETUNREACH: the network cannot be reached"},
    {WSAENETRESET, "WSAENETRESET: the network dropped the connection"},
    {WSAECONNABORTED, "WSAECONNABORTED: the connection was aborted on this side"},
    {WSAECONNRESET, "WSAECONNRESET: the peer reset the connection"},
    {WSAENOBUFS, "WSAENOBUFS: no buffer space or memory left"},
    {WSAEISCONN, "WSAEISCONN: the socket is connected already"},
    {WSAENOTCONN, "WSAENOTCONN: the socket is not connected"},
    {WSAESHUTDOWN, "WSAESHUTDOWN: the socket was shut down"},
    {WSAETIMEDOUT, "WSAETIMEDOUT: the connection timed out"},
    {WSAECONNREFUSED, "WSAECONNREFUSED: the peer refused the connection (nothing listens there)"},
    {WSAENAMETOOLONG, "WSAENAMETOOLONG: the name is too long"},
    {WSAEHOSTDOWN, "WSAEHOSTDOWN: the host is down"},
    {WSAEHOSTUNREACH, "WSAEHOSTUNREACH: the host cannot be reached"},
    {WSANOTINITIALISED, "WSANOTINITIALISED: not started (no started service)"},
};

template <size_t N>
const char* Find(const Text (&table)[N], int nCode) {
    for (const Text& t : table) {
        if (t.nCode == nCode) return t.pszText;
    }
    return nullptr;
}

// Statuses of 10000 and more are Windows Sockets errors that a UDP send
// returned as its status.
const int kFirstNetErrorStatus = 10000;

// Copies the text whole or not at all: a text cut short could read as
// another one. *pcbNeeded (if given) gets its size with the terminating
// null either way.
int PutText(const char* pszText, char* pszOut, TALVORN_DWORD cbOut, TALVORN_DWORD* pcbNeeded) {
    const size_t nNeeded = std::strlen(pszText) + 1;
    if (pcbNeeded != nullptr) *pcbNeeded = static_cast<TALVORN_DWORD>(nNeeded);
    if (pszOut == nullptr) return cbOut == 0 ? TALVORN_BUFFER_TOO_SMALL : TALVORN_BAD_HANDLE;
    if (cbOut < nNeeded) {
        if (cbOut > 0) pszOut[0] = '\0';
        return TALVORN_BUFFER_TOO_SMALL;
    }
    std::memcpy(pszOut, pszText, nNeeded);
    return TALVORN_OK;
}

int PutNetErrorText(int nError, char* pszOut, TALVORN_DWORD cbOut, TALVORN_DWORD* pcbNeeded) {
    const char* pszText = Find(kNetErrorTexts, nError);
    char szUnknown[48];
    if (pszText == nullptr) {
        std::snprintf(szUnknown, sizeof(szUnknown), "Windows error %d", nError);
        pszText = szUnknown;
    }
    return PutText(pszText, pszOut, cbOut, pcbNeeded);
}

}  // namespace

extern "C" {

int TALVORN_CALL IOCP_GetLastNetError(void) { return NetError::Last(); }

int TALVORN_CALL IOCP_GetStatusText(int nStatus, char* pszText, TALVORN_DWORD cbText,
                                    TALVORN_DWORD* pcbNeeded) {
    if (nStatus >= kFirstNetErrorStatus) {
        return PutNetErrorText(nStatus, pszText, cbText, pcbNeeded);
    }
    const char* pszKnown = Find(kStatusTexts, nStatus);
    char szUnknown[32];
    if (pszKnown == nullptr) {
        std::snprintf(szUnknown, sizeof(szUnknown), "unknown status %d", nStatus);
        pszKnown = szUnknown;
    }
    return PutText(pszKnown, pszText, cbText, pcbNeeded);
}

int TALVORN_CALL IOCP_GetNetErrorText(int nError, char* pszText, TALVORN_DWORD cbText,
                                      TALVORN_DWORD* pcbNeeded) {
    return PutNetErrorText(nError, pszText, cbText, pcbNeeded);
}

}  // extern "C"
