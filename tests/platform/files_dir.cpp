// SPDX-License-Identifier: MIT
// Directories, attributes, PathFileExistsA and the directory enumeration, as
// the log writer's directory creation and housekeeping use them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "log/log_test_util.h"
#include "platform/platform.h"

namespace {

using tvtest::ScratchDir;
using tvtest::WriteText;

// Runs the directory, attribute and enumeration calls against real names in a scratch directory
// and checks their results together with the last errors they leave. An expected error is read
// straight after the failing call, before another call can replace it. FilesDir supplies the
// scratch directory, and FilesFind adds a fixed tree to it, which FindAll collects into a map for
// the enumeration tests to compare. kSep joins paths by hand and supplies the trailing separator
// where one is wanted.
const char kSep[] = TV_PATH_SEP_STR;

class FilesDir : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test. The exact entry counts and the missing
    // names expected below hold only if this directory starts out empty.
    ScratchDir m_dir{"files_dir"};
};

TEST_F(FilesDir, CreateAndRemoveDirectories) {
    const std::string dir = m_dir.Sub("logs");
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
    EXPECT_NE(GetFileAttributesA(dir.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);

    // A directory that is already there counts as a failure, so a caller that only wants it to
    // exist has to accept ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(CreateDirectoryA(dir.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The log writer names its directory with a separator at the end.
    EXPECT_FALSE(CreateDirectoryA((dir + kSep).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    const std::string dir2 = m_dir.Sub("other") + kSep;
    EXPECT_TRUE(CreateDirectoryA(dir2.c_str(), nullptr));
    EXPECT_TRUE(PathFileExistsA(dir2.c_str()));

    // Parents are not created.
    const std::string deep = m_dir.Sub("a") + kSep + "b";
    // Here "a" is missing as well as "b", which gives ERROR_PATH_NOT_FOUND. When only the last
    // name is missing the error is ERROR_FILE_NOT_FOUND, as the end of this test shows.
    EXPECT_FALSE(CreateDirectoryA(deep.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A file of the name is in the way.
    WriteText(m_dir.Sub("plain"), "x");
    EXPECT_FALSE(CreateDirectoryA(m_dir.Sub("plain").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    // One file is enough to block the removal. It has to be deleted before RemoveDirectoryA can
    // succeed below.
    WriteText(dir + kSep + "f.txt", "x");
    EXPECT_FALSE(RemoveDirectoryA(dir.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(DeleteFileA(dir.c_str()));  // not through the file call
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(DeleteFileA((dir + kSep + "f.txt").c_str()));
    EXPECT_TRUE(RemoveDirectoryA(dir.c_str()));
    EXPECT_FALSE(PathFileExistsA(dir.c_str()));
    EXPECT_FALSE(RemoveDirectoryA(dir.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilesDir, ExistenceAndAttributes) {
    const std::string file = m_dir.Sub("file.txt");
    WriteText(file, "x");
    struct Case {
        std::string path;
        bool bExists;
        DWORD dwError;  // of GetFileAttributesA when missing
    };
    // The third row drops the last character of m_dir.Path(), so one directory is asked for with
    // and without its separator. The last two rows differ in what is missing: the file name
    // itself, or the directory before it.
    const Case kCases[] = {
        {file, true, 0},
        {m_dir.Path(), true, 0},  // a directory, with the separator at its end
        {m_dir.Path().substr(0, m_dir.Path().size() - 1), true, 0},
        {m_dir.Sub("missing.txt"), false, ERROR_FILE_NOT_FOUND},
        {m_dir.Sub("missing") + kSep + "file.txt", false, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        // A BOOL may be any nonzero value for true, hence the comparison with FALSE. This call
        // comes first so that the last error checked below is the one from GetFileAttributesA.
        EXPECT_EQ(PathFileExistsA(c.path.c_str()) != FALSE, c.bExists);
        const DWORD dwAttr = GetFileAttributesA(c.path.c_str());
        if (c.bExists) {
            EXPECT_NE(dwAttr, INVALID_FILE_ATTRIBUTES);
        } else {
            EXPECT_EQ(dwAttr, INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(GetLastError(), c.dwError);
        }
    }
    const DWORD dwFile = GetFileAttributesA(file.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so a failed call would not pass this check for
    // zero.
    EXPECT_EQ(dwFile & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY), 0u);
    EXPECT_NE(GetFileAttributesA(m_dir.Path().c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);

    EXPECT_FALSE(DeleteFileA(m_dir.Sub("missing.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(SetFileAttributesA(m_dir.Sub("missing.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// ---------------------------------------------------------------- enumeration

struct Entry {
    DWORD dwAttributes;
    // Only the low 32 bits of the size, which is enough for the few bytes the tests write.
    DWORD dwSize;
};

// Every entry the pattern finds, by name; dwError receives the last error of
// the failing FindFirstFileA or the final FindNextFileA.
std::map<std::string, Entry> FindAll(const std::string& pattern, DWORD* pdwError) {
    // The map sorts by name, so the expected lists do not depend on the order in which the file
    // system returns entries.
    std::map<std::string, Entry> found;
    WIN32_FIND_DATAA fd;
    // On success fd already holds the first entry, which is why the loop below tests its condition
    // at the end.
    HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        *pdwError = GetLastError();
        // No search was opened, so there is no handle to close and the map is empty.
        return found;
    }
    // Ends the loop after 1000 entries, so an enumeration that never finishes fails a test instead
    // of hanging it.
    int nGuard = 0;
    do {
        // Checked before the assignment, which would silently replace an earlier entry of the same
        // name.
        EXPECT_EQ(found.count(fd.cFileName), 0u) << "returned twice: " << fd.cFileName;
        found[fd.cFileName] = Entry{fd.dwFileAttributes, fd.nFileSizeLow};
    } while (FindNextFileA(h, &fd) && ++nGuard < 1000);
    *pdwError = GetLastError();
    EXPECT_TRUE(FindClose(h));
    return found;
}

class FilesFind : public FilesDir {
  protected:
    // Content lengths matter: 5, 1 and 2 bytes are the sizes expected later. If the assertion here
    // fails, GoogleTest skips the test body.
    void SetUp() override {
        WriteText(m_dir.Sub("a.log"), "12345");
        WriteText(m_dir.Sub("b.txt"), "1");
        WriteText(m_dir.Sub("noext"), "12");
        ASSERT_TRUE(CreateDirectoryA(m_dir.Sub("sub").c_str(), nullptr));
        // The name also ends in .log, so "*.log" would find it if the search went into
        // subdirectories.
        WriteText(m_dir.Sub("sub") + kSep + "inner.log", "inner");
    }
};

TEST_F(FilesFind, StarDotStarFindsEveryNameWithDotEntriesAsDirectories) {
    for (const char* pszPattern : {"*.*", "*"}) {
        SCOPED_TRACE(pszPattern);
        DWORD dwError = 0;
        const auto found = FindAll(m_dir.Sub(pszPattern), &dwError);
        EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_NO_MORE_FILES));
        // Three files, "sub", "." and ".." make six. "noext" is among them even for "*.*", so that
        // pattern does not demand a dot.
        ASSERT_EQ(found.size(), 6u);
        for (const char* pszDir : {".", "..", "sub"}) {
            // Asserted first because at() throws when the name is absent.
            ASSERT_EQ(found.count(pszDir), 1u) << pszDir;
            EXPECT_NE(found.at(pszDir).dwAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << pszDir;
        }
        const std::pair<const char*, DWORD> kFiles[] = {{"a.log", 5}, {"b.txt", 1}, {"noext", 2}};
        for (const auto& f : kFiles) {
            ASSERT_EQ(found.count(f.first), 1u) << f.first;
            EXPECT_EQ(found.at(f.first).dwAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << f.first;
            EXPECT_EQ(found.at(f.first).dwSize, f.second) << f.first;
        }
        EXPECT_EQ(found.count("inner.log"), 0u);  // no descent into subdirectories
    }
}

TEST_F(FilesFind, WildcardsSelectNames) {
    struct Case {
        const char* pszPattern;
        std::vector<std::string> names;
    };
    // Expected names are in sorted order, as the map yields them: "*x*" gives "b.txt" before
    // "noext". A pattern without wildcards finds just the file of that name.
    const Case kCases[] = {
        {"*.log", {"a.log"}}, {"*.LOG", {"a.log"}},  // names compare without regard to case
        {"?.txt", {"b.txt"}}, {"no*", {"noext"}},
        {"b.txt", {"b.txt"}}, {"*x*", {"b.txt", "noext"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pszPattern);
        DWORD dwError = 0;
        const auto found = FindAll(m_dir.Sub(c.pszPattern), &dwError);
        std::vector<std::string> names;
        for (const auto& kv : found) names.push_back(kv.first);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_NO_MORE_FILES));
    }
}

// Both searches fail in FindFirstFileA, so the error says what was missing and is not
// ERROR_NO_MORE_FILES, which marks the end of a search that did start.
TEST_F(FilesFind, NothingFoundAndMissingDirectory) {
    DWORD dwError = 0;
    EXPECT_TRUE(FindAll(m_dir.Sub("*.zip"), &dwError).empty());
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(FindAll(m_dir.Sub("nodir") + kSep + "*.*", &dwError).empty());
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}

}  // namespace
