// SPDX-License-Identifier: MIT
// The library as a host loads it: a small host program and the built library
// are copied into a fresh directory and the host is run there. Loading must
// write "IOCP Initialize" and unloading "IOCP UnInitialize" into the one log
// file in the Log directory beside the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

// Runs the host with one argument and returns its exit status, or -1 when it
// could not be started or did not end within the deadline (it is then ended).
int RunHost(const std::string& host, const std::string& arg, DWORD dwDeadlineMs) {
#if defined(_WIN32)
    std::string cmd = "\"" + host + "\" \"" + arg + "\"";
    std::vector<char> cmdLine(cmd.begin(), cmd.end());
    cmdLine.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(host.c_str(), cmdLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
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
    char* argv[] = {const_cast<char*>(host.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    int rc = posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv, environ);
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
        EXPECT_EQ(RunHost(host, "", 60000), 0);
    }
}

TEST(LibraryLoad, LoadAndUnloadWriteTheFirstAndLastLines) {
    tvtest::ScratchDir dir("load");
    std::string host = dir.Sub(TV_HOST_NAME);
    std::string library = dir.Sub(TV_LIBRARY_NAME);
    std::error_code ec;
    std::filesystem::copy_file(TALVORN_LOADHOST_PATH, host, ec);
    ASSERT_FALSE(ec) << TALVORN_LOADHOST_PATH << ": " << ec.message();
    std::filesystem::copy_file(TALVORN_LIBRARY_PATH, library, ec);
    ASSERT_FALSE(ec) << TALVORN_LIBRARY_PATH << ": " << ec.message();

    ASSERT_EQ(RunHost(host, library, 60000), 0);

    std::string logDir = dir.Path() + "Log" + TV_PATH_SEP_STR;
    std::vector<std::string> names = tvtest::FileNames(logDir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("TALVORN----", 0), 0u) << names[0];
    std::vector<std::string> lines = tvtest::SplitLines(tvtest::ReadAll(logDir + names[0]));
    ASSERT_GE(lines.size(), 2u);
    ASSERT_GE(lines.front().size(), 24u);
    ASSERT_GE(lines.back().size(), 24u);
    EXPECT_EQ(lines.front().substr(24), "IOCP Initialize");
    EXPECT_EQ(lines.back().substr(24), "IOCP UnInitialize");
}
