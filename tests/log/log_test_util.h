// SPDX-License-Identifier: MIT
// Helpers of the log tests: scratch directories under the current directory
// and files with chosen sizes and last-write times, made through the same
// file API the writer uses, so they run alike in both builds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tvtest {

// The variable as this process has it (ctest names one per suite), set to
// another value for a scope and put back after.
class LogDirVariable {
  public:
    LogDirVariable() {
        const char* pszOld = std::getenv("TALVORN_LOG_DIR");
        m_bHad = pszOld != nullptr;
        if (m_bHad) m_old = pszOld;
    }
    ~LogDirVariable() { Set(m_bHad ? m_old.c_str() : nullptr); }
    LogDirVariable(const LogDirVariable&) = delete;
    LogDirVariable& operator=(const LogDirVariable&) = delete;

    // Null removes it.
    static void Set(const char* pszValue) {
#if defined(_WIN32)
        // The library reads the process's environment; the C runtime's copy
        // (getenv above) is kept alike.
        SetEnvironmentVariableA("TALVORN_LOG_DIR", pszValue);
        _putenv_s("TALVORN_LOG_DIR", pszValue != nullptr ? pszValue : "");
#else
        if (pszValue != nullptr) {
            setenv("TALVORN_LOG_DIR", pszValue, 1);
        } else {
            unsetenv("TALVORN_LOG_DIR");
        }
#endif
    }

  private:
    bool m_bHad = false;
    std::string m_old;
};

// A fresh directory with a unique name under the current directory; removed
// with everything in it at destruction. Path() ends in the separator.
class ScratchDir {
  public:
    explicit ScratchDir(const char* pszTag) {
        static int s_nSerial = 0;
        char szName[96];
        std::snprintf(szName, sizeof(szName), "tvscratch_%s_%lu_%d", pszTag,
                      static_cast<unsigned long>(GetCurrentProcessId()), ++s_nSerial);
        m_path = std::filesystem::current_path() / szName;
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
        std::filesystem::create_directories(m_path, ec);
        m_str = m_path.string() + TV_PATH_SEP_STR;
    }
    ~ScratchDir() {
        std::error_code ec;
        // Read-only files would stop the removal on Windows.
        for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            SetFileAttributesA(it->path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        std::filesystem::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return m_str; }
    std::string Sub(const std::string& name) const { return m_str + name; }

  private:
    std::filesystem::path m_path;
    std::string m_str;
};

// Creates (or replaces) a file of nSize bytes of filler.
inline void MakeFile(const std::string& path, uint32_t nSize) {
    HANDLE h =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    std::vector<char> chunk(64 * 1024, 'f');
    while (nSize > 0) {
        DWORD n = nSize < chunk.size() ? nSize : static_cast<DWORD>(chunk.size());
        DWORD dwWritten = 0;
        ASSERT_TRUE(WriteFile(h, chunk.data(), n, &dwWritten, nullptr));
        ASSERT_EQ(dwWritten, n);
        nSize -= n;
    }
    CloseHandle(h);
}

// Appends filler to an existing file until it holds exactly nSize bytes.
inline void PadFile(const std::string& path, uint32_t nSize) {
    HANDLE h =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    DWORD dwSize = GetFileSize(h, nullptr);
    ASSERT_LE(dwSize, nSize);
    SetFilePointer(h, 0, nullptr, FILE_END);
    std::vector<char> fill(nSize - dwSize, 'p');
    DWORD dwWritten = 0;
    if (!fill.empty()) {
        ASSERT_TRUE(
            WriteFile(h, fill.data(), static_cast<DWORD>(fill.size()), &dwWritten, nullptr));
    }
    ASSERT_EQ(GetFileSize(h, nullptr), nSize);
    CloseHandle(h);
}

// Sets the last-write time to a fixed January day plus nHours, so that files
// get distinct, well-ordered ages (in January no clock change intervenes).
inline void SetAge(const std::string& path, int nHours) {
    SYSTEMTIME st = {};
    st.wYear = 2021;
    st.wMonth = 1;
    st.wDay = 10;
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    uint64_t q = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    q += static_cast<uint64_t>(nHours) * 3600ull * 10000000ull;
    ft.dwLowDateTime = static_cast<DWORD>(q);
    ft.dwHighDateTime = static_cast<DWORD>(q >> 32);
    HANDLE h =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);
}

inline std::string ReadAll(const std::string& path) {
    std::string data;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return data;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) data.append(buf, n);
    std::fclose(f);
    return data;
}

inline void WriteText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Names of the plain files of a directory, sorted; empty when it is missing.
inline std::vector<std::string> FileNames(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline bool DirExists(const std::string& dir) {
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec);
}

// Splits a log file's content at CR LF; the text must end in CR LF.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "text after the last CR LF: " << text.substr(pos, 80);
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

}  // namespace tvtest
