// SPDX-License-Identifier: MIT
// Regions of pages as the pools take them for their large blocks: zeroed and
// writable at once, and released as a whole by their start, with no size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace {

TEST(KernelMemory, VirtualAllocGivesZeroedPagesReleasedAsAWhole) {
    const SIZE_T nSize = 3 * 65536 + 100;
    char* p =
        static_cast<char*>(VirtualAlloc(nullptr, nSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr) << GetLastError();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u) << "not on a page boundary";
    bool bZero = true;
    for (SIZE_T i = 0; i < nSize; ++i) bZero = bZero && p[i] == 0;
    EXPECT_TRUE(bZero);
    std::memset(p, 0x5A, nSize);
    // A release names the whole region: a size is refused.
    SetLastError(0);
    EXPECT_FALSE(VirtualFree(p, nSize, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(p[nSize - 1], 0x5A) << "the refused release touched the region";
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE)) << GetLastError();
}

}  // namespace
