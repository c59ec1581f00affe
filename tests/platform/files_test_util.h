// SPDX-License-Identifier: MIT
// Helpers of the platform conformance tests.
#pragma once

#include <chrono>

#include "platform/platform.h"

namespace tvtest {

// True when the Windows build runs under Wine. Where Wine differs from
// Windows, a case skips there with the reason instead of asking less of the
// posix layer.
inline bool OnWine() {
#ifdef _WIN32
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    return hNtdll != nullptr && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Waits until pred() holds, for at most dwMs milliseconds.
template <typename Pred>
bool WaitUntil(Pred pred, DWORD dwMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        Sleep(1);
    }
    return true;
}

}  // namespace tvtest
