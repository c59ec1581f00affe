// SPDX-License-Identifier: MIT
// The library's export table, seen as a host sees it: load the built library
// and look up every implemented export by the names a host uses. On 32-bit
// Windows those are the decorated standard-call name ("_IOCP_AddConnReg@4")
// and the plain name as an alias of it; on Linux the plain name only.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "talvorn.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// Bytes that a standard-call function of this type pops from the stack on
// 32-bit Windows: every argument takes a multiple of 4 bytes.
template <typename F>
struct StackBytes;
template <typename R, typename... A>
struct StackBytes<R TALVORN_CALL(A...)> {
    static constexpr unsigned value = (0u + ... + static_cast<unsigned>((sizeof(A) + 3) / 4 * 4));
};

struct ExportRow {
    const char* pszName;
    unsigned nArgBytes;  // the number in the decorated name
};

// One row per implemented export: its name and the bytes of its arguments,
// written out as they stand in exports/TALVORN.def. On 32-bit Windows the
// bytes are also checked against the prototype in talvorn.h at compile time.
#define TV_EXPORTS(X)                      \
    X(IOCP_Initialize, 0)                  \
    X(IOCP_UnInitialize, 0)                \
    X(IOCP_StartNetService, 8)             \
    X(IOCP_StopNetService, 0)              \
    X(IOCP_SetTcpConnCallback, 8)          \
    X(IOCP_SetTcpDisCntCallback, 8)        \
    X(IOCP_SetSendCompleteCallBack, 8)     \
    X(IOCP_SetRecvDataCallBack, 8)         \
    X(IOCP_OpenTcpListen, 20)              \
    X(IOCP_CloseTcpListen, 4)              \
    X(IOCP_OpenTcpConn, 16)                \
    X(IOCP_BindTcpConn, 12)                \
    X(IOCP_CloseTcpConn, 4)                \
    X(IOCP_GetConnIOCount, 8)              \
    X(IOCP_AddConnReg, 4)                  \
    X(IOCP_DelConnReg, 4)                  \
    X(IOCP_SendTcpData, 12)                \
    X(IOCP_OpenUdpListen, 16)              \
    X(IOCP_CloseUdpListen, 4)              \
    X(IOCP_SendUdpData, 16)                \
    X(IOCP_SendUdpDataEx, 16)              \
    X(IOCP_GetNetSendBuf, 4)               \
    X(IOCP_FreeNetSendBuf, 4)              \
    X(IOCP_GetVersion, 4)                  \
    X(IOCP_GetConnSendBytes, 8)            \
    X(IOCP_OpenTcpConnAsync, 20)           \
    X(IOCP_SetTcpConnectResultCallback, 8) \
    X(IOCP_GetNetCounters, 4)              \
    X(IOCP_PauseTcpRecv, 4)                \
    X(IOCP_ResumeTcpRecv, 4)               \
    X(IOCP_GetLastNetError, 0)             \
    X(IOCP_GetStatusText, 16)              \
    X(IOCP_GetNetErrorText, 16)            \
    X(IOCP_GetLocalAddr, 8)                \
    X(IOCP_SetIdleTimeout, 8)              \
    X(IOCP_SetLogDir, 4)                   \
    X(IOCP_SetTcpConnCallback6, 8)         \
    X(IOCP_SetRecvDataCallBack6, 8)        \
    X(IOCP_OpenTcpListen6, 20)             \
    X(IOCP_OpenTcpConn6, 16)               \
    X(IOCP_OpenTcpConnAsync6, 20)          \
    X(IOCP_OpenUdpListen6, 16)             \
    X(IOCP_SendUdpData6, 16)               \
    X(IOCP_SendUdpDataEx6, 16)             \
    X(IOCP_GetLocalAddr6, 8)               \
    X(IOCP_GetPeerAddr6, 8)                \
    X(IOCP_ParseAddr, 12)                  \
    X(IOCP_FormatAddr, 20)

#if defined(_WIN32) && !defined(_WIN64)
#define TV_CHECK_ARG_BYTES(name, bytes) \
    static_assert(StackBytes<decltype(name)>::value == (bytes), #name ": argument bytes");
TV_EXPORTS(TV_CHECK_ARG_BYTES)
#endif

#define TV_EXPORT_ROW(name, bytes) {#name, (bytes)},
constexpr ExportRow kExports[] = {TV_EXPORTS(TV_EXPORT_ROW)};

const ExportRow& Row(const std::string& name) {
    for (const ExportRow& row : kExports) {
        if (name == row.pszName) return row;
    }
    throw std::invalid_argument(name + " is not in the export table of this test");
}

#ifdef _WIN32
std::string DecoratedName(const ExportRow& row) {
    return "_" + std::string(row.pszName) + "@" + std::to_string(row.nArgBytes);
}
#endif

class ExportNames : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef _WIN32
        m_hLib = LoadLibraryA(TALVORN_LIBRARY_PATH);
        ASSERT_NE(m_hLib, nullptr) << TALVORN_LIBRARY_PATH << ": error " << GetLastError();
#else
        m_hLib = dlopen(TALVORN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_hLib, nullptr) << dlerror();
#endif
    }
    void TearDown() override {
        if (m_hLib == nullptr) return;
#ifdef _WIN32
        FreeLibrary(static_cast<HMODULE>(m_hLib));
#else
        dlclose(m_hLib);
#endif
    }

    // The address of the export under the name a host of this system uses.
    void* Find(const std::string& name) const {
#ifdef _WIN32
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_hLib), name.c_str()));
#else
        return dlsym(m_hLib, name.c_str());
