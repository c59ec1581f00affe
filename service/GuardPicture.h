// SPDX-License-Identifier: MIT
// Pictures of the export calls in progress (see ServiceGuard).
#pragma once

#include "platform/platform.h"

// Whether the export calls in progress at one moment have all ended since:
// a picture of every stripe, taken after a change that calls starting later
// are sure to see (a record's block taken out of its pool's chain), and a
// look that tells, without waiting, whether each stripe has since been at 0
// readers or had none then. A thread that stays in one call (inside a
// callback that blocks) keeps the answer false for as long as it stays.
const unsigned kGuardStripes = 64;
// Two sets of stripes, one for each parity of the service epoch (see
// ServiceGuard.h); a picture holds both.
const unsigned kGuardWords = 2 * kGuardStripes;
struct GuardPicture {
    LONG alWords[kGuardWords];
};
void PictureGuards(GuardPicture* pPicture);
bool GuardsPassedSince(const GuardPicture& picture);
// (A stripe counts up to 65535 readers at once: far more threads than a
// host runs share one of 64 stripes.)
