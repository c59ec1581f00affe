// SPDX-License-Identifier: MIT
// Housekeeping of the log directory: the listing in age order and the
// trimming to the size budget. File ages are set explicitly, so the order of
// deletion is known.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/LogDir.h"
#include "log/LogFile.h"
#include "log/log_test_util.h"

using tvtest::FileNames;
using tvtest::ScratchDir;

namespace {

// Each test fills a Log directory inside a scratch directory with files of chosen size and age,
// then checks what ScanLogDir reports or which files CleanLogDir leaves behind. The fixture
// supplies the directory, a file maker and a LogFile rooted one level above Log. The size budget
// is set through m_nSize, in MiB, before each cleaning. Results are read back from the disk by
// name, so the tests pin down the order of deletion as well as the point where it stops.
const uint32_t MiB = 1048576;

struct FileEntry {
    const char* pszName;
    uint32_t nSize;
    int nAge;  // hours after a fixed day: a smaller value is older
    bool bReadOnly;
};

// The base directory goes to LogFile, while files are made in its Log subdirectory, the one
// CleanLogDir trims. SetUp creates that subdirectory before the LogFile.
class LogDir : public ::testing::Test {
  protected:
    void SetUp() override {
        m_logDir = m_dir.Path() + "Log" + TV_PATH_SEP_STR;
        ASSERT_TRUE(CreateDirectoryA(m_dir.Sub("Log").c_str(), nullptr));
        m_pLog = std::make_unique<LogFile>(m_dir.Path().c_str());
    }
    // The order of steps matters: writing the content would renew the last-write time, so the age
    // is set afterwards, and the read-only mark comes last because SetAge opens the file for
    // writing.
    void Make(const std::vector<FileEntry>& files) {
        for (const FileEntry& f : files) {
            std::string path = m_logDir + f.pszName;
            tvtest::MakeFile(path, f.nSize);
            tvtest::SetAge(path, f.nAge);
            if (f.bReadOnly) {
                ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
            }
        }
    }

    // Declared first and so destroyed last: the LogFile is gone before its directory is removed.
    ScratchDir m_dir{"logdir"};
    std::string m_logDir;
    std::unique_ptr<LogFile> m_pLog;
};

}  // namespace

// Checks order, full paths, sizes and total together; an empty file must still get its own entry.
TEST_F(LogDir, ScanListsFilesOldestFirstWithMeasuredSizes) {
    // Made in an order unrelated to their ages; a subdirectory is not listed.
    Make({{"b.log", 20, 5, false},
          {"c.txt", 30, 9, false},
          {"a.log", 10, 1, false},
          {"empty", 0, 3, false}});
    ASSERT_TRUE(CreateDirectoryA((m_logDir + "sub").c_str(), nullptr));
    // If the scan descended into the subdirectory, these 1000 bytes would raise the total from 60
    // to 1060.
    tvtest::MakeFile(m_logDir + "sub" + TV_PATH_SEP_STR + "inner.log", 1000);

    std::vector<LogFileInfo> list;
    // Starts at a nonzero value to show that the scan sets the total instead of adding to it.
    uint64_t qwTotal = 12345;
    ScanLogDir(m_logDir.c_str(), list, qwTotal);
    ASSERT_EQ(list.size(), 4u);
    const char* expected[] = {"a.log", "empty", "b.log", "c.txt"};
    const int32_t sizes[] = {10, 0, 20, 30};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(std::string(list[i].szFilePath), m_logDir + expected[i]);
        EXPECT_EQ(list[i].nFileSize, sizes[i]);
    }
    EXPECT_EQ(qwTotal, 60u);
    // DOS stamps of the set ages: all on 10 January 2021 local time, or the
    // day beside it, with two-second resolution.
    for (size_t i = 0; i + 1 < 4; ++i) {
        EXPECT_TRUE(
            list[i].wFatDate < list[i + 1].wFatDate ||
            (list[i].wFatDate == list[i + 1].wFatDate && list[i].wFatTime < list[i + 1].wFatTime));
    }
    // A DOS date holds the years since 1980 from bit 9 up and the month in bits 5 to 8. For 10
    // January 2021 that is 41 * 512 + 32 + 10 = 21034, and 21034 >> 9 gives 41 again.
    EXPECT_EQ(list[0].wFatDate >> 9, 2021 - 1980);
    EXPECT_EQ((list[0].wFatDate >> 5) & 0xF, 1);
}

// A missing directory counts as an empty one: no entries, and the preset 99 is replaced by 0.
TEST_F(LogDir, ScanOfAMissingDirectoryListsNothing) {
    std::vector<LogFileInfo> list;
    uint64_t qwTotal = 99;
    std::string missing = m_dir.Path() + "missing" + TV_PATH_SEP_STR;
    ScanLogDir(missing.c_str(), list, qwTotal);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(qwTotal, 0u);
}

// With equal time stamps the age cannot decide, so the scan must keep the order in which the files
// were found. That order belongs to the file system, so the test reads it first and doesn't assume
// x1, x2, x3.
TEST_F(LogDir, FilesOfOneDosSlotKeepEnumerationOrder) {
    Make({{"x1.log", 2 * MiB, 4, false},
          {"x2.log", 2 * MiB, 4, false},
          {"x3.log", 2 * MiB, 4, false}});
    // The order in which the directory enumeration returns them.
    std::vector<std::string> enumerated;
    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA((m_logDir + "*.*").c_str(), &fd);
    ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
    do {
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            enumerated.push_back(fd.cFileName);
    } while (FindNextFileA(hFind, &fd));
    FindClose(hFind);
    ASSERT_EQ(enumerated.size(), 3u);

    std::vector<LogFileInfo> list;
    uint64_t qwTotal = 0;
    ScanLogDir(m_logDir.c_str(), list, qwTotal);
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::string(list[i].szFilePath), m_logDir + enumerated[i]);

    // 6 MiB against 5: the first one enumerated goes, and that is enough.
    m_pLog->m_nSize = 5;
    m_pLog->CleanLogDir();
    std::vector<std::string> left = FileNames(m_logDir);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(std::count(left.begin(), left.end(), enumerated[0]), 0);
}