#endif
    }

    static std::string HostName(const ExportRow& row) {
#ifdef _WIN32
        return DecoratedName(row);
#else
        return row.pszName;
#endif
    }

    void* m_hLib = nullptr;
};

TEST_F(ExportNames, EveryImplementedExportResolves) {
    for (const ExportRow& row : kExports) {
        EXPECT_NE(Find(HostName(row)), nullptr) << HostName(row);
    }
}

#ifdef _WIN32
// The plain names are aliases, not copies or thunks: each leads to the very
// address of its decorated name, so a host may mix both.
TEST_F(ExportNames, PlainNameIsTheDecoratedExport) {
    for (const ExportRow& row : kExports) {
        void* pDecorated = Find(DecoratedName(row));
        EXPECT_NE(pDecorated, nullptr) << DecoratedName(row);
        EXPECT_EQ(Find(row.pszName), pDecorated) << row.pszName;
    }
}

// Only those two names: none half-decorated, as a .def that loses the
// underscore or a link with --kill-at of one form would export.
TEST_F(ExportNames, NoHalfDecoratedNames) {
    for (const ExportRow& row : kExports) {
        const std::string plain = row.pszName;
        EXPECT_EQ(Find(plain + "@" + std::to_string(row.nArgBytes)), nullptr) << plain;
        EXPECT_EQ(Find("_" + plain), nullptr) << plain;
    }
}
#endif

// The names lead to the functions themselves: called through the addresses
// looked up, the start-up pair of the loaded library answers 0.
TEST_F(ExportNames, StartUpPairCallsThroughItsExportedName) {
    using Fn = int(TALVORN_CALL*)(void);
    auto pfnInit = reinterpret_cast<Fn>(Find(HostName(Row("IOCP_Initialize"))));
    auto pfnUninit = reinterpret_cast<Fn>(Find(HostName(Row("IOCP_UnInitialize"))));
    ASSERT_NE(pfnInit, nullptr);
    ASSERT_NE(pfnUninit, nullptr);
    EXPECT_EQ(pfnInit(), 0);
    EXPECT_EQ(pfnUninit(), 0);
}

// The version a host reads at run time is the one of the header it compiles
// against, through the exported name; a null out pointer is refused.
TEST_F(ExportNames, VersionQueryGivesTheHeaderVersion) {
    using Fn = int(TALVORN_CALL*)(TALVORN_DWORD*);
    auto pfnGetVersion = reinterpret_cast<Fn>(Find(HostName(Row("IOCP_GetVersion"))));
    ASSERT_NE(pfnGetVersion, nullptr);
    TALVORN_DWORD dwVersion = 0xFFFFFFFFu;
    EXPECT_EQ(pfnGetVersion(&dwVersion), 0);
    EXPECT_EQ(dwVersion, static_cast<TALVORN_DWORD>(TALVORN_VERSION_NUMBER));
    EXPECT_EQ(dwVersion >> 16, static_cast<TALVORN_DWORD>(TALVORN_VERSION_MAJOR));
    EXPECT_EQ((dwVersion >> 8) & 0xFF, static_cast<TALVORN_DWORD>(TALVORN_VERSION_MINOR));
    EXPECT_EQ(dwVersion & 0xFF, static_cast<TALVORN_DWORD>(TALVORN_VERSION_PATCH));
    EXPECT_EQ(pfnGetVersion(nullptr), 3);
}

#ifdef _WIN32
// The version resource, read as Explorer and installers read it: the numbers
// and strings of talvorn.h, a DLL's file type, the copyright.
TEST(VersionResource, CarriesTheHeaderVersion) {
    DWORD dwHandle = 0;
    const DWORD dwSize = GetFileVersionInfoSizeA(TALVORN_LIBRARY_PATH, &dwHandle);
    ASSERT_NE(dwSize, 0u) << "no version resource, error " << GetLastError();
    std::vector<char> info(dwSize);
    ASSERT_TRUE(GetFileVersionInfoA(TALVORN_LIBRARY_PATH, 0, dwSize, info.data()));

    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT uLen = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&pFixed), &uLen));
    ASSERT_GE(uLen, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(pFixed->dwSignature, 0xFEEF04BDu);
    const DWORD dwMs = (TALVORN_VERSION_MAJOR << 16) | TALVORN_VERSION_MINOR;
    const DWORD dwLs = static_cast<DWORD>(TALVORN_VERSION_PATCH) << 16;
    EXPECT_EQ(pFixed->dwFileVersionMS, dwMs);
    EXPECT_EQ(pFixed->dwFileVersionLS, dwLs);
    EXPECT_EQ(pFixed->dwProductVersionMS, dwMs);
    EXPECT_EQ(pFixed->dwProductVersionLS, dwLs);
    EXPECT_EQ(pFixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    auto value = [&info](const char* pszKey) -> std::string {
        const std::string path = std::string("\\StringFileInfo\\040904B0\\") + pszKey;
        char* pszValue = nullptr;
        UINT uChars = 0;
        if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&pszValue),
                            &uChars) ||
            pszValue == nullptr) {
            return "(none)";
        }
        return std::string(pszValue);
    };
    EXPECT_EQ(value("FileVersion"), TALVORN_VERSION_STRING);
    EXPECT_EQ(value("ProductVersion"), TALVORN_VERSION_STRING);
    EXPECT_EQ(value("ProductName"), "TALVORN");
    EXPECT_EQ(value("OriginalFilename"), "TALVORN.dll");
    EXPECT_NE(value("FileDescription").find("TALVORN"), std::string::npos);
    EXPECT_NE(value("LegalCopyright").find("the TALVORN developers"), std::string::npos);
}
#endif

}  // namespace
