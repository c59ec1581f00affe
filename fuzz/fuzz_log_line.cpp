// SPDX-License-Identifier: MIT
// Fuzzes the formatting of a log line: a message of any length and content
// is cut to fit, the line always ends in CR LF, and nothing is written past
// the line or message buffers (the sanitizers watch the buffers).
#include <cstdint>
#include <filesystem>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/LogFile.h"
#include "platform/platform.h"

namespace {

LogFile* g_pLog = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string strTemplate =
        (std::filesystem::temp_directory_path() / "tvfuzz_log_XXXXXX").string();
    std::vector<char> szDir(strTemplate.begin(), strTemplate.end());
    szDir.push_back('\0');
    if (mkdtemp(szDir.data()) == nullptr) std::abort();
    static std::string s_strDir = std::string(szDir.data()) + TV_PATH_SEP_STR;
    g_pLog = new LogFile(s_strDir.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // The input is the message; a repeat count taken from its first byte
    // makes messages far beyond the buffers without a huge input.
    const size_t nRepeat = nSize != 0 ? 1 + pData[0] % 16 : 1;
    std::string strMsg;
    for (size_t i = 0; i < nRepeat; ++i) strMsg.append(reinterpret_cast<const char*>(pData), nSize);
    g_pLog->WriteLog(2, "%s", strMsg.c_str());

    const size_t nLine = std::strlen(g_pLog->m_szLine);
    if (nLine >= sizeof(g_pLog->m_szLine)) std::abort();
    if (nLine < 24 + 2) std::abort();
    if (g_pLog->m_szLine[nLine - 2] != '\r' || g_pLog->m_szLine[nLine - 1] != '\n') std::abort();
    // The message is the line's text behind the 24-character prefix, up to
    // its first NUL and cut to the room there is.
    const size_t nExpect = std::strlen(strMsg.c_str());
    const size_t nGot = nLine - 24 - 2;
    if (nGot > nExpect || (nGot < nExpect && nLine != sizeof(g_pLog->m_szLine) - 1)) std::abort();
    if (std::memcmp(g_pLog->m_szLine + 24, strMsg.data(), nGot) != 0) std::abort();
    return 0;
}
