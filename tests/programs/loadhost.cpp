// SPDX-License-Identifier: MIT
// A minimal host: loads the library from its own directory, starts and stops
// Windows Sockets through it and unloads it again, as a host program does at
// its beginning and end. The load and unload write the log's first and last
// lines beside this executable, or in the folder given as second argument,
// which it names with IOCP_SetLogDir before anything else.
//
//     loadhost LIBRARY [LOG_FOLDER]     (on Windows LIBRARY is not used)
//
// Exit status: 0 done, 2 the library did not load, 3 an export is missing,
// 4 an export returned a failure.

// talvorn.h first: on Windows it brings in the socket headers before windows.h.
#include "talvorn.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

typedef int(TALVORN_CALL* PlainExport)(void);
typedef int(TALVORN_CALL* LogDirExport)(const char*);

int main(int argc, char** argv) {
#if defined(_WIN32)
    // The executable's directory is searched first, so the copy beside it is found.
    HMODULE hLib = LoadLibraryA("TALVORN.dll");
    if (hLib == nullptr) {
        std::fprintf(stderr, "loadhost: LoadLibrary failed (%lu)\n", GetLastError());
        return 2;
    }
    PlainExport pfnInit = reinterpret_cast<PlainExport>(GetProcAddress(hLib, "_IOCP_Initialize@0"));
    PlainExport pfnUninit =
        reinterpret_cast<PlainExport>(GetProcAddress(hLib, "_IOCP_UnInitialize@0"));
    // Through a data pointer: FARPROC is a function of another type.
    LogDirExport pfnSetLogDir = reinterpret_cast<LogDirExport>(
        reinterpret_cast<void*>(GetProcAddress(hLib, "_IOCP_SetLogDir@4")));
#else
    // Linux searches no executable directory: the path comes as argument.
    const char* pszLib = argc > 1 ? argv[1] : "./libtalvorn.so";
    void* hLib = dlopen(pszLib, RTLD_NOW | RTLD_LOCAL);
    if (hLib == nullptr) {
        std::fprintf(stderr, "loadhost: dlopen failed: %s\n", dlerror());
        return 2;
    }
    PlainExport pfnInit = reinterpret_cast<PlainExport>(dlsym(hLib, "IOCP_Initialize"));
    PlainExport pfnUninit = reinterpret_cast<PlainExport>(dlsym(hLib, "IOCP_UnInitialize"));
    LogDirExport pfnSetLogDir = reinterpret_cast<LogDirExport>(dlsym(hLib, "IOCP_SetLogDir"));
#endif
    if (pfnInit == nullptr || pfnUninit == nullptr || pfnSetLogDir == nullptr) {
        std::fprintf(stderr, "loadhost: export missing\n");
        return 3;
    }
    if (argc > 2 && pfnSetLogDir(argv[2]) != 0) {
        std::fprintf(stderr, "loadhost: IOCP_SetLogDir refused %s\n", argv[2]);
        return 4;
    }
    int nInit = pfnInit();
    int nUninit = pfnUninit();
#if defined(_WIN32)
    FreeLibrary(hLib);
#else
    dlclose(hLib);
#endif
    if (nInit != 0 || nUninit != 0) {
        std::fprintf(stderr, "loadhost: IOCP_Initialize %d, IOCP_UnInitialize %d\n", nInit,
                     nUninit);
        return 4;
    }
    return 0;
}
