// SPDX-License-Identifier: MIT
// Helpers shared by the file services of the posix layer.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <string>

#include "platform/posix/winapi.h"

// Error numbers of the file services that the rest of the layer does not use.
#define TV_ERROR_INVALID_NAME 123
#define TV_ERROR_NEGATIVE_SEEK 131
#define TV_ERROR_DIRECTORY 267

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kTvFileTimeUnixEpoch = 116444736000000000ull;

inline uint64_t TvFileTimeToU64(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME TvU64ToFileTime(uint64_t q) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(q);
    ft.dwHighDateTime = static_cast<DWORD>(q >> 32);
    return ft;
}
inline FILETIME TvFileTimeFromTimespec(const struct timespec& ts) {
    const int64_t q = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 +
                      static_cast<int64_t>(kTvFileTimeUnixEpoch);
    return TvU64ToFileTime(q < 0 ? 0 : static_cast<uint64_t>(q));
}
inline struct timespec TvTimespecFromFileTime(const FILETIME& ft) {
    const int64_t q = static_cast<int64_t>(TvFileTimeToU64(ft) - kTvFileTimeUnixEpoch);
    int64_t sec = q / 10000000;
    int64_t rem = q % 10000000;
    if (rem < 0) {
        rem += 10000000;
        sec -= 1;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

// A Windows file has no write permission of its own; the read-only attribute
// stands for "nobody may write", which here is the absence of every write bit.
inline bool TvIsReadOnlyMode(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// The attributes Windows reports for a file of this status.
// Regular files carry the archive attribute that Windows gives every new
// file. A directory's write bits decide who may create files in it, not
// whether it may be changed, so a directory is never reported read-only.
inline DWORD TvAttributesFromStat(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    DWORD dw = FILE_ATTRIBUTE_ARCHIVE;
    if (TvIsReadOnlyMode(st.st_mode)) dw |= FILE_ATTRIBUTE_READONLY;
    return dw;
}

// The Windows error for a path that errno says does not lead anywhere:
// ERROR_FILE_NOT_FOUND when only the last component is missing,
// ERROR_PATH_NOT_FOUND when a directory on the way is.
DWORD TvMissingPathError(const char* pszPath, int err);

// The path without separators at its end (a lone "/" stays).
std::string TvStripTrailingSeparators(const char* pszPath);
