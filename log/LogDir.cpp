// SPDX-License-Identifier: MIT
#include "log/LogDir.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

bool IsLater(const LogFileInfo& a, const LogFileInfo& b) {
    if (a.wFatDate != b.wFatDate) return a.wFatDate > b.wFatDate;
    return a.wFatTime > b.wFatTime;
}

// Size through the C runtime's streams, as the file is when opened now; the
// size the enumeration reported may be stale for a file still being written.
int32_t MeasureFile(const char* pszPath) {
    FILE* pFile = std::fopen(pszPath, "rb");
    if (pFile == nullptr) return 0;
    int32_t nSize = 0;
    if (std::fseek(pFile, 0, SEEK_END) == 0) {
        long lPos = std::ftell(pFile);
        if (lPos > static_cast<long>(INT32_MAX)) {
            nSize = INT32_MAX;
        } else if (lPos >= 0) {
            nSize = static_cast<int32_t>(lPos);
        } else {
            // The end was reached but its offset does not fit a long: a file
            // of 2 GiB or more where long has 32 bits. It counts as the
            // largest size there is, which exceeds every budget.
            nSize = INT32_MAX;
        }
    }
    std::fclose(pFile);
    return nSize;
}

}  // namespace

void ScanLogDir(const char* pszDir, std::vector<LogFileInfo>& rList, uint64_t& rTotal) {
    rTotal = 0;
    char szPattern[LOG_PATH_SIZE];
    std::memset(szPattern, 0, sizeof(szPattern));
    int n = std::snprintf(szPattern, sizeof(szPattern), "%s*.*", pszDir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szPattern)) return;

    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA(szPattern, &fd);
    if (hFind == INVALID_HANDLE_VALUE) return;
    try {
        do {
            if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            LogFileInfo info;
            std::memset(&info, 0, sizeof(info));
            n = std::snprintf(info.szFilePath, sizeof(info.szFilePath), "%s%s", pszDir,
                              fd.cFileName);
            if (n < 0 || static_cast<size_t>(n) >= sizeof(info.szFilePath)) continue;
            FILETIME ftLocal;
            if (FileTimeToLocalFileTime(&fd.ftLastWriteTime, &ftLocal)) {
                FileTimeToDosDateTime(&ftLocal, &info.wFatDate, &info.wFatTime);
            }
            info.nFileSize = MeasureFile(info.szFilePath);
            // Before the first later record: equal stamps keep enumeration order.
            auto it = std::upper_bound(
                rList.begin(), rList.end(), info,
                [](const LogFileInfo& a, const LogFileInfo& b) { return IsLater(b, a); });
            rList.insert(it, info);
            rTotal += static_cast<uint64_t>(static_cast<int64_t>(info.nFileSize));
        } while (FindNextFileA(hFind, &fd));
    } catch (...) {
        // The list could not grow. A partial list would understate the total
        // and could delete files out of age order; the cleaning is skipped.
        rList.clear();
        rTotal = 0;
    }
    FindClose(hFind);
}

void LogFile::CleanLogDir() {
    if (m_szLogDir[0] == '\0') return;
    const uint64_t qwBudget =
        static_cast<uint64_t>(static_cast<int64_t>(m_nSize) * static_cast<int64_t>(1048576));
    std::vector<LogFileInfo> list;
    uint64_t qwTotal = 0;
    ScanLogDir(m_szLogDir, list, qwTotal);
    if (qwTotal < qwBudget) return;  // reaching the budget already deletes
    for (const LogFileInfo& info : list) {
        // A file that cannot be deleted (read-only, held by another process)
        // is passed over and keeps its share of the total.
        if (!DeleteFileA(info.szFilePath)) continue;
        qwTotal -= static_cast<uint64_t>(static_cast<int64_t>(info.nFileSize));
        if (qwTotal < qwBudget) break;
    }
}
