// SPDX-License-Identifier: MIT
// The library as a host loads it: a small host program and the built library
// are copied into a fresh directory and the host is run there. Loading must
// write "IOCP Initialize" and unloading "IOCP UnInitialize" into the one log
// file in the Log directory beside the host, or, when the host names a
// folder (IOCP_SetLogDir, TALVORN_LOG_DIR), in that folder only.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "include/talvorn.h"
#include "log/log_test_util.h"
#include "platform/platform.h"

#if defined(_WIN32)
#define TV_HOST_NAME "loadhost.exe"
#define TV_EXITHOST_NAME "exithost.exe"
#define TV_LIBRARY_NAME "TALVORN.dll"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#define TV_HOST_NAME "loadhost"
#define TV_EXITHOST_NAME "exithost"
#define TV_LIBRARY_NAME "libtalvorn.so"
#endif

namespace {

const char kLogDirVariable[] = "TALVORN_LOG_DIR";

// The environment of this process without TALVORN_LOG_DIR (ctest gives each
// suite a folder of its own), with pszLogDir as its value if given.
std::vector<std::string> ChildEnvironment(const char* pszLogDir) {
    std::vector<std::string> env;
    const std::string prefix = std::string(kLogDirVariable) + "=";
#if defined(_WIN32)
    char* pBlock = GetEnvironmentStringsA();
    for (const char* p = pBlock; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
        if (_strnicmp(p, prefix.c_str(), prefix.size()) != 0) env.push_back(p);
    }
    if (pBlock != nullptr) FreeEnvironmentStringsA(pBlock);
#else
    for (char** pp = environ; *pp != nullptr; ++pp) {
        if (std::strncmp(*pp, prefix.c_str(), prefix.size()) != 0) env.push_back(*pp);
    }
#endif
    if (pszLogDir != nullptr) env.push_back(prefix + pszLogDir);
    return env;
}

// Runs the host with its arguments and the environment given, and returns
// its exit status, or -1 when it could not be started or did not end within
// the deadline (it is then ended).
int RunHost(const std::string& host, const std::vector<std::string>& args, DWORD dwDeadlineMs,
            const std::vector<std::string>& env = ChildEnvironment(nullptr)) {
#if defined(_WIN32)
    std::string cmd = "\"" + host + "\"";
    for (const std::string& arg : args) cmd += " \"" + arg + "\"";
    std::vector<char> cmdLine(cmd.begin(), cmd.end());
    cmdLine.push_back('\0');
    std::vector<char> block;
    for (const std::string& var : env)
        block.insert(block.end(), var.c_str(), var.c_str() + var.size() + 1);
    block.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(host.c_str(), cmdLine.data(), nullptr, nullptr, FALSE, 0, block.data(),
                        nullptr, &si, &pi)) {
        ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
        return -1;
    }
    int nStatus = -1;
    if (WaitForSingleObject(pi.hProcess, dwDeadlineMs) == WAIT_OBJECT_0) {
        DWORD dwCode = 0;
        GetExitCodeProcess(pi.hProcess, &dwCode);
        nStatus = static_cast<int>(dwCode);
    } else {
        ADD_FAILURE() << "host did not end within " << dwDeadlineMs << " ms";
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return nStatus;
#else
    pid_t pid = 0;
    std::vector<char*> argv = {const_cast<char*>(host.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& var : env) envp.push_back(const_cast<char*>(var.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv.data(), envp.data());
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn failed: " << rc;
        return -1;
    }
    DWORD dwStart = GetTickCount();
    for (;;) {
        int nWait = 0;
        pid_t r = waitpid(pid, &nWait, WNOHANG);
        if (r == pid) return WIFEXITED(nWait) ? WEXITSTATUS(nWait) : 128 + WTERMSIG(nWait);
        if (r < 0) {
            ADD_FAILURE() << "waitpid failed";
            return -1;
        }
        if (GetTickCount() - dwStart > dwDeadlineMs) {
            ADD_FAILURE() << "host did not end within " << dwDeadlineMs << " ms";
            kill(pid, SIGKILL);  // the child this test started
            waitpid(pid, &nWait, 0);
            return -1;
        }
        Sleep(10);
    }
#endif
}

}  // namespace

// A host returns from main while the service is busy, never stopped: its
// workers write log lines (peers reset their connections, datagrams come)
// while the process ends, and the library's unload leaves everything they
// use alone. Each run ends with the host's own status, 0; the sanitizer
// builds see any use of what the unload freed.
TEST(LibraryLoad, ProcessEndingWithTheServiceBusyEndsCleanly) {
    tvtest::ScratchDir dir("exit");
    std::string host = dir.Sub(TV_EXITHOST_NAME);
    std::error_code ec;
    std::filesystem::copy_file(TALVORN_EXITHOST_PATH, host, ec);
    ASSERT_FALSE(ec) << TALVORN_EXITHOST_PATH << ": " << ec.message();
#if defined(_WIN32)
    // The DLL is found beside the host.
    std::filesystem::copy_file(TALVORN_LIBRARY_PATH, dir.Sub(TV_LIBRARY_NAME), ec);
    ASSERT_FALSE(ec) << TALVORN_LIBRARY_PATH << ": " << ec.message();
    const int kRuns = 4;  // a process start under Wine takes about a second
#else
    const int kRuns = 20;
#endif
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(RunHost(host, {""}, 60000), 0);
    }
}

