// The library's export table, seen as a host sees it: load the built library
// and look up every implemented export by the name a host uses. On 32-bit
// Windows that is the decorated standard-call name ("_IOCP_AddConnReg@4"),
// on Linux the plain name.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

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

// One row per implemented export. The argument bytes are written out, as they
// appear in exports/TALVORN.def; on 32-bit Windows they are also checked
// against the prototype in talvorn.h.
#if defined(_WIN32) && !defined(_WIN64)
#define TV_EXPORT_ROW(name, bytes)                                                         \
    static_assert(StackBytes<decltype(name)>::value == (bytes), #name ": argument bytes"); \
    constexpr ExportRow k_##name = {#name, (bytes)};
#else
#define TV_EXPORT_ROW(name, bytes) constexpr ExportRow k_##name = {#name, (bytes)};
#endif

TV_EXPORT_ROW(IOCP_Initialize, 0)
TV_EXPORT_ROW(IOCP_UnInitialize, 0)

constexpr ExportRow kExports[] = {
    k_IOCP_Initialize,
    k_IOCP_UnInitialize,
};

std::string DecoratedName(const ExportRow& row) {
    return "_" + std::string(row.pszName) + "@" + std::to_string(row.nArgBytes);
}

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
// A host that knows only the decorated names must not meet a second,
// undecorated table (what --kill-at or a .def without "==" would give).
TEST_F(ExportNames, NoUndecoratedOrHalfDecoratedNames) {
    for (const ExportRow& row : kExports) {
        const std::string plain = row.pszName;
        EXPECT_EQ(Find(plain), nullptr) << plain;
        EXPECT_EQ(Find(plain + "@" + std::to_string(row.nArgBytes)), nullptr) << plain;
    }
}
#endif

// The names lead to the functions themselves: called through the addresses
// looked up, the start-up pair of the loaded library answers 0.
TEST_F(ExportNames, StartUpPairCallsThroughItsExportedName) {
    using Fn = int(TALVORN_CALL*)(void);
    auto pfnInit = reinterpret_cast<Fn>(Find(HostName(k_IOCP_Initialize)));
    auto pfnUninit = reinterpret_cast<Fn>(Find(HostName(k_IOCP_UnInitialize)));
    ASSERT_NE(pfnInit, nullptr);
    ASSERT_NE(pfnUninit, nullptr);
    EXPECT_EQ(pfnInit(), 0);
    EXPECT_EQ(pfnUninit(), 0);
}

}  // namespace