// Cleaning deletes from the oldest file on while the total is at or above the budget. In the first
// row 6 MiB drops to 5, which still counts as full, then to 4, where it stops. A file that can't
// be deleted keeps its size in the total: with f1 read-only, f2 and f3 go instead.
TEST_F(LogDir, CleaningTable) {
    struct Case {
        const char* pszWhat;
        int nSize;  // budget in MiB
        std::vector<FileEntry> files;
        // Must be in the byte order FileNames sorts by, since the lists are compared element by
        // element; capitals come first, so "TALVORN..." stands before "core.dmp".
        std::vector<std::string> left;  // sorted names
    } cases[] = {
        {"six files of 1 MiB under 5 MiB: two go",
         5,
         {{"f1", MiB, 1, false},
          {"f2", MiB, 2, false},
          {"f3", MiB, 3, false},
          {"f4", MiB, 4, false},
          {"f5", MiB, 5, false},
          {"f6", MiB, 6, false}},
         {"f3", "f4", "f5", "f6"}},
        {"a total equal to the budget deletes the oldest",
         5,
         {{"new", 2 * MiB, 8, false}, {"old", 3 * MiB, 2, false}},
         {"new"}},
        {"one byte below the budget deletes nothing",
         5,
         {{"new", 2 * MiB - 1, 8, false}, {"old", 3 * MiB, 2, false}},
         {"new", "old"}},
        {"a larger budget",
         6,
         {{"a", 3 * MiB, 1, false}, {"b", 2 * MiB, 2, false}, {"c", MiB, 3, false}},
         {"b", "c"}},
        {"a foreign file counts and goes by its age",
         5,
         {{"TALVORN----20210110_020000----20210110_020000.log", MiB, 2, false},
          {"notes.txt", MiB, 1, false},
          {"TALVORN----20210110_030000----20210110_030000.log", MiB, 3, false},
          {"core.dmp", MiB, 4, false},
          {"TALVORN----20210110_050000----20210110_050000.log", MiB, 5, false}},
         {"TALVORN----20210110_020000----20210110_020000.log",
          "TALVORN----20210110_030000----20210110_030000.log",
          "TALVORN----20210110_050000----20210110_050000.log", "core.dmp"}},
        {"a read-only file is passed over and the next newer one tried",
         5,
         {{"f1", MiB, 1, true},
          {"f2", MiB, 2, false},
          {"f3", MiB, 3, false},
          {"f4", MiB, 4, false},
          {"f5", MiB, 5, false},
          {"f6", MiB, 6, false}},
         {"f1", "f4", "f5", "f6"}},
        {"undeletable files may hold the total above the budget",
         5,
         {{"f1", 3 * MiB, 1, true}, {"f2", 2 * MiB, 2, true}, {"f3", MiB, 3, false}},
         {"f1", "f2"}},
        {"an empty directory", 5, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // A new directory for each row, so that files left by the row before don't count towards
        // this total.
        ScratchDir dir("clean");
        ASSERT_TRUE(CreateDirectoryA(dir.Sub("Log").c_str(), nullptr));
        std::string logDir = dir.Path() + "Log" + TV_PATH_SEP_STR;
        for (const FileEntry& f : c.files) {
            std::string path = logDir + f.pszName;
            tvtest::MakeFile(path, f.nSize);
            tvtest::SetAge(path, f.nAge);
            if (f.bReadOnly) {
                ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
            }
        }
        LogFile log(dir.Path().c_str());
        log.m_nSize = c.nSize;
        log.CleanLogDir();
        EXPECT_EQ(FileNames(logDir), c.left);
    }
}

TEST_F(LogDir, SubdirectoryIsNeitherCountedNorDeleted) {
    Make({{"f1", MiB, 1, false},
          {"f2", MiB, 2, false},
          {"f3", MiB, 3, false},
          {"f4", MiB, 4, false}});
    std::string sub = m_logDir + "archive";
    ASSERT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
    // Counted in, this file would bring 4 MiB to 6 and cost f1 its place.
    tvtest::MakeFile(sub + TV_PATH_SEP_STR + "big.log", 2 * MiB);
    m_pLog->m_nSize = 5;
    m_pLog->CleanLogDir();  // 4 MiB of plain files: below the budget
    EXPECT_EQ(FileNames(m_logDir), (std::vector<std::string>{"f1", "f2", "f3", "f4"}));
    EXPECT_EQ(FileNames(sub + TV_PATH_SEP_STR), std::vector<std::string>{"big.log"});

    // Over the budget, the plain files go; the subdirectory stays as it is.
    Make({{"f5", MiB, 5, false}});
    // The new file brings the total to exactly 5 MiB, so f1 goes and 4 MiB remain. The same
    // LogFile is used again, so each cleaning has to measure the directory afresh.
    m_pLog->CleanLogDir();
    EXPECT_EQ(FileNames(m_logDir), (std::vector<std::string>{"f2", "f3", "f4", "f5"}));
    EXPECT_TRUE(tvtest::DirExists(sub));
    EXPECT_EQ(FileNames(sub + TV_PATH_SEP_STR), std::vector<std::string>{"big.log"});
}
