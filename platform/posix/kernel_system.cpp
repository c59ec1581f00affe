// The tick count and the description of the machine.
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/winapi.h"

ULONGLONG GetTickCount64() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u +
           static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

// The low 32 bits: it wraps after 49.7 days, and its users take differences
// unsigned, so a wrap between two readings does no harm.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
    std::memset(lpSystemInfo, 0, sizeof(*lpSystemInfo));
#if defined(__x86_64__)
    lpSystemInfo->wProcessorArchitecture = 9;  // AMD64
    lpSystemInfo->dwProcessorType = 8664;
#elif defined(__i386__)
    lpSystemInfo->wProcessorArchitecture = 0;  // INTEL
    lpSystemInfo->dwProcessorType = 586;
#elif defined(__aarch64__)
    lpSystemInfo->wProcessorArchitecture = 12;  // ARM64
#else
    lpSystemInfo->wProcessorArchitecture = 0xFFFF;  // unknown
#endif
    const long nPage = sysconf(_SC_PAGESIZE);
    lpSystemInfo->dwPageSize = nPage > 0 ? static_cast<DWORD>(nPage) : 4096;
    // Windows reserves address space in 64 KiB steps; callers that align to
    // the granularity expect that figure.
    lpSystemInfo->dwAllocationGranularity = 65536;
    lpSystemInfo->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    lpSystemInfo->lpMaximumApplicationAddress =
        reinterpret_cast<LPVOID>(sizeof(void*) == 8 ? 0x7FFFFFFEFFFFull : 0x7FFEFFFFull);

    long nCpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (nCpus < 1) nCpus = 1;
    lpSystemInfo->dwNumberOfProcessors = static_cast<DWORD>(nCpus);
    const int nMaskBits = static_cast<int>(sizeof(DWORD_PTR) * 8);
    lpSystemInfo->dwActiveProcessorMask = nCpus >= nMaskBits
                                              ? ~static_cast<DWORD_PTR>(0)
                                              : ((static_cast<DWORD_PTR>(1) << nCpus) - 1);
    lpSystemInfo->wProcessorLevel = 6;
}
