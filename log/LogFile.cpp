// SPDX-License-Identifier: MIT
#include "log/LogFile.h"

#include <cstdio>
#include <cstring>
#include <new>

LogFile* LogFile::s_pInstance = nullptr;

namespace {

// snprintf that reports whether the whole text fit; on a cut, the buffer is
// left empty so that no shortened path is ever used.
bool FormatPath(char* pszOut, size_t nSize, const char* pszFormat, const char* pszA,
                const char* pszB = "") {
    int n = std::snprintf(pszOut, nSize, pszFormat, pszA, pszB);
    if (n < 0 || static_cast<size_t>(n) >= nSize) {
        pszOut[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace

LogFile* LogFile::GetInstance() {
    // In the library the entry point creates the writer before any other
    // thread can log. A program that links the core directly has no entry
    // point, and its first lines may come from several threads at once: the
    // pointer is published with one exchange, and a writer that lost the race
    // is discarded before it has opened anything.
    LogFile* pLog = __atomic_load_n(&s_pInstance, __ATOMIC_ACQUIRE);
    if (pLog != nullptr) return pLog;
    LogFile* pNew = new (std::nothrow) LogFile(GetModuleDir());
    if (pNew == nullptr) return nullptr;
    if (__atomic_compare_exchange_n(&s_pInstance, &pLog, pNew, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        return pNew;
    }
    delete pNew;
    return pLog;
}

void LogFile::DestroyInstance() {
    LogFile* pLog = __atomic_exchange_n(&s_pInstance, nullptr, __ATOMIC_ACQ_REL);
    delete pLog;
}

LogFile::LogFile(const char* pszBaseDir) {
    m_szIniFile[0] = '\0';
    m_hFile = nullptr;
    m_nLevel = 2;
    m_nSize = 5;
    // An empty base is no directory at all: rather than fall back on the
    // current directory, the writer is left without one and drops its lines.
    if (pszBaseDir == nullptr || pszBaseDir[0] == '\0' ||
        !FormatPath(m_szBaseDir, sizeof(m_szBaseDir), "%s", pszBaseDir)) {
        m_szBaseDir[0] = '\0';
        m_szLogDir[0] = '\0';
    } else {
        FormatPath(m_szLogDir, sizeof(m_szLogDir), "%sLog%s", m_szBaseDir, TV_PATH_SEP_STR);
    }
    m_szLogFile[0] = '\0';
    GetLocalTime(&m_stOpenTime);
    GetLocalTime(&m_stNameTime);
    std::snprintf(m_szModule, sizeof(m_szModule), "%s", "unknow");
    InitializeCriticalSection(&m_csLock);
    ReadConfig();
}

LogFile::~LogFile() {
    CloseLogFile();
    DeleteCriticalSection(&m_csLock);
}

void LogFile::ReadConfig() {
    // Without a usable path the defaults stand: a profile read with an empty
    // or cut name would look for some other file.
    if (m_szBaseDir[0] == '\0' ||
        !FormatPath(m_szIniFile, sizeof(m_szIniFile), "%sLOGFILE.INI", m_szBaseDir)) {
        return;
    }
    m_nLevel = static_cast<int>(GetPrivateProfileIntA("LOG", "LEVEL", 2, m_szIniFile));
    m_nSize = static_cast<int>(GetPrivateProfileIntA("LOG", "SIZE", 5, m_szIniFile));
    if (m_nSize <= 5 || m_nSize > 1024) m_nSize = 5;
}

namespace {

// The host executable's directory with its trailing separator, or empty.
void FindModuleDir(char* pszDir) {
    pszDir[0] = '\0';
    char szPath[LOG_PATH_SIZE];
    std::memset(szPath, 0, sizeof(szPath));
    // The executable's path (null module), not the library's.
    DWORD dwLen = GetModuleFileNameA(nullptr, szPath, sizeof(szPath));
    if (dwLen == 0 || dwLen >= sizeof(szPath)) return;  // none, or cut
    // Short 8.3 components become long names, so that the INI file and the
    // log directory are the same whichever way the executable was started.
    char szLong[LOG_PATH_SIZE];
    std::memset(szLong, 0, sizeof(szLong));
    DWORD dwLong = GetLongPathNameA(szPath, szLong, sizeof(szLong));
    if (dwLong > 0 && dwLong < sizeof(szLong)) std::memcpy(szPath, szLong, sizeof(szPath));

    const char* pszSep = std::strrchr(szPath, TV_PATH_SEP);
    if (pszSep == nullptr) return;
    size_t nLen = static_cast<size_t>(pszSep - szPath) + 1;
    std::memcpy(pszDir, szPath, nLen);
    pszDir[nLen] = '\0';
}

}  // namespace

const char* LogFile::GetModuleDir() {
    // Found once per process, at the first call; the initialisation of a
    // local static is itself thread-safe, so racing first callers wait for it.
    static char s_szModuleDir[LOG_PATH_SIZE];
    static const bool s_bFound = (FindModuleDir(s_szModuleDir), true);
    (void)s_bFound;
    return s_szModuleDir;
}

int LogFile::FormatTimeStamp(const SYSTEMTIME* pst, char* pszOut) {
    // Sane times give 15 characters; whatever the fields hold, at most 15 are
    // copied, so pszOut's 16 bytes always suffice.
    char szStamp[64];
    int n = std::snprintf(szStamp, sizeof(szStamp), "%4d%02d%02d_%02d%02d%02d", pst->wYear,
                          pst->wMonth, pst->wDay, pst->wHour, pst->wMinute, pst->wSecond);
    if (n < 0) n = 0;
    if (n > 15) n = 15;
    std::memcpy(pszOut, szStamp, static_cast<size_t>(n));
    pszOut[n] = '\0';
    return n;
}

int LogFile::MakeDirs(const char* pszPath) {
    if (PathFileExistsA(pszPath)) return 0;
    const char* pszSep = std::strrchr(pszPath, TV_PATH_SEP);
    if (pszSep == nullptr) return -1;
    char szParent[LOG_PATH_SIZE];
    size_t nLen = static_cast<size_t>(pszSep - pszPath);
    if (nLen >= sizeof(szParent)) return -1;
    std::memcpy(szParent, pszPath, nLen);
    szParent[nLen] = '\0';
    MakeDirs(szParent);
    CreateDirectoryA(pszPath, nullptr);
    return 0;
}

void LogFile::MakeLogFileName() {
    GetLocalTime(&m_stNameTime);
    char szOpen[64];
    char szName[64];
    std::memset(szOpen, 0, sizeof(szOpen));
    std::memset(szName, 0, sizeof(szName));
    FormatTimeStamp(&m_stOpenTime, szOpen);
    FormatTimeStamp(&m_stNameTime, szName);
    int n = std::snprintf(m_szLogFile, sizeof(m_szLogFile), "%s%s----%s----%s.log", m_szLogDir,
                          m_szModule, szOpen, szName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(m_szLogFile)) m_szLogFile[0] = '\0';
}

int LogFile::OpenLogFile() {
    if (m_hFile != nullptr) return 1;
    if (m_szLogDir[0] == '\0') return 0;
    CleanLogDir();  // before the new file exists, so it never counts itself
    GetLocalTime(&m_stOpenTime);
    MakeLogFileName();
    if (m_szLogFile[0] == '\0') return 0;  // the name does not fit
    MakeDirs(m_szLogDir);
    // Shared and appended to, never truncated: a rotation within the same
    // second, or a second process of the same host, reopens the same name.
    // Opened for appending only, so that each line lands at the end of the
    // file in one step: two processes seeking to the end and then writing
    // would write over each other's lines.
    HANDLE hFile = CreateFileA(m_szLogFile, GENERIC_READ | FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE || hFile == nullptr) {
        m_hFile = nullptr;
        return 0;
    }
    m_hFile = hFile;
    return 1;
}

int LogFile::CloseLogFile() {
    if (m_hFile != nullptr) {
        CloseHandle(m_hFile);
        m_hFile = nullptr;
    }
    return 1;
}

void LogFile::WriteToFile(const char* pszMsg) {
    if (m_hFile == nullptr) OpenLogFile();
    if (m_hFile == nullptr) return;  // dropped; the next line tries again

    // Only the low 32 bits: a file this writer produced never nears 4 GiB.
    if (GetFileSize(m_hFile, nullptr) > LOG_ROTATE_SIZE) {
        CloseHandle(m_hFile);
        m_hFile = nullptr;
        if (OpenLogFile() == 0) return;
    }

    SYSTEMTIME st;
    GetLocalTime(&st);
    char szPrefix[32];
    int nPrefix = std::snprintf(szPrefix, sizeof(szPrefix), "%04d-%02d-%02d   %02d:%02d:%02d   ",
                                st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    if (nPrefix < 0) return;
    if (static_cast<size_t>(nPrefix) >= sizeof(szPrefix)) nPrefix = sizeof(szPrefix) - 1;

    // Prefix, message and CR LF always fit: the message is cut to the room
    // left (10213 characters behind the usual 24-character prefix).
    int nRoom = static_cast<int>(sizeof(m_szLine)) - 1 - 2 - nPrefix;
    int n = std::snprintf(m_szLine, sizeof(m_szLine), "%s%.*s\r\n", szPrefix, nRoom, pszMsg);
    if (n < 0) return;
    DWORD dwLen = static_cast<DWORD>(n);
    if (dwLen >= sizeof(m_szLine)) dwLen = sizeof(m_szLine) - 1;

    DWORD dwWritten = 0;
    WriteFile(m_hFile, m_szLine, dwLen, &dwWritten, nullptr);
}

void LogFile::WriteLogV(int nLevel, const char* pszFormat, va_list args) {
    if (nLevel < m_nLevel) return;  // one comparison, no lock
    if (pszFormat == nullptr) return;
    EnterCriticalSection(&m_csLock);
    std::vsnprintf(m_szMsg, sizeof(m_szMsg), pszFormat, args);
    m_szMsg[sizeof(m_szMsg) - 1] = '\0';
    WriteToFile(m_szMsg);
    LeaveCriticalSection(&m_csLock);
}

void LogFile::WriteLog(int nLevel, const char* pszFormat, ...) {
    if (nLevel < m_nLevel) return;
    va_list args;
    va_start(args, pszFormat);
    WriteLogV(nLevel, pszFormat, args);
    va_end(args);
}

void TvLog(const char* pszFormat, ...) {
    LogFile* pLog = LogFile::GetInstance();
    if (pLog == nullptr) return;
    va_list args;
    va_start(args, pszFormat);
    pLog->WriteLogV(2, pszFormat, args);
    va_end(args);
}
