// SPDX-License-Identifier: MIT
// The library's entry point. Loading the library holds the log's first line
// back (the host may still name the log's folder); unloading writes the last
// one and destroys the writer (see exports/Library.cpp).
#include "exports/Library.h"
#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD fdwReason, LPVOID lpReserved) {
    (void)hInstance;
    (void)lpReserved;
    switch (fdwReason) {
        case DLL_PROCESS_ATTACH:
            TvLibraryAttach();
            break;
        case DLL_PROCESS_DETACH:
            TvLibraryDetach();
            break;
        default:  // thread attach and detach: nothing to do
            break;
    }
    return TRUE;
}

#if !defined(_WIN32)
// Linux has no entry point for shared libraries; the loader runs these when
// the library is mapped and unmapped, and they stand in for the system's
// process attach and detach calls.
#include <dlfcn.h>

#include <cstdlib>

namespace {

HINSTANCE OwnModuleHandle() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&OwnModuleHandle), &info) != 0) return info.dli_fbase;
    return nullptr;
}

__attribute__((constructor)) void TvLibraryLoaded() {
    DllMain(OwnModuleHandle(), DLL_PROCESS_ATTACH, nullptr);
    // exit() runs this before the libraries' destructors, and the C runtime
    // ties it to this library: an unload runs it (and drops it) first.
    std::atexit(TvLibraryProcessEnding);
}

__attribute__((destructor)) void TvLibraryUnloaded() {
    DllMain(OwnModuleHandle(), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
#endif
