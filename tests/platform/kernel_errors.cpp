// SPDX-License-Identifier: MIT
// The errno translation of the posix layer: the numbers the core branches on,
// and what happens to an errno the tables do not know. Only the posix build
// has errno values to translate.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/posix/errors.h"

namespace {

TEST(KernelErrors, SocketErrnoValuesTheCoreTellsApart) {
    const std::pair<int, int> kCases[] = {
        {0, 0},
        {EAGAIN, WSAEWOULDBLOCK},
        {ECONNRESET, WSAECONNRESET},
        {EPIPE, WSAECONNRESET},  // a send on a connection the peer reset
        {ECONNREFUSED, WSAECONNREFUSED},
        {EADDRINUSE, WSAEADDRINUSE},
        {ENOTSOCK, WSAENOTSOCK},
        {EBADF, WSAENOTSOCK},
        {EMFILE, WSAEMFILE},
        {ENOMEM, WSAENOBUFS},
        {ENOTCONN, WSAENOTCONN},
        {ETIMEDOUT, WSAETIMEDOUT},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(TvWsaErrorFromErrno(c.first), c.second) << "errno " << c.first;
    }
}

TEST(KernelErrors, FileErrnoValues) {
    const std::pair<int, DWORD> kCases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND},      {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EEXIST, ERROR_ALREADY_EXISTS},      {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},        {EROFS, ERROR_ACCESS_DENIED},
        {ENOSPC, ERROR_DISK_FULL},           {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
        {EBADF, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(TvWinErrorFromErrno(c.first), c.second) << "errno " << c.first;
    }
}

// An unknown errno becomes the generic failure of each table, is reported on
// stderr the first time only, and never comes back as the raw errno.
TEST(KernelErrors, UnknownErrnoIsReportedOnceAndMappedToAFailure) {
    // Any int that no errno has; a fresh one for each run of the test, since
    // a value is reported only the first time in a process.
    static int s_nRun = 0;
    const int kUnknown = 40000 + ++s_nRun;
    testing::internal::CaptureStderr();
    const DWORD dwFirst = TvWinErrorFromErrno(kUnknown);
    const DWORD dwSecond = TvWinErrorFromErrno(kUnknown);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dwFirst, 31u);  // ERROR_GEN_FAILURE
    EXPECT_EQ(dwSecond, dwFirst);
    EXPECT_NE(report.find(std::to_string(kUnknown)), std::string::npos) << report;
    EXPECT_EQ(report.find('\n'), report.size() - 1) << "reported more than once: " << report;

    testing::internal::CaptureStderr();
    const int nWsa = TvWsaErrorFromErrno(kUnknown);
    const std::string wsaReport = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nWsa, 10107);  // WSASYSCALLFAILURE
    EXPECT_FALSE(wsaReport.empty());
}

}  // namespace
#endif
