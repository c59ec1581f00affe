// SPDX-License-Identifier: MIT
// errno → Windows error numbers. Every failure the posix layer reports passes
// through one of these two tables, so the core only ever sees the numbers a
// Windows kernel or Windows Sockets would give it.
#include "platform/posix/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

// The catch-all numbers for a failure the tables do not know.
#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31
#endif
#ifndef WSASYSCALLFAILURE
#define WSASYSCALLFAILURE 10107
#endif
#ifndef WSAENAMETOOLONG
#define WSAENAMETOOLONG 10063
#endif

namespace {

// An errno the tables do not know is a gap in the layer, not something to
// hide: say so once per value, then report the generic failure.
// Each table keeps its own record, since each has its own gap to close.
void ReportUnknown(const char* pszTable, int err) {
    static std::mutex s_lock;
    static std::set<std::pair<const char*, int>> s_reported;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        if (!s_reported.insert(std::make_pair(pszTable, err)).second) return;
    }
    char szText[128];
    const char* pszText = strerror_r(err, szText, sizeof(szText));
    fprintf(stderr, "posix layer: errno %d (%s) has no %s error number; reported as a failure\n",
            err, pszText, pszTable);
}

}  // namespace

int TvWsaErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return WSAEINTR;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EAGAIN:
            return WSAEWOULDBLOCK;
        case EINPROGRESS:
            return WSAEINPROGRESS;
        case EALREADY:
            return WSAEALREADY;
        case EBADF:
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT:
            return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP;
        case EPFNOSUPPORT:
            return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ENETRESET:
            return WSAENETRESET;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
            return WSAECONNRESET;
        // Linux reports a send on a connection the peer has reset as EPIPE;
        // Windows reports the reset. A send after our own shutdown(SD_SEND)
        // is told apart by the socket code, which knows it shut down.
        case EPIPE:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        case ENAMETOOLONG:
            return WSAENAMETOOLONG;
        default:
            ReportUnknown("Windows Sockets", err);
            return WSASYSCALLFAILURE;
    }
}

DWORD TvWinErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        // Whether a missing name is the file or a directory on its way is
        // decided by the caller, which knows the path; the table says "file".
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EBUSY:
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case EINVAL:
        case ESPIPE:
            return ERROR_INVALID_PARAMETER;
        case EFAULT:
            return ERROR_INVALID_PARAMETER;
        case ETIMEDOUT:
            return ERROR_SEM_TIMEOUT;
        case EIO:
            return ERROR_GEN_FAILURE;
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case ENXIO:
        case ENODEV:
            return ERROR_FILE_NOT_FOUND;
        default:
            ReportUnknown("Windows", err);
            return ERROR_GEN_FAILURE;
    }
}
