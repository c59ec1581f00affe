// SPDX-License-Identifier: MIT
// Module paths: the executable's own (the log writer's directory is found
// from it) and a loaded library's, with the Windows conventions for a buffer
// that is too small; and GetLongPathNameA, also in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

std::string BaseName(const std::string& path) {
    const size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

TEST(FilesModule, ExecutablePathAndTruncation) {
    char szPath[MAX_PATH] = {};
    SetLastError(0xBAD);
    const DWORD dwLen = GetModuleFileNameA(nullptr, szPath, sizeof(szPath));
    ASSERT_GT(dwLen, 0u);
    ASSERT_LT(dwLen, static_cast<DWORD>(MAX_PATH));
    EXPECT_EQ(std::strlen(szPath), dwLen);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_NE(Lower(BaseName(szPath)).find("talvorn_tests"), std::string::npos) << szPath;
    EXPECT_NE(std::strchr(szPath, TV_PATH_SEP), nullptr);
    EXPECT_TRUE(PathFileExistsA(szPath));

    // Too small by one: as much as fits, the whole size as the result, and
    // ERROR_INSUFFICIENT_BUFFER. Windows ends the part with a zero; Wine
    // fills the buffer without one, so the last byte is not compared.
    for (DWORD nSize : {dwLen, static_cast<DWORD>(5)}) {
        SCOPED_TRACE(nSize);
        char szShort[MAX_PATH];
        std::memset(szShort, 'Q', sizeof(szShort));
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameA(nullptr, szShort, nSize), nSize);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(std::string(szShort, nSize - 1), std::string(szPath, nSize - 1));
        EXPECT_EQ(szShort[nSize], 'Q');  // nothing written beyond the buffer
    }
}

TEST(FilesModule, LongPathOfAnExistingPathInPlaceAndTooSmall) {
    char szPath[MAX_PATH] = {};
    const DWORD dwLen = GetModuleFileNameA(nullptr, szPath, sizeof(szPath));
    ASSERT_GT(dwLen, 0u);
    const std::string original(szPath);

    // The log writer converts its path in place, in the same buffer.
    EXPECT_EQ(GetLongPathNameA(szPath, szPath, sizeof(szPath)), dwLen);
    EXPECT_EQ(std::string(szPath), original);

    char szSmall[4] = {'x', 'y', 'z', '\0'};
    EXPECT_EQ(GetLongPathNameA(szPath, szSmall, sizeof(szSmall)), dwLen + 1);
    EXPECT_STREQ(szSmall, "xyz");  // untouched
    EXPECT_EQ(GetLongPathNameA(szPath, nullptr, 0), dwLen + 1);

    const std::string missing = original + ".missing";
    EXPECT_EQ(GetLongPathNameA(missing.c_str(), szSmall, sizeof(szSmall)), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(FilesModule, PathOfALoadedLibrary) {
#ifdef _WIN32
    HMODULE hLib = LoadLibraryA(TALVORN_LIBRARY_PATH);
#else
    HMODULE hLib = dlopen(TALVORN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
    ASSERT_NE(hLib, nullptr) << TALVORN_LIBRARY_PATH;
    char szPath[MAX_PATH] = {};
    const DWORD dwLen = GetModuleFileNameA(hLib, szPath, sizeof(szPath));
    EXPECT_GT(dwLen, 0u);
    EXPECT_EQ(Lower(BaseName(szPath)), Lower(BaseName(TALVORN_LIBRARY_PATH)));
    EXPECT_TRUE(PathFileExistsA(szPath)) << szPath;

    char szExe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szExe, sizeof(szExe));
    EXPECT_STRNE(szPath, szExe);
#ifdef _WIN32
    FreeLibrary(hLib);
#else
    // The entry point of the library knows itself by its base address.
    Dl_info info;
    void* pSym = dlsym(hLib, "IOCP_Initialize");
    ASSERT_NE(pSym, nullptr);
    ASSERT_NE(dladdr(pSym, &info), 0);
    char szByBase[MAX_PATH] = {};
    EXPECT_EQ(GetModuleFileNameA(info.dli_fbase, szByBase, sizeof(szByBase)), dwLen);
    EXPECT_STREQ(szByBase, szPath);
    dlclose(hLib);
#endif
}

}  // namespace
