// SPDX-License-Identifier: MIT
// The library's entry point. Loading the library creates the log writer and
// writes the first line; unloading writes the last one and destroys it.
#include <cstdio>

#include "log/LogFile.h"
#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD fdwReason, LPVOID lpReserved) {
    switch (fdwReason) {
        case DLL_PROCESS_ATTACH: {
            LogFile* pLog = LogFile::GetInstance();
            if (pLog != nullptr) {
                std::snprintf(pLog->m_szModule, sizeof(pLog->m_szModule), "%s", "TALVORN");
                pLog->WriteLog(2, "IOCP Initialize");
            }
            break;
        }
        case DLL_PROCESS_DETACH: {
            LogFile* pLog = LogFile::GetInstance();
            if (pLog != nullptr) pLog->WriteLog(2, "IOCP UnInitialize");
            LogFile::DestroyInstance();
            break;
        }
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

namespace {

HINSTANCE OwnModuleHandle() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&OwnModuleHandle), &info) != 0) return info.dli_fbase;
    return nullptr;
}

__attribute__((constructor)) void TvLibraryLoaded() {
    DllMain(OwnModuleHandle(), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void TvLibraryUnloaded() {
    DllMain(OwnModuleHandle(), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
#endif
