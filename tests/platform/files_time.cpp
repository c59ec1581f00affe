// SPDX-License-Identifier: MIT
// Times: the FILETIME and SYSTEMTIME conversions, DOS date and time as the
// log housekeeping orders files by them, and the clock readings.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "files_test_util.h"
#include "platform/platform.h"

namespace {

// Checks the time conversions against tables of fixed instants, and the clock functions against
// one another. Rows are built as broken-down times, and SystemTimeToFileTime turns them into a
// FILETIME, so the round-trip and DOS cases both depend on that step. Comparisons and differences
// use one 64-bit count of 100 ns ticks since 1601 instead of the two halves. Rows that Wine
// answers differently are left out when running there. The tests share only constants, so their
// order does not matter.
uint64_t U64(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
// Inverse of U64: the cast keeps the low 32 bits, so 0x8000000000000000 becomes low 0 and high
// 0x80000000.
FILETIME Ft(uint64_t q) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(q);
    ft.dwHighDateTime = static_cast<DWORD>(q >> 32);
    return ft;
}
// Does no range check, so the refusal test can build impossible dates with it. wDayOfWeek stays 0,
// which is why the tables carry the expected weekday separately.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    SYSTEMTIME st = {};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

// 134774 days lie between 1601 and 1970; times 86400 seconds and 10000000 ticks gives this number.
constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 as a FILETIME

TEST(FilesTime, SystemTimeAndFileTimeConvertBothWays) {
    struct Case {
        SYSTEMTIME st;
        uint64_t q;
        WORD wDayOfWeek;
    };
    // Expected ticks are the epoch plus Unix seconds times 10000000 plus milliseconds times 10000,
    // so 500 ms adds 5000000. The 2000 row covers a century year that is a leap year.
    const Case kCases[] = {
        {St(1601, 1, 1), 0, 1},  // Monday
        {St(1970, 1, 1), kUnixEpoch, 4},
        {St(2000, 2, 29, 12, 0, 0, 500), kUnixEpoch + 951825600ull * 10000000 + 5000000, 2},
        {St(2024, 3, 5, 14, 7, 9), kUnixEpoch + 1709647629ull * 10000000, 2},
        {St(2107, 12, 31, 23, 59, 59, 999), kUnixEpoch + 4354819199ull * 10000000 + 9990000, 6},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.st.wYear);
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ(U64(ft), c.q);
        SYSTEMTIME back = {};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wMinute, c.st.wMinute);
        EXPECT_EQ(back.wSecond, c.st.wSecond);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
        EXPECT_EQ(back.wDayOfWeek, c.wDayOfWeek);
    }
}

TEST(FilesTime, InvalidSystemTimesAreRefused) {
    // Each entry breaks one rule and is valid otherwise, so an acceptance points at the missing
    // check. December 31, 1600 is a real date, but lies before tick 0.
    std::vector<SYSTEMTIME> bad = {
        St(2024, 13, 1),          St(2024, 0, 1),
        St(2024, 4, 31),          St(2024, 1, 0),
        St(2024, 1, 32),          St(1600, 12, 31),
        St(2024, 1, 1, 24),       St(2024, 1, 1, 0, 60),
        St(2024, 1, 1, 0, 0, 60), St(2024, 1, 1, 0, 0, 0, 1000),
    };
    // Wine's check of the day allows February 29 in every year.
    if (!tvtest::OnWine()) {
        // 2023 is not divisible by 4; 2100 is, but as a century not divisible by 400 it has no
        // February 29 either.
        bad.push_back(St(2023, 2, 29));
        bad.push_back(St(2100, 2, 29));
    }
    for (const SYSTEMTIME& st : bad) {
        SCOPED_TRACE(testing::Message()
                     << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour << ":"
                     << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds);
        FILETIME ft;
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
    }
    // The counterpart: a real leap day must pass, so refusing every February 29 would fail here.
    SYSTEMTIME leap = St(2024, 2, 29);
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
}

