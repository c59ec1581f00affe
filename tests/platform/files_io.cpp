// SPDX-License-Identifier: MIT
// Files opened with CreateFileA, as the log writer uses them: dispositions
// and the errors they report, appending through OPEN_ALWAYS, sizes, the file
// pointer, reads and writes, last-write times, and read-only files.
#include <gtest/gtest.h>

#include <string>

#include "log/log_test_util.h"
#include "files_test_util.h"
#include "platform/platform.h"

namespace {

using tvtest::ReadAll;
using tvtest::ScratchDir;
using tvtest::WriteText;

// Drives files in a scratch directory through CreateFileA handles and checks return values, last
// errors and the bytes that end up in the file. Open shares reading and writing, so two handles on
// one file can be open together, and it asks for read and write access unless a test passes
// something narrower. Write sends a string through such a handle, and ReadAll fetches the content
// by path once the handles are closed. Last errors are read right after the call they belong to,
// since later calls may replace them.
HANDLE Open(const std::string& path, DWORD dwDisposition,
            DWORD dwAccess = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileA(path.c_str(), dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       dwDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Writes the characters without a terminating null, so file sizes equal string lengths. A write
// that succeeds but stores fewer bytes than asked counts as a failure.
bool Write(HANDLE h, const std::string& text) {
    DWORD dwWritten = 0;
    const BOOL bOk =
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &dwWritten, nullptr);
    return bOk && dwWritten == text.size();
}

class FilesIo : public ::testing::Test {
  protected:
    ScratchDir m_dir{"files_io"};
};

TEST_F(FilesIo, OpenAlwaysCreatesThenAppendsWithoutTruncating) {
    const std::string path = m_dir.Sub("log.txt");
    HANDLE h = Open(path, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // OPEN_ALWAYS succeeds whether or not the file was there, so the last error is the only sign
    // of which happened: 0 for created, ERROR_ALREADY_EXISTS for opened.
    EXPECT_EQ(GetLastError(), 0u);  // created
    ASSERT_TRUE(Write(h, "first\r\n"));
    CloseHandle(h);

    h = Open(path, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));  // opened
    // Starts nonzero so that the 0 expected below must have been written by GetFileSize.
    DWORD dwHigh = 0xDEAD;
    EXPECT_EQ(GetFileSize(h, &dwHigh), 7u);
    EXPECT_EQ(dwHigh, 0u);
    // A newly opened handle starts at position 0. Without this seek the second line would
    // overwrite the first.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 7u);
    ASSERT_TRUE(Write(h, "second\r\n"));
    // 7 bytes of "first\r\n" plus 8 of "second\r\n".
    EXPECT_EQ(GetFileSize(h, nullptr), 15u);
    CloseHandle(h);
    EXPECT_EQ(ReadAll(path), "first\r\nsecond\r\n");
}

// What each disposition does with an existing file and with a missing one.
// Two writers of one file, as two processes of one host logging: handles
// opened for appending only never write over each other, whatever their
// positions, while a handle that seeks to the end and writes does.
TEST_F(FilesIo, AppendOnlyHandlesWriteAtTheEndWhateverTheirPosition) {
    const std::string path = m_dir.Sub("shared.log");
    // GENERIC_WRITE is left out on purpose: it includes FILE_WRITE_DATA, and with that right
    // writes go to the file pointer instead of the end.
    const DWORD dwAppend = GENERIC_READ | FILE_APPEND_DATA;
    HANDLE hA = Open(path, OPEN_ALWAYS, dwAppend);
    HANDLE hB = Open(path, OPEN_ALWAYS, dwAppend);
    ASSERT_NE(hA, INVALID_HANDLE_VALUE);
    ASSERT_NE(hB, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Write(hA, "a1\r\n"));
    // hB has not moved since it was opened on an empty file, yet its line lands after the 4 bytes
    // hA wrote.
    ASSERT_TRUE(Write(hB, "b1\r\n"));
    SetFilePointer(hA, 0, nullptr, FILE_BEGIN);  // no effect on where it writes
    ASSERT_TRUE(Write(hA, "a2\r\n"));
    // Three writes of 4 bytes, with the size seen through the handle that made only one of them.
    EXPECT_EQ(GetFileSize(hB, nullptr), 12u);
    CloseHandle(hA);
    CloseHandle(hB);
    EXPECT_EQ(ReadAll(path), "a1\r\nb1\r\na2\r\n");

    // The same with positioned writers: the second overwrites the first.
    HANDLE hC = Open(path, OPEN_EXISTING);
    HANDLE hD = Open(path, OPEN_EXISTING);
    ASSERT_NE(hC, INVALID_HANDLE_VALUE);
    ASSERT_NE(hD, INVALID_HANDLE_VALUE);
    SetFilePointer(hC, 0, nullptr, FILE_END);
    // Both pointers are set to 12 before either handle writes. "c1\r\n" fills bytes 12 to 15, then
    // "d1\r\n" goes to the same place, so the file ends at 16 bytes without c1.
    SetFilePointer(hD, 0, nullptr, FILE_END);
    ASSERT_TRUE(Write(hC, "c1\r\n"));
    ASSERT_TRUE(Write(hD, "d1\r\n"));
    CloseHandle(hC);
    CloseHandle(hD);
    EXPECT_EQ(ReadAll(path), "a1\r\nb1\r\na2\r\nd1\r\n");
}

// Each row prepares a missing file or one holding "abc", opens it with one disposition and checks
// the handle, the last error and the size left behind. A last error can be set on success too:
// CREATE_ALWAYS on an existing file opens it, empties it and reports ERROR_ALREADY_EXISTS.
TEST_F(FilesIo, DispositionsOnExistingAndMissingFiles) {
    struct Case {
        const char* pszName;
        DWORD dwDisposition;
        bool bExists;
        bool bOpens;
        DWORD dwError;  // last error after the call
        DWORD dwSize;   // size after the call (content "abc" before, if it exists)
    };
    const Case kCases[] = {
        {"CREATE_NEW on missing", CREATE_NEW, false, true, 0, 0},
        {"CREATE_NEW on existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, 3},
        {"CREATE_ALWAYS on missing", CREATE_ALWAYS, false, true, 0, 0},
        {"CREATE_ALWAYS on existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
        {"OPEN_EXISTING on missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0},
        {"OPEN_EXISTING on existing", OPEN_EXISTING, true, true, 0, 3},
        {"OPEN_ALWAYS on missing", OPEN_ALWAYS, false, true, 0, 0},
        {"OPEN_ALWAYS on existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 3},
        {"TRUNCATE_EXISTING on missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0},
        {"TRUNCATE_EXISTING on existing", TRUNCATE_EXISTING, true, true, 0, 0},
    };
    int nCase = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pszName);
        // A new name for each row, so no row finds a file left by an earlier one.
        const std::string path = m_dir.Sub("case" + std::to_string(++nCase));
        if (c.bExists) WriteText(path, "abc");
        // A marker value, so that an expected 0 shows the call cleared the last error and did not
        // just leave it alone.
        SetLastError(0xBAD);
        HANDLE h = Open(path, c.dwDisposition);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.bOpens);
        EXPECT_EQ(GetLastError(), c.dwError);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetFileSize(h, nullptr), c.dwSize);
            CloseHandle(h);
        }
        // The file must be there afterwards if it was there before or if the open created it. A
        // refused open on a missing name must leave nothing.
        EXPECT_EQ(PathFileExistsA(path.c_str()) != FALSE, c.bExists || c.bOpens);
        if (c.bExists || c.bOpens) {
            // Also covers refused opens: CREATE_NEW on an existing file fails and the 3 bytes
            // stay.
            EXPECT_EQ(ReadAll(path).size(), c.dwSize);
        }
    }
}

TEST_F(FilesIo, MissingDirectoryAndDirectoryAsFile) {
    SetLastError(0);
    // OPEN_ALWAYS may create the file but not the directory it belongs in, so it fails with the
    // same error as OPEN_EXISTING below.
    EXPECT_EQ(Open(m_dir.Sub("nodir" TV_PATH_SEP_STR "f.txt"), OPEN_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(Open(m_dir.Sub("nodir" TV_PATH_SEP_STR "f.txt"), OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A directory is not opened as a file.
    ASSERT_TRUE(CreateDirectoryA(m_dir.Sub("sub").c_str(), nullptr));
    EXPECT_EQ(Open(m_dir.Sub("sub"), OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FilesIo, FilePointerReadsAndWrites) {
    const std::string path = m_dir.Sub("data.bin");
    HANDLE h = Open(path, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Write(h, "0123456789"));
    EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
    // Relative to the current position: 2 + 3 = 5. The next call counts back from the end of the
    // 10 bytes: 10 - 4 = 6.
    EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_CURRENT), 5u);
    EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
    // When this pointer is given, it holds the high half of a 64-bit distance on entry and
    // receives the high half of the new position.
    LONG lHigh = 0;
    EXPECT_EQ(SetFilePointer(h, 1, &lHigh, FILE_BEGIN), 1u);
    EXPECT_EQ(lHigh, 0);

    char buf[16] = {};
    DWORD dwRead = 0;
    // Starts at position 1, where the last seek left the pointer, and moves it on to 5.
    ASSERT_TRUE(ReadFile(h, buf, 4, &dwRead, nullptr));
    EXPECT_EQ(dwRead, 4u);
    EXPECT_EQ(std::string(buf, dwRead), "1234");
    // Reading past the end gets what is left, then nothing, without failing.
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &dwRead, nullptr));
    // Sixteen bytes were asked for but only five remained.
    EXPECT_EQ(std::string(buf, dwRead), "56789");
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &dwRead, nullptr));
    // The end of the file shows as success with a count of 0, so a reading loop must test the
    // count as well as the result.
    EXPECT_EQ(dwRead, 0u);

    // A write at the pointer overwrites; a pointer before the start fails
    // and leaves the pointer where it was.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    ASSERT_TRUE(Write(h, "ab"));
    // The pointer is at 2 after writing "ab", so moving back 3 would put it at -1.
    EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), 131u);  // ERROR_NEGATIVE_SEEK
    // Moving by 0 from the current position changes nothing and returns the pointer, here still 2.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 2u);
    CloseHandle(h);
    EXPECT_EQ(ReadAll(path), "ab23456789");
}

