// SPDX-License-Identifier: MIT
// The paths of modules: the executable and loaded shared libraries, and the
// long form of a path (Linux has no short names, so a path is its own long
// form once it is known to exist).
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/posix/errors.h"
#include "platform/posix/files_common.h"

#ifndef ERROR_MOD_NOT_FOUND
#define ERROR_MOD_NOT_FOUND 126
#endif

namespace {

struct ModuleQuery {
    HMODULE hModule;
    struct link_map* lmMain;
    bool bFound;
    bool bMain;
    std::string path;
};

void TakeModule(ModuleQuery* q, const struct link_map* lm) {
    q->bFound = true;
    q->bMain = lm == q->lmMain || lm->l_name == nullptr || lm->l_name[0] == '\0';
    if (!q->bMain) q->path = lm->l_name;
}

// A module handle is either what dlopen returned (the object's link map) or
// the object's base address, as dladdr gives it. The chain of link maps is
// walked inside dl_iterate_phdr, which holds the loader's lock against a
// concurrent dlclose; nothing in here may take the loader's other locks.
int FindLinkMap(struct dl_phdr_info*, size_t, void* pv) {
    ModuleQuery* q = static_cast<ModuleQuery*>(pv);
    for (struct link_map* lm = q->lmMain; lm != nullptr; lm = lm->l_next) {
        if (static_cast<void*>(lm) == q->hModule) {
            TakeModule(q, lm);
            break;
        }
    }
    return 1;  // one visit is enough: the chain was walked whole
}

bool FindModule(ModuleQuery* q) {
    void* pMain = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    if (pMain != nullptr) {
        dlinfo(pMain, RTLD_DI_LINKMAP, &q->lmMain);
        dlclose(pMain);
    }
    if (q->lmMain != nullptr) dl_iterate_phdr(&FindLinkMap, q);
    if (!q->bFound) {
        Dl_info info;
        struct link_map* lm = nullptr;
        if (dladdr1(q->hModule, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) != 0 &&
            info.dli_fbase == q->hModule && lm != nullptr) {
            TakeModule(q, lm);
        }
    }
    return q->bFound;
}

bool ExecutablePath(std::string* pPath) {
    char sz[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    if (n <= 0) return false;
    pPath->assign(sz, static_cast<size_t>(n));
    return true;
}

}  // namespace

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    std::string path;
    bool bMain = hModule == nullptr;
    if (!bMain) {
        ModuleQuery q{hModule, nullptr, false, false, std::string()};
        if (!FindModule(&q)) {
            TvSetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        bMain = q.bMain;
        path = q.path;
    }
    if (bMain && !ExecutablePath(&path)) {
        TvSetLastError(TvWinErrorFromErrno(errno));
        return 0;
    }
    // A buffer too small receives as much as fits, still terminated, and the
    // result is its whole size.
    if (path.size() >= nSize) {
        if (nSize > 0) {
            std::memcpy(lpFilename, path.data(), nSize - 1);
            lpFilename[nSize - 1] = '\0';
        }
        TvSetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, path.c_str(), path.size() + 1);
    TvSetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

DWORD GetLongPathNameA(LPCSTR lpszShortPath, LPSTR lpszLongPath, DWORD cchBuffer) {
    if (lpszShortPath == nullptr) {
        TvSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpszShortPath[0] == '\0') {
        TvSetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    struct stat st;
    if (stat(lpszShortPath, &st) != 0) {
        TvSetLastError(TvMissingPathError(lpszShortPath, errno));
        return 0;
    }
    const size_t nLen = std::strlen(lpszShortPath);
    // Too small: the size needed, terminating zero included; nothing copied.
    if (lpszLongPath == nullptr || nLen >= cchBuffer) return static_cast<DWORD>(nLen + 1);
    std::memmove(lpszLongPath, lpszShortPath, nLen + 1);  // the same buffer may be both
    return static_cast<DWORD>(nLen);
}
