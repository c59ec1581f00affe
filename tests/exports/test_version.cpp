// SPDX-License-Identifier: MIT
// The version macros a host tests for an addition with at compile time.
#include <gtest/gtest.h>

#include "talvorn.h"

namespace {

// As the header documents it for hosts that may meet an older header.
#if defined(TALVORN_VERSION_AT_LEAST)
#if TALVORN_VERSION_AT_LEAST(1, 1, 0)
#define TV_SEES_1_1_0 1
#endif
#endif
#ifndef TV_SEES_1_1_0
#error "the documented test for an addition of 1.1.0 fails in this header"
#endif

constexpr int kMajor = TALVORN_VERSION_MAJOR;
constexpr int kMinor = TALVORN_VERSION_MINOR;
constexpr int kPatch = TALVORN_VERSION_PATCH;

TEST(VersionMacros, AtLeastComparesWholeVersions) {
    struct Case {
        int major, minor, patch;
        bool atLeast;
    };
    // Around this header's version: each part counts, the major one most.
    const Case cases[] = {
        {kMajor, kMinor, kPatch, true},
        {kMajor, kMinor, kPatch + 1, false},
        {kMajor, kMinor + 1, 0, false},
        {kMajor + 1, 0, 0, false},
        {kMajor, 0, 0, true},
        {kMajor - 1, 255, 255, true},
        {1, 0, 0, true},  // every header is at least the first release
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TALVORN_VERSION_AT_LEAST(c.major, c.minor, c.patch), c.atLeast)
            << c.major << "." << c.minor << "." << c.patch;
    }
}

// The form of IOCP_GetVersion(), so that a run-time version compares too.
TEST(VersionMacros, NumberIsTheOneOfTheParts) {
    EXPECT_EQ(TALVORN_MAKE_VERSION(1, 2, 3), 0x010203);
    EXPECT_EQ(TALVORN_VERSION_NUMBER, TALVORN_MAKE_VERSION(kMajor, kMinor, kPatch));
}

}  // namespace