TEST_F(FilesIo, AccessOfTheHandleLimitsItsUse) {
    const std::string path = m_dir.Sub("ro-handle.txt");
    WriteText(path, "abc");
    HANDLE h = Open(path, OPEN_EXISTING, GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Starts nonzero so that the 0 expected below shows WriteFile resets the count even when it
    // fails.
    DWORD dwWritten = 123;
    EXPECT_FALSE(WriteFile(h, "x", 1, &dwWritten, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(dwWritten, 0u);
    CloseHandle(h);
    EXPECT_EQ(ReadAll(path), "abc");
}

TEST_F(FilesIo, ReadOnlyFileIsNotOpenedForWritingNorDeleted) {
    const std::string path = m_dir.Sub("readonly.txt");
    WriteText(path, "keep");
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_NE(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

    // Wine leaves this check to the Unix permissions, which do not bind a
    // process running as root; Windows refuses whoever asks.
    if (!tvtest::OnWine()) {
        // Open's default access includes writing, and that is what the attribute forbids.
        // CREATE_NEW is not in the list because it fails on any existing file.
        for (DWORD dwDisposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
            SCOPED_TRACE(dwDisposition);
            EXPECT_EQ(Open(path, dwDisposition), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
    }
    HANDLE h = Open(path, OPEN_EXISTING, GENERIC_READ);
    // Not an assertion that ends the test, so the checks on deleting still run if the open fails.
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);

    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadAll(path), "keep");

    // The attribute has to be cleared before DeleteFileA will accept the file.
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_TRUE(DeleteFileA(path.c_str()));
    EXPECT_FALSE(PathFileExistsA(path.c_str()));
}

TEST_F(FilesIo, LastWriteTimeIsSetAndSeenByTheEnumeration) {
    const std::string path = m_dir.Sub("aged.txt");
    WriteText(path, "x");
    // Zeroed first, so the milliseconds are 0. The day of the week can stay unset, as
    // SystemTimeToFileTime ignores it.
    SYSTEMTIME st = {};
    st.wYear = 2019;
    st.wMonth = 7;
    st.wDay = 14;
    st.wHour = 10;
    st.wMinute = 20;
    st.wSecond = 30;
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    HANDLE h = Open(path, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The two null pointers leave the creation and last-access times as they are.
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    // Closed before the search, because a directory entry need not show the new time while the
    // handle that set it is open.
    CloseHandle(h);

    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA(path.c_str(), &fd);
    ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(fd.cFileName, "aged.txt");
    // FILETIME is one 64-bit value in two halves, and both must match for the time to be the same.
    EXPECT_EQ(fd.ftLastWriteTime.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(fd.ftLastWriteTime.dwHighDateTime, ft.dwHighDateTime);
    EXPECT_EQ(fd.nFileSizeLow, 1u);
    FindClose(hFind);
}

// Null, INVALID_HANDLE_VALUE and a live handle of another kind must all give ERROR_INVALID_HANDLE.
// GetFileSize and SetFilePointer report failure through their own special return values, WriteFile
// through FALSE.
TEST_F(FilesIo, BadHandles) {
    EXPECT_EQ(GetFileSize(nullptr, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(SetFilePointer(INVALID_HANDLE_VALUE, 0, nullptr, FILE_BEGIN),
              INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // An event is a handle, but not a file.
    HANDLE hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // CreateEventA reports failure with null, unlike CreateFileA, which returns
    // INVALID_HANDLE_VALUE.
    ASSERT_NE(hEvent, nullptr);
    DWORD dw = 0;
    EXPECT_FALSE(WriteFile(hEvent, "x", 1, &dw, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetFileSize(hEvent, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(hEvent);
}

}  // namespace
