// SPDX-License-Identifier: MIT
// The tick count and the description of the machine.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

// The processors the calling thread may run on, as Windows counts the
// processors of a process restricted to some of them. Under taskset or a
// container's CPU set that is fewer than are online, and the worker count
// follows it. Returns the count and the mask of the allowed processors below
// the mask's width; 0 when the set cannot be read.
long AllowedProcessors(DWORD_PTR* pdwMask) {
    *pdwMask = 0;
    // The kernel refuses a set smaller than its own; grow until it fits.
    for (int nCpus = 1024; nCpus <= 65536; nCpus *= 2) {
        cpu_set_t* pSet = CPU_ALLOC(nCpus);
        if (pSet == nullptr) return 0;
        const size_t nSize = CPU_ALLOC_SIZE(nCpus);
        CPU_ZERO_S(nSize, pSet);
        if (sched_getaffinity(0, nSize, pSet) == 0) {
            const long nCount = CPU_COUNT_S(nSize, pSet);
            const int nMaskBits = static_cast<int>(sizeof(DWORD_PTR) * 8);
            for (int i = 0; i < nMaskBits && i < nCpus; ++i) {
                if (CPU_ISSET_S(i, nSize, pSet)) *pdwMask |= static_cast<DWORD_PTR>(1) << i;
            }
            CPU_FREE(pSet);
            return nCount;
        }
        CPU_FREE(pSet);
        if (errno != EINVAL) return 0;
    }
    return 0;
}

}  // namespace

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

    DWORD_PTR dwMask = 0;
    long nCpus = AllowedProcessors(&dwMask);
    if (nCpus < 1) nCpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (nCpus < 1) nCpus = 1;
    lpSystemInfo->dwNumberOfProcessors = static_cast<DWORD>(nCpus);
    if (dwMask == 0) {
        // No set, or only processors beyond the mask's width: the first ones.
        const int nMaskBits = static_cast<int>(sizeof(DWORD_PTR) * 8);
        dwMask = nCpus >= nMaskBits ? ~static_cast<DWORD_PTR>(0)
                                    : ((static_cast<DWORD_PTR>(1) << nCpus) - 1);
    }
    lpSystemInfo->dwActiveProcessorMask = dwMask;
    lpSystemInfo->wProcessorLevel = 6;
}
