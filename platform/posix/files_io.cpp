// SPDX-License-Identifier: MIT
// Files opened with CreateFileA: synchronous reads and writes on a descriptor,
// with the dispositions, errors and read-only rules of Windows.
//
// Share modes are accepted and not enforced: Linux has no mandatory sharing,
// and the library opens its log files shared for reading and writing anyway.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/posix/errors.h"
#include "platform/posix/files_common.h"
#include "platform/posix/handle.h"

namespace {

class TvFile : public TvObject {
  public:
    TvFile(int fd, bool bRead, bool bWrite)
        : TvObject(TV_OBJ_FILE), m_fd(fd), m_bRead(bRead), m_bWrite(bWrite) {}
    ~TvFile() override {
        if (m_fd >= 0) ::close(m_fd);
    }

    const int m_fd;
    const bool m_bRead;
    const bool m_bWrite;
};

TvFile* FileFromHandle(HANDLE h) {
    TvFile* p = TvObjectAs<TvFile>(h, TV_OBJ_FILE);
    if (p == nullptr) TvSetLastError(ERROR_INVALID_HANDLE);
    return p;
}

int OpenNoTruncate(const char* pszPath, int nFlags, mode_t mode) {
    int fd;
    do {
        fd = ::open(pszPath, nFlags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (lpFileName == nullptr) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (lpFileName[0] == '\0') {
        TvSetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool bRead = (dwDesiredAccess & GENERIC_READ) != 0;
    // Appending alone: every write goes to the end of the file at once,
    // whatever the handle's position, also with other processes writing.
    const bool bAppendOnly =
        (dwDesiredAccess & GENERIC_WRITE) == 0 && (dwDesiredAccess & FILE_APPEND_DATA) != 0;
    const bool bWrite = (dwDesiredAccess & GENERIC_WRITE) != 0 || bAppendOnly;
    int nAccess = bWrite ? (bRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (bAppendOnly) nAccess |= O_APPEND;
    // A new file made read-only is still written through this handle, as on
    // Windows: only its later opens for writing are refused.
    const mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

    bool bExisted = false;
    bool bTruncate = false;
    int fd = -1;
    switch (dwCreationDisposition) {
        case CREATE_NEW:
            fd = OpenNoTruncate(lpFileName, nAccess | O_CREAT | O_EXCL, mode);
            if (fd < 0 && errno == EEXIST) {
                TvSetLastError(ERROR_FILE_EXISTS);
                return INVALID_HANDLE_VALUE;
            }
            break;
        case OPEN_EXISTING:
            fd = OpenNoTruncate(lpFileName, nAccess, 0);
            bExisted = true;
            break;
        case TRUNCATE_EXISTING:
            fd = OpenNoTruncate(lpFileName, nAccess, 0);
            bExisted = true;
            bTruncate = true;
            break;
        case OPEN_ALWAYS:
        case CREATE_ALWAYS:
            // Tell "opened" from "created" exactly (the caller learns it
            // through ERROR_ALREADY_EXISTS): open the existing file, else
            // create it exclusively, and retry if another process raced us.
            for (int nTry = 0; nTry < 16 && fd < 0; ++nTry) {
                fd = OpenNoTruncate(lpFileName, nAccess, 0);
                if (fd >= 0) {
                    bExisted = true;
                    break;
                }
                if (errno != ENOENT) break;
                fd = OpenNoTruncate(lpFileName, nAccess | O_CREAT | O_EXCL, mode);
                if (fd < 0 && errno != EEXIST) break;
            }
            bTruncate = dwCreationDisposition == CREATE_ALWAYS;
            break;
        default:
            TvSetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    if (fd < 0) {
        TvSetLastError(TvMissingPathError(lpFileName, errno));
        return INVALID_HANDLE_VALUE;
    }

    if (bExisted) {
        struct stat st;
        DWORD dwError = ERROR_SUCCESS;
        if (fstat(fd, &st) != 0) {
            dwError = TvWinErrorFromErrno(errno);
        } else if (S_ISDIR(st.st_mode)) {
            // Windows opens a directory only with backup semantics, which
            // nothing here asks for.
            dwError = ERROR_ACCESS_DENIED;
        } else if ((bWrite || bTruncate) && S_ISREG(st.st_mode) && TvIsReadOnlyMode(st.st_mode)) {
            // Refused also where the permission bits do not bind (root).
            dwError = ERROR_ACCESS_DENIED;
        } else if (bTruncate && (bWrite ? ftruncate(fd, 0) : truncate(lpFileName, 0)) != 0) {
            dwError = TvWinErrorFromErrno(errno);
        }
        if (dwError != ERROR_SUCCESS) {
            ::close(fd);
            TvSetLastError(dwError);
            return INVALID_HANDLE_VALUE;
        }
    }

    TvFile* p = new (std::nothrow) TvFile(fd, bRead, bWrite);
    if (p == nullptr) {
        ::close(fd);
        TvSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    const bool bReportExisting = bExisted && (dwCreationDisposition == OPEN_ALWAYS ||
                                              dwCreationDisposition == CREATE_ALWAYS);
    TvSetLastError(bReportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return p;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    TvFile* p = FileFromHandle(hFile);
    if (p == nullptr) return INVALID_FILE_SIZE;
    struct stat st;
    if (fstat(p->m_fd, &st) != 0) {
        TvSetLastError(TvWinErrorFromErrno(errno));
        return INVALID_FILE_SIZE;
    }
    const uint64_t q = static_cast<uint64_t>(st.st_size);
    if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(q >> 32);
    // A low part equal to INVALID_FILE_SIZE is told from a failure by the
    // cleared last error.
    if (static_cast<DWORD>(q) == INVALID_FILE_SIZE) TvSetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(q);
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
    TvFile* p = FileFromHandle(hFile);
    if (p == nullptr) return INVALID_SET_FILE_POINTER;
    // Without a high part the distance is a signed 32-bit value; with one,
    // the two halves form a signed 64-bit value.
    int64_t nDistance = lDistanceToMove;
    if (lpDistanceToMoveHigh != nullptr) {
        nDistance = static_cast<int64_t>(
            (static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
            static_cast<uint32_t>(lDistanceToMove));
    }
    int64_t nBase = 0;
    if (dwMoveMethod == FILE_CURRENT) {
        nBase = lseek(p->m_fd, 0, SEEK_CUR);
    } else if (dwMoveMethod == FILE_END) {
        struct stat st;
        nBase = fstat(p->m_fd, &st) == 0 ? st.st_size : -1;
    } else if (dwMoveMethod != FILE_BEGIN) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (nBase < 0) {
        TvSetLastError(TvWinErrorFromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    const int64_t nTarget = nBase + nDistance;
    if (nTarget < 0) {
        TvSetLastError(TV_ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    if (lseek(p->m_fd, nTarget, SEEK_SET) < 0) {
        TvSetLastError(TvWinErrorFromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh != nullptr) {
        *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(nTarget) >> 32);
    }
    if (static_cast<DWORD>(nTarget) == INVALID_SET_FILE_POINTER) TvSetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(nTarget);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    TvFile* p = FileFromHandle(hFile);
    if (p == nullptr) return FALSE;
    // Files are opened for synchronous use only.
    if (lpOverlapped != nullptr) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!p->m_bWrite) {
        TvSetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const char* pb = static_cast<const char*>(lpBuffer);
    DWORD dwDone = 0;
    while (dwDone < nNumberOfBytesToWrite) {
        const ssize_t n = ::write(p->m_fd, pb + dwDone, nNumberOfBytesToWrite - dwDone);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = dwDone;
            TvSetLastError(TvWinErrorFromErrno(errno));
            return FALSE;
        }
        dwDone += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = dwDone;
    return TRUE;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    TvFile* p = FileFromHandle(hFile);
    if (p == nullptr) return FALSE;
    if (lpOverlapped != nullptr) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!p->m_bRead) {
        TvSetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A synchronous read stops short only at the end of the file, where it
    // succeeds with what there was (0 bytes at the end itself).
    char* pb = static_cast<char*>(lpBuffer);
    DWORD dwDone = 0;
    while (dwDone < nNumberOfBytesToRead) {
        const ssize_t n = ::read(p->m_fd, pb + dwDone, nNumberOfBytesToRead - dwDone);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = dwDone;
            TvSetLastError(TvWinErrorFromErrno(errno));
            return FALSE;
        }
        if (n == 0) break;
        dwDone += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = dwDone;
    return TRUE;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime) {
    TvFile* p = FileFromHandle(hFile);
    if (p == nullptr) return FALSE;
    // Linux keeps no settable creation time; that one is accepted and left.
    // A time of 0 (or all ones) means "leave this one", as on Windows.
    struct timespec ts[2];
    const FILETIME* apft[2] = {lpLastAccessTime, lpLastWriteTime};
    for (int i = 0; i < 2; ++i) {
        const uint64_t q = apft[i] != nullptr ? TvFileTimeToU64(*apft[i]) : 0;
        if (q == 0 || q == ~0ull) {
            ts[i].tv_sec = 0;
            ts[i].tv_nsec = UTIME_OMIT;
        } else {
            ts[i] = TvTimespecFromFileTime(*apft[i]);
        }
    }
    if (futimens(p->m_fd, ts) != 0) {
        TvSetLastError(TvWinErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}
