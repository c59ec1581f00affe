// SPDX-License-Identifier: MIT
// Housekeeping of the log directory: every file in it is listed oldest
// first, and LogFile::CleanLogDir deletes from the oldest end until the
// directory is below its size budget.
#pragma once

#include <cstdint>
#include <vector>

#include "log/LogFile.h"

struct LogFileInfo {
    char szFilePath[LOG_PATH_SIZE];  // the directory followed by the file's name
    int32_t nFileSize;  // bytes, measured by opening the file; 0 when it cannot be opened
    WORD wFatDate;      // DOS date of the last write, local time
    WORD wFatTime;      // DOS time of the last write, local time (2-second resolution)
};

// Lists every file of pszDir (a path ending in the separator), oldest first
// by DOS date, then time; files with equal stamps stay in the order the
// enumeration returned them. Subdirectories are neither listed nor entered.
// rTotal is the sum of the listed sizes. A file whose path does not fit is
// passed over; when the list cannot be built, it comes back empty.
void ScanLogDir(const char* pszDir, std::vector<LogFileInfo>& rList, uint64_t& rTotal);