// The one log file in folder/Log: the load's line first, the unload's last.
void ExpectLoadAndUnloadLines(const std::string& folder) {
    std::string logDir = folder + "Log" + TV_PATH_SEP_STR;
    std::vector<std::string> names = tvtest::FileNames(logDir);
    ASSERT_EQ(names.size(), 1u) << logDir;
    EXPECT_EQ(names[0].rfind("TALVORN----", 0), 0u) << names[0];
    std::vector<std::string> lines = tvtest::SplitLines(tvtest::ReadAll(logDir + names[0]));
    ASSERT_GE(lines.size(), 2u);
    ASSERT_GE(lines.front().size(), 24u);
    ASSERT_GE(lines.back().size(), 24u);
    EXPECT_EQ(lines.front().substr(24), "IOCP Initialize");
    EXPECT_EQ(lines.back().substr(24), "IOCP UnInitialize");
}

// The host and the library in a fresh folder of their own.
struct HostCopy {
    tvtest::ScratchDir dir;
    std::string host;
    std::string library;
    explicit HostCopy(const char* pszTag)
        : dir(pszTag), host(dir.Sub(TV_HOST_NAME)), library(dir.Sub(TV_LIBRARY_NAME)) {
        std::error_code ec;
        std::filesystem::copy_file(TALVORN_LOADHOST_PATH, host, ec);
        EXPECT_FALSE(ec) << TALVORN_LOADHOST_PATH << ": " << ec.message();
        std::filesystem::copy_file(TALVORN_LIBRARY_PATH, library, ec);
        EXPECT_FALSE(ec) << TALVORN_LIBRARY_PATH << ": " << ec.message();
    }
};

TEST(LibraryLoad, LoadAndUnloadWriteTheFirstAndLastLines) {
    HostCopy copy("load");
    ASSERT_EQ(RunHost(copy.host, {copy.library}, 60000), 0);
    ExpectLoadAndUnloadLines(copy.dir.Path());
}

// A folder named before anything is logged takes every line, the load's
// included, and nothing goes beside the executable; the call wins over the
// environment. A variable too long for the log's paths leaves the log off.
TEST(LibraryLoad, HostsFolderTakesEveryLine) {
    struct Case {
        const char* pszWhat;
        bool bCall;          // the host calls IOCP_SetLogDir with its folder
        bool bVariable;      // TALVORN_LOG_DIR names a folder
        bool bLongVariable;  // ... one longer than TALVORN_LOG_DIR_MAX
    };
    const Case cases[] = {
        {"named by the call", true, false, false},
        {"named by the environment", false, true, false},
        {"the call over the environment", true, true, false},
        {"a variable too long", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        HostCopy copy("logdir");
        const std::string called = copy.dir.Sub("called");  // no separator at the end
        const std::string named = copy.dir.Sub("named") + TV_PATH_SEP_STR;
        std::vector<std::string> args = {copy.library};
        if (c.bCall) args.push_back(called);
        const std::string tooLong = copy.dir.Path() + std::string(TALVORN_LOG_DIR_MAX, 'd');
        const char* pszVariable =
            c.bVariable ? named.c_str() : (c.bLongVariable ? tooLong.c_str() : nullptr);
        ASSERT_EQ(RunHost(copy.host, args, 60000, ChildEnvironment(pszVariable)), 0);

        EXPECT_FALSE(tvtest::DirExists(copy.dir.Sub("Log"))) << "a line beside the executable";
        if (c.bCall) {
            ExpectLoadAndUnloadLines(called + TV_PATH_SEP_STR);
            EXPECT_FALSE(tvtest::DirExists(named)) << "the environment's folder used as well";
        } else if (c.bVariable) {
            ExpectLoadAndUnloadLines(named);
        } else {
            EXPECT_EQ(tvtest::FileNames(copy.dir.Path()).size(), 2u) << "a file beside the host";
        }
    }
}
