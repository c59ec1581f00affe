// SPDX-License-Identifier: MIT
// System time, local time, and the conversions between FILETIME, SYSTEMTIME
// and the DOS date and time of the FAT file systems.
#include <time.h>

#include "platform/posix/errors.h"
#include "platform/posix/files_common.h"

namespace {

// A tick is 100 ns, the unit of FILETIME; a millisecond is therefore 10000 ticks.
constexpr uint64_t kTicksPerSecond = 10000000ull;
constexpr uint64_t kTicksPerDay = 86400ull * kTicksPerSecond;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back; eras of 400 years repeat exactly, which keeps both directions exact.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the year before, so a leap day falls at the
    // end of the shifted year and moves no other month.
    y -= m <= 2;
    // The 399 makes the division round down for negative years too, which keeps yoe within 0 to
    // 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 gives the days before a month: April is month
    // 1, and 155 / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 of them lie between 0000-03-01 and 1970-01-01, so
    // 1970-01-01 itself gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* py, unsigned* pm, unsigned* pd) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Taking out the leap days first leaves years of 365 days. The last term matters only on the
    // era's final day: doe 146096 gives 145999 / 365 = 399, where without it the result would be
    // year 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula of DaysFromCivil: day 306 gives 1532 / 153 = 10, which is January
    // and so belongs to the next calendar year.
    const unsigned mp = (5 * doy + 2) / 153;
    *pd = doy - (153 * mp + 2) / 5 + 1;
    *pm = mp < 10 ? mp + 3 : mp - 9;
    *py = static_cast<int64_t>(yoe) + era * 400 + (*pm <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1 to 12, since it indexes the table unchecked.
unsigned DaysInMonth(unsigned y, unsigned m) {
    static const unsigned s_anDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : s_anDays[m - 1];
}

void SystemTimeFromTm(const struct tm& tm, long nNanoseconds, LPSYSTEMTIME pst) {
    pst->wYear = static_cast<WORD>(tm.tm_year + 1900);
    pst->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    pst->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    pst->wDay = static_cast<WORD>(tm.tm_mday);
    pst->wHour = static_cast<WORD>(tm.tm_hour);
    pst->wMinute = static_cast<WORD>(tm.tm_min);
    // A leap second, where the C library reports one, is folded into :59.
    pst->wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    // Cuts off rather than rounds, so 999999999 ns stays 999 and never becomes 1000.
    pst->wMilliseconds = static_cast<WORD>(nNanoseconds / 1000000L);
}

}  // namespace

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    SystemTimeFromTm(tm, ts.tv_nsec, lpSystemTime);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    SystemTimeFromTm(tm, ts.tv_nsec, lpSystemTime);
}

// Skips SYSTEMTIME, whose finest field is the millisecond.
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *lpSystemTimeAsFileTime = TvFileTimeFromTimespec(ts);
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    const uint64_t q = TvFileTimeToU64(*lpFileTime);
    // Windows takes FILETIME as a signed 64-bit count and refuses negatives.
    if (q >> 63) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t nDays = static_cast<int64_t>(q / kTicksPerDay);
    uint64_t r = q % kTicksPerDay;
    int64_t y;
    unsigned m, d;
    CivilFromDays(nDays - kDays1601To1970, &y, &m, &d);
    lpSystemTime->wYear = static_cast<WORD>(y);
    lpSystemTime->wMonth = static_cast<WORD>(m);
    lpSystemTime->wDay = static_cast<WORD>(d);
    // Day 0 must give 1, as Sunday is 0. For 1970-01-01, 134775 % 7 = 4, a Thursday.
    lpSystemTime->wDayOfWeek = static_cast<WORD>((nDays + 1) % 7);  // 1601-01-01 was a Monday
    lpSystemTime->wHour = static_cast<WORD>(r / (3600 * kTicksPerSecond));
    r %= 3600 * kTicksPerSecond;
    lpSystemTime->wMinute = static_cast<WORD>(r / (60 * kTicksPerSecond));
    r %= 60 * kTicksPerSecond;
    lpSystemTime->wSecond = static_cast<WORD>(r / kTicksPerSecond);
    r %= kTicksPerSecond;
    // Ticks below a millisecond are dropped, so converting back can give a slightly earlier time.
    lpSystemTime->wMilliseconds = static_cast<WORD>(r / 10000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    const SYSTEMTIME& st = *lpSystemTime;
    // The month is tested before DaysInMonth uses it. The year limits keep the day count from
    // going negative and the tick count below 2^63. wDayOfWeek is neither checked nor used.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t nDays = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
    const uint64_t q = static_cast<uint64_t>(nDays) * kTicksPerDay +
                       (st.wHour * 3600ull + st.wMinute * 60ull + st.wSecond) * kTicksPerSecond +
                       st.wMilliseconds * 10000ull;
    *lpFileTime = TvU64ToFileTime(q);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
    const uint64_t q = TvFileTimeToU64(*lpFileTime);
    if (q >> 63) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The zone's offset from UTC at that instant, daylight saving included.
    const int64_t nUnix = static_cast<int64_t>(q / kTicksPerSecond) -
                          static_cast<int64_t>(kTvFileTimeUnixEpoch / kTicksPerSecond);
    const time_t t = static_cast<time_t>(nUnix);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // tm_gmtoff is in seconds east of UTC: one hour east adds 36000000000 ticks. The offset is
    // added to the full count, so fractions of a second survive.
    const int64_t nOffset =
        static_cast<int64_t>(tm.tm_gmtoff) * static_cast<int64_t>(kTicksPerSecond);
    const int64_t nLocal = static_cast<int64_t>(q) + nOffset;
    // West of UTC, a time in the first hours of 1601 would fall before the epoch.
    if (nLocal < 0) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpLocalFileTime = TvU64ToFileTime(static_cast<uint64_t>(nLocal));
    return TRUE;
}

// The date holds the day in bits 0 to 4, the month in 5 to 8 and the year above, so 1980-01-01 is
// 33. Seconds are stored halved: 59 becomes 29, which stands for 58. Both outputs stay untouched
// on failure.
BOOL FileTimeToDosDateTime(const FILETIME* lpFileTime, WORD* lpFatDate, WORD* lpFatTime) {
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(lpFileTime, &st)) return FALSE;
    // Seven bits of year from 1980: the DOS calendar ends with 2107.
    if (st.wYear < 1980 || st.wYear > 2107) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpFatDate = static_cast<WORD>(((st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay);
    *lpFatTime = static_cast<WORD>((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
    return TRUE;
}
