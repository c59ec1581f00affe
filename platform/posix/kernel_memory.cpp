// SPDX-License-Identifier: MIT
// VirtualAlloc and VirtualFree for what the library needs of them: a region
// of zeroed read-write pages, reserved and committed in one call, and its
// release as a whole. Such a region goes straight back to the system when it
// is released, so memory taken for a burst does not stay with the process.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/posix/winapi.h"

namespace {

// Every region begins with one page that records its length, so that a
// release (which Windows takes without a size) can unmap the whole mapping.
size_t PageSize() {
    static const size_t s_nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return s_nPage;
}

struct RegionHead {
    size_t nMapped;
};

}  // namespace

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
    // Only what the library asks for: a fresh region, reserved and committed,
    // for reading and writing.
    if (lpAddress != nullptr || dwSize == 0 || flAllocationType != (MEM_COMMIT | MEM_RESERVE) ||
        flProtect != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const size_t nPage = PageSize();
    if (dwSize > SIZE_MAX - 2 * nPage) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const size_t nMapped = nPage + (dwSize + nPage - 1) / nPage * nPage;
    void* p = mmap(nullptr, nMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    static_cast<RegionHead*>(p)->nMapped = nMapped;
    return static_cast<char*>(p) + nPage;
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
    // A release names the region's start and no size, as on Windows.
    const size_t nPage = PageSize();
    if (lpAddress == nullptr || dwSize != 0 || dwFreeType != MEM_RELEASE ||
        reinterpret_cast<uintptr_t>(lpAddress) % nPage != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    void* pHead = static_cast<char*>(lpAddress) - nPage;
    if (munmap(pHead, static_cast<RegionHead*>(pHead)->nMapped) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