// Date: bits 9-15 year - 1980, 5-8 month, 0-4 day. Time: bits 11-15 hour,
// 5-10 minute, 0-4 second / 2 (an odd second goes down).
TEST(FilesTime, DosDateAndTimeOfKnownInstants) {
    struct Case {
        SYSTEMTIME st;
        bool bOk;
        WORD wDate;
        WORD wTime;
    };
    // 2107 is the last year that fits, since 127 fills the seven year bits: 0xFE00 | 0x180 | 0x1F
    // gives 0xFF9F. Second 9 is stored as 4, and 10.999 as 5.
    const Case kCases[] = {
        {St(1980, 1, 1), true, 0x0021, 0x0000},
        {St(2024, 3, 5, 14, 7, 9), true, (44 << 9) | (3 << 5) | 5, (14 << 11) | (7 << 5) | 4},
        {St(2024, 3, 5, 14, 7, 10, 999), true, (44 << 9) | (3 << 5) | 5, (14 << 11) | (7 << 5) | 5},
        {St(2021, 12, 31, 23, 59, 59), true, (41 << 9) | (12 << 5) | 31,
         (23 << 11) | (59 << 5) | 29},
        {St(2107, 12, 31, 23, 59, 58), true, 0xFF9F, 0xBF7D},
        {St(1979, 12, 31, 23, 59, 59), false, 0, 0},
        {St(2108, 1, 1), false, 0, 0},
    };
    for (const Case& c : kCases) {
        // Wine converts years past 2107 too, with the year bits wrapped.
        if (c.st.wYear > 2107 && tvtest::OnWine()) continue;
        SCOPED_TRACE(testing::Message()
                     << c.st.wYear << "-" << c.st.wMonth << "-" << c.st.wDay << " " << c.st.wHour
                     << ":" << c.st.wMinute << ":" << c.st.wSecond);
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        // No row expects 0xFFFF, so a call that reports success without writing its results is
        // caught.
        WORD wDate = 0xFFFF, wTime = 0xFFFF;
        EXPECT_EQ(FileTimeToDosDateTime(&ft, &wDate, &wTime) != FALSE, c.bOk);
        if (c.bOk) {
            EXPECT_EQ(wDate, c.wDate);
            EXPECT_EQ(wTime, c.wTime);
        }
    }
}

TEST(FilesTime, ClockReadingsAgreeWithEachOther) {
    // Read the clocks until a reading does not straddle a second boundary.
    for (int nTry = 0; nTry < 5; ++nTry) {
        SYSTEMTIME stUtc, stLocal, stFromFt, stLocalFromFt;
        FILETIME ftNow, ftLocal;
        GetSystemTime(&stUtc);
        GetLocalTime(&stLocal);
        GetSystemTimeAsFileTime(&ftNow);
        ASSERT_TRUE(FileTimeToSystemTime(&ftNow, &stFromFt));
        ASSERT_TRUE(FileTimeToLocalFileTime(&ftNow, &ftLocal));
        ASSERT_TRUE(FileTimeToSystemTime(&ftLocal, &stLocalFromFt));
        // Readings at 12:59:59.999 and 13:00:00.000 would differ in hour and minute too, so such a
        // pair is dropped before anything is compared.
        if (stUtc.wSecond != stFromFt.wSecond || stLocal.wSecond != stLocalFromFt.wSecond) {
            continue;
        }
        // Milliseconds get only a range check, because they may differ between two readings within
        // the same second.
        EXPECT_LT(stUtc.wMilliseconds, 1000);
        EXPECT_EQ(stUtc.wDayOfWeek, stFromFt.wDayOfWeek);
        EXPECT_EQ(stUtc.wDay, stFromFt.wDay);
        EXPECT_EQ(stUtc.wHour, stFromFt.wHour);
        EXPECT_EQ(stUtc.wMinute, stFromFt.wMinute);
        EXPECT_EQ(stLocal.wDay, stLocalFromFt.wDay);
        EXPECT_EQ(stLocal.wHour, stLocalFromFt.wHour);
        EXPECT_EQ(stLocal.wMinute, stLocalFromFt.wMinute);
        EXPECT_EQ(stLocal.wDayOfWeek, stLocalFromFt.wDayOfWeek);
        // Zones lie within 14 hours of UTC, in steps of a quarter hour.
        const int64_t nOffset = static_cast<int64_t>(U64(ftLocal) - U64(ftNow));
        // The unsigned difference wraps west of UTC and the cast makes it negative: five hours
        // behind is -180000000000, which is exactly -20 quarter hours.
        EXPECT_LE(nOffset < 0 ? -nOffset : nOffset, 14ll * 3600 * 10000000);
        EXPECT_EQ(nOffset % (15ll * 60 * 10000000), 0);
        return;
    }
    ADD_FAILURE() << "the clock readings never agreed on the second";
}

TEST(FilesTime, FileTimesBeyondTheSignedRangeAreRefused) {
    // The smallest value with the top bit set, which is negative when read as a signed 64-bit
    // number.
    const FILETIME ft = Ft(0x8000000000000000ull);
    SYSTEMTIME st;
    EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
    WORD wDate, wTime;
    EXPECT_FALSE(FileTimeToDosDateTime(&ft, &wDate, &wTime));
}

}  // namespace
