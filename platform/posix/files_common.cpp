// SPDX-License-Identifier: MIT
#include "platform/posix/files_common.h"

#include <cerrno>
#include <cstring>

#include "platform/posix/errors.h"

std::string TvStripTrailingSeparators(const char* pszPath) {
    std::string s(pszPath);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

DWORD TvMissingPathError(const char* pszPath, int err) {
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (err != ENOENT) return TvWinErrorFromErrno(err);
    // An empty path has no separator, so it would otherwise count as a file missing from the
    // current directory.
    if (pszPath[0] == '\0') return ERROR_PATH_NOT_FOUND;
    // Unstripped, "/a/b/" would give "/a/b" as the parent, the missing name itself, and so the
    // wrong error.
    const std::string path = TvStripTrailingSeparators(pszPath);
    const size_t pos = path.find_last_of('/');
    if (pos == std::string::npos) return ERROR_FILE_NOT_FOUND;  // in the current directory
    // For "/x" pos is 0, and substr would give an empty parent that stat rejects.
    const std::string parent = pos == 0 ? std::string("/") : path.substr(0, pos);
    struct stat st;
    if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}
