// SPDX-License-Identifier: MIT
// Directories, names and attributes: deletion, creation and removal of
// directories, attributes, PathFileExistsA, and the directory enumeration of
// FindFirstFileA/FindNextFileA with Windows wildcards.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/posix/errors.h"
#include "platform/posix/files_common.h"
#include "platform/posix/handle.h"

// ---------------------------------------------------------------- names and attributes

BOOL DeleteFileA(LPCSTR lpFileName) {
    if (lpFileName == nullptr) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (lstat(lpFileName, &st) != 0) {
        TvSetLastError(TvMissingPathError(lpFileName, errno));
        return FALSE;
    }
    // Windows deletes neither directories nor read-only files through this
    // call; the read-only rule holds whoever asks, root included.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && TvIsReadOnlyMode(st.st_mode))) {
        TvSetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (unlink(lpFileName) != 0) {
        TvSetLastError(TvMissingPathError(lpFileName, errno));
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    if (lpPathName == nullptr) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpPathName[0] == '\0') {
        TvSetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    const std::string path = TvStripTrailingSeparators(lpPathName);
    if (mkdir(path.c_str(), 0777) != 0) {
        const int err = errno;
        // A missing directory on the way is ERROR_PATH_NOT_FOUND here even
        // when only the parent is missing: the new name itself never exists.
        if (err == ENOENT || err == ENOTDIR) {
            TvSetLastError(ERROR_PATH_NOT_FOUND);
        } else {
            TvSetLastError(TvWinErrorFromErrno(err));
        }
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR lpPathName) {
    if (lpPathName == nullptr) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string path = TvStripTrailingSeparators(lpPathName);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        TvSetLastError(TvMissingPathError(path.c_str(), errno));
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        TvSetLastError(TV_ERROR_DIRECTORY);
        return FALSE;
    }
    if (rmdir(path.c_str()) != 0) {
        const int err = errno;
        TvSetLastError(err == EEXIST ? ERROR_DIR_NOT_EMPTY : TvMissingPathError(path.c_str(), err));
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR lpFileName) {
    if (lpFileName == nullptr) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (stat(lpFileName, &st) != 0) {
        TvSetLastError(TvMissingPathError(lpFileName, errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return TvAttributesFromStat(st);
}

BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes) {
    if (lpFileName == nullptr) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (stat(lpFileName, &st) != 0) {
        TvSetLastError(TvMissingPathError(lpFileName, errno));
        return FALSE;
    }
    // Only the read-only attribute of files has a counterpart here. Clearing
    // it gives the owner the right to write again.
    if (S_ISDIR(st.st_mode)) return TRUE;
    mode_t mode = st.st_mode & 07777;
    if (dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else if (TvIsReadOnlyMode(mode)) {
        mode |= S_IWUSR;
    }
    if (mode != (st.st_mode & 07777) && chmod(lpFileName, mode) != 0) {
        TvSetLastError(TvWinErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL PathFileExistsA(LPCSTR pszPath) {
    if (pszPath == nullptr || pszPath[0] == '\0') return FALSE;
    struct stat st;
    if (stat(pszPath, &st) != 0) {
        TvSetLastError(TvMissingPathError(pszPath, errno));
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------- enumeration

namespace {

char FoldCase(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Windows wildcards on names, case-insensitive as the Windows file systems
// are: '*' matches any run of characters, '?' any one, and a pattern that
// ends in ".*" or "." also matches names without that dot ("*.*" matches
// every name, "*." every name without an extension).
bool MatchName(const char* pat, const char* name) {
    while (*pat != '\0') {
        if (pat[0] == '.' && ((pat[1] == '*' && pat[2] == '\0') || pat[1] == '\0') &&
            *name == '\0') {
            return true;
        }
        if (*pat == '*') {
            while (*pat == '*') ++pat;
            if (*pat == '\0') return true;
            for (const char* p = name;; ++p) {
                if (MatchName(pat, p)) return true;
                if (*p == '\0') return false;
            }
        }
        if (*name == '\0') return false;
        if (*pat != '?' && FoldCase(*pat) != FoldCase(*name)) return false;
        ++pat;
        ++name;
    }
    return *name == '\0';
}

class TvFind : public TvObject {
  public:
    TvFind(DIR* pDir, std::string pattern)
        : TvObject(TV_OBJ_FIND), m_pDir(pDir), m_pattern(std::move(pattern)) {}
    ~TvFind() override { closedir(m_pDir); }

    // The next entry that matches, or false at the end of the directory.
    bool Next(LPWIN32_FIND_DATAA pData) {
        for (;;) {
            errno = 0;
            struct dirent* pEnt = readdir(m_pDir);
            if (pEnt == nullptr) return false;
            const char* pszName = pEnt->d_name;
            if (std::strlen(pszName) >= MAX_PATH || !MatchName(m_pattern.c_str(), pszName)) {
                continue;
            }
            struct stat st;
            // Follow links as a Windows program would see their targets; an
            // entry that vanished since readdir, or a dangling link, is passed.
            if (fstatat(dirfd(m_pDir), pszName, &st, 0) != 0 &&
                fstatat(dirfd(m_pDir), pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            std::memset(pData, 0, sizeof(*pData));
            pData->dwFileAttributes = TvAttributesFromStat(st);
            pData->ftLastWriteTime = TvFileTimeFromTimespec(st.st_mtim);
            pData->ftLastAccessTime = TvFileTimeFromTimespec(st.st_atim);
            // No creation time is kept; the status change is the nearest.
            pData->ftCreationTime = TvFileTimeFromTimespec(
                st.st_ctim.tv_sec < st.st_mtim.tv_sec ? st.st_ctim : st.st_mtim);
            if (!S_ISDIR(st.st_mode)) {
                const uint64_t q = static_cast<uint64_t>(st.st_size);
                pData->nFileSizeHigh = static_cast<DWORD>(q >> 32);
                pData->nFileSizeLow = static_cast<DWORD>(q);
            }
            std::memcpy(pData->cFileName, pszName, std::strlen(pszName) + 1);
            return true;
        }
    }

  private:
    DIR* m_pDir;
    std::string m_pattern;
};

}  // namespace

HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    if (lpFileName == nullptr || lpFindFileData == nullptr) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string full(lpFileName);
    const size_t pos = full.find_last_of('/');
    const std::string dir = pos == std::string::npos ? std::string(".") : full.substr(0, pos + 1);
    const std::string pattern = pos == std::string::npos ? full : full.substr(pos + 1);
    if (full.empty()) {
        TvSetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DIR* pDir = opendir(dir.c_str());
    if (pDir == nullptr) {
        const int err = errno;
        // A file where a directory should be makes the name invalid.
        TvSetLastError(err == ENOENT    ? ERROR_PATH_NOT_FOUND
                       : err == ENOTDIR ? TV_ERROR_INVALID_NAME
                                        : TvWinErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    // A pattern that names nothing (the path ends in a separator) finds nothing.
    TvFind* p = new (std::nothrow) TvFind(pDir, pattern);
    if (p == nullptr) {
        closedir(pDir);
        TvSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (pattern.empty() || !p->Next(lpFindFileData)) {
        delete p;
        TvSetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return p;
}

BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    TvFind* p = TvObjectAs<TvFind>(hFindFile, TV_OBJ_FIND);
    if (p == nullptr) {
        TvSetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!p->Next(lpFindFileData)) {
        TvSetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
    TvFind* p = TvObjectAs<TvFind>(hFindFile, TV_OBJ_FIND);
    if (p == nullptr) {
        TvSetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return p->Close();
}
