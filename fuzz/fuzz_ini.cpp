// SPDX-License-Identifier: MIT
// Fuzzes the reading of LOGFILE.INI: whatever the file holds, the writer's
// settings come out in range (SIZE 5 or 6..1024) and the profile read of an
// arbitrary key neither crashes nor reads past the file.
#include <cstdint>
#include <filesystem>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/LogFile.h"
#include "platform/platform.h"

namespace {

std::string g_strDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string strTemplate =
        (std::filesystem::temp_directory_path() / "tvfuzz_ini_XXXXXX").string();
    std::vector<char> szDir(strTemplate.begin(), strTemplate.end());
    szDir.push_back('\0');
    if (mkdtemp(szDir.data()) == nullptr) std::abort();
    g_strDir = std::string(szDir.data()) + TV_PATH_SEP_STR;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string strIni = g_strDir + "LOGFILE.INI";
    FILE* pFile = std::fopen(strIni.c_str(), "wb");
    if (pFile == nullptr) std::abort();
    if (nSize != 0) std::fwrite(pData, 1, nSize, pFile);
    std::fclose(pFile);

    LogFile log(g_strDir.c_str());
    if (log.m_nSize != 5 && (log.m_nSize < 6 || log.m_nSize > 1024)) std::abort();

    // A key and a section taken from the input itself, so that names which
    // really occur in the file are tried.
    std::string strKey(reinterpret_cast<const char*>(pData), nSize < 8 ? nSize : 8);
    for (char& c : strKey) {
        if (c == '\0' || c == '\n' || c == '\r') c = 'K';
    }
    (void)GetPrivateProfileIntA("LOG", strKey.c_str(), 7, strIni.c_str());
    (void)GetPrivateProfileIntA(strKey.c_str(), "LEVEL", -3, strIni.c_str());
    return 0;
}
