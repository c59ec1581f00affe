// SPDX-License-Identifier: MIT
#include "log/LogFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

LogFile* LogFile::s_pInstance = nullptr;

namespace {

// What the singleton is made from, kept in static storage from the load on
// (no constructor runs for it): the host's folder, the module name and the
// held line. Guarded by a spin lock that also covers the singleton's making,
// so that a folder chosen while the first line is being written is either
// taken by the new writer or applied to it.
struct LoadState {
    char szChosen[LOG_PATH_SIZE];  // the host's base; empty: the default
    char szModule[LOG_PATH_SIZE];  // empty: "unknow"
    char szHeld[128];
    SYSTEMTIME stHeld;
    int nHeldLevel;
    bool bHeld;
};
LoadState s_load;
volatile LONG s_lLoadLock = 0;

class LoadLock {
  public:
    LoadLock() {
        while (__atomic_exchange_n(&s_lLoadLock, 1, __ATOMIC_ACQUIRE) != 0) Sleep(0);
    }
    ~LoadLock() { __atomic_store_n(&s_lLoadLock, 0, __ATOMIC_RELEASE); }
    LoadLock(const LoadLock&) = delete;
    LoadLock& operator=(const LoadLock&) = delete;
};

// The environment's folder, read from the process's environment as it is
// now (on Windows not the C runtime's copy, which a host's later change,
// such as an interpreter's, does not reach). False when it is not set or
// empty; an over-long value comes back whole enough to be refused.
bool ReadLogDirVariable(char* pszOut, size_t nSize) {
    pszOut[0] = '\0';
#if defined(_WIN32)
    const DWORD dwLen =
        GetEnvironmentVariableA("TALVORN_LOG_DIR", pszOut, static_cast<DWORD>(nSize));
    if (dwLen >= nSize) {
        // Does not fit: a value that MakeBaseDir refuses as too long.
        std::memset(pszOut, 'x', nSize - 1);
        pszOut[nSize - 1] = '\0';
        return true;
    }
    return dwLen > 0;
#else
    const char* pszValue = std::getenv("TALVORN_LOG_DIR");
    if (pszValue == nullptr || pszValue[0] == '\0') return false;
    std::snprintf(pszOut, nSize, "%s", pszValue);  // a cut value stays too long to be taken
    return true;
#endif
}

}  // namespace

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
    // Made under the load lock: the folder it takes is the latest one chosen
    // (a choice made meanwhile waits and then rebases it).
    LoadLock lock;
    pLog = __atomic_load_n(&s_pInstance, __ATOMIC_ACQUIRE);
    if (pLog != nullptr) return pLog;
    char szBase[LOG_PATH_SIZE];
    ChosenBaseDir(szBase);
    LogFile* pNew = new (std::nothrow) LogFile(szBase);
    if (pNew == nullptr) return nullptr;
    if (s_load.szModule[0] != '\0') {
        std::snprintf(pNew->m_szModule, sizeof(pNew->m_szModule), "%s", s_load.szModule);
    }
    // The load's line, first and with its own time: written before the
    // pointer is published, while no other thread can reach the writer.
    if (s_load.bHeld) {
        s_load.bHeld = false;
        if (s_load.nHeldLevel >= __atomic_load_n(&pNew->m_nLevel, __ATOMIC_RELAXED)) {
            EnterCriticalSection(&pNew->m_csLock);
            pNew->WriteToFileAt(s_load.szHeld, s_load.stHeld);
            LeaveCriticalSection(&pNew->m_csLock);
        }
    }
    __atomic_store_n(&s_pInstance, pNew, __ATOMIC_RELEASE);
    return pNew;
}

void LogFile::NameModule(const char* pszModule) {
    LoadLock lock;
    std::snprintf(s_load.szModule, sizeof(s_load.szModule), "%s", pszModule);
    LogFile* pLog = __atomic_load_n(&s_pInstance, __ATOMIC_ACQUIRE);
    if (pLog != nullptr) {
        EnterCriticalSection(&pLog->m_csLock);
        std::snprintf(pLog->m_szModule, sizeof(pLog->m_szModule), "%s", pszModule);
        LeaveCriticalSection(&pLog->m_csLock);
    }
}

void LogFile::HoldFirstLine(int nLevel, const char* pszText) {
    {
        LoadLock lock;
        if (__atomic_load_n(&s_pInstance, __ATOMIC_ACQUIRE) == nullptr) {
            std::snprintf(s_load.szHeld, sizeof(s_load.szHeld), "%s", pszText);
            GetLocalTime(&s_load.stHeld);
            s_load.nHeldLevel = nLevel;
            s_load.bHeld = true;
            return;
        }
    }
    GetInstance()->WriteLog(nLevel, "%s", pszText);
}

LogFile::BaseResult LogFile::MakeBaseDir(const char* pszDir, char (&szOut)[LOG_PATH_SIZE]) {
    // The longest base (the folder and a separator) leaves room for "Log",
    // a separator and the longest file name the library writes there:
    // "TALVORN----" and two 15-character stamps with "----" and ".log".
    static_assert(TALVORN_LOG_DIR_MAX + 1 + 4 + 7 + 46 + 1 <= LOG_PATH_SIZE,
                  "the longest folder leaves room for the log's file names");
    szOut[0] = '\0';
    size_t nLen = 0;
    while (nLen <= TALVORN_LOG_DIR_MAX && pszDir[nLen] != '\0') ++nLen;
    if (nLen == 0) return kBaseEmpty;
    if (nLen > TALVORN_LOG_DIR_MAX) return kBaseTooLong;
    std::memcpy(szOut, pszDir, nLen);
#if defined(_WIN32)
    for (size_t i = 0; i < nLen; ++i) {
        if (szOut[i] == '/') szOut[i] = TV_PATH_SEP;
    }
#endif
    if (szOut[nLen - 1] != TV_PATH_SEP) szOut[nLen++] = TV_PATH_SEP;
    szOut[nLen] = '\0';
    return kBaseOk;
}

void LogFile::ChosenBaseDir(char (&szOut)[LOG_PATH_SIZE]) {
    if (s_load.szChosen[0] != '\0') {
        std::memcpy(szOut, s_load.szChosen, sizeof(szOut));
        return;
    }
    char szVariable[LOG_PATH_SIZE];
    if (ReadLogDirVariable(szVariable, sizeof(szVariable))) {
        MakeBaseDir(szVariable, szOut);  // empty when it does not fit: no log
        return;
    }
    std::snprintf(szOut, sizeof(szOut), "%s", GetModuleDir());
}

void LogFile::ChooseBaseDir(const char* pszBase) {
    LoadLock lock;
    if (pszBase == nullptr) {
        s_load.szChosen[0] = '\0';
    } else {
        std::snprintf(s_load.szChosen, sizeof(s_load.szChosen), "%s", pszBase);
    }
    LogFile* pLog = __atomic_load_n(&s_pInstance, __ATOMIC_ACQUIRE);
    if (pLog == nullptr) return;  // the first line makes it there
    char szBase[LOG_PATH_SIZE];
    ChosenBaseDir(szBase);
    pLog->Rebase(szBase);
}

void LogFile::Rebase(const char* pszBaseDir) {
    EnterCriticalSection(&m_csLock);
    CloseLogFile();
    m_szLogFile[0] = '\0';
    SetBase(pszBaseDir);
    ReadConfig();
    LeaveCriticalSection(&m_csLock);
}

void LogFile::DestroyInstance() {
    LogFile* pLog = __atomic_exchange_n(&s_pInstance, nullptr, __ATOMIC_ACQ_REL);
    delete pLog;
}

LogFile::LogFile(const char* pszBaseDir) {
    m_hFile = nullptr;
    SetBase(pszBaseDir);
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

void LogFile::SetBase(const char* pszBaseDir) {
    m_szIniFile[0] = '\0';
    __atomic_store_n(&m_nLevel, 2, __ATOMIC_RELAXED);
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
}

void LogFile::ReadConfig() {
    // Without a usable path the defaults stand: a profile read with an empty
    // or cut name would look for some other file.
    if (m_szBaseDir[0] == '\0' ||
        !FormatPath(m_szIniFile, sizeof(m_szIniFile), "%sLOGFILE.INI", m_szBaseDir)) {
        return;
    }
    __atomic_store_n(&m_nLevel,
                     static_cast<int>(GetPrivateProfileIntA("LOG", "LEVEL", 2, m_szIniFile)),
                     __ATOMIC_RELAXED);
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
    SYSTEMTIME st;
    GetLocalTime(&st);
    WriteToFileAt(pszMsg, st);
}

void LogFile::WriteToFileAt(const char* pszMsg, const SYSTEMTIME& st) {
    if (m_hFile == nullptr) OpenLogFile();
    if (m_hFile == nullptr) return;  // dropped; the next line tries again

    // Only the low 32 bits: a file this writer produced never nears 4 GiB.
    if (GetFileSize(m_hFile, nullptr) > LOG_ROTATE_SIZE) {
        CloseHandle(m_hFile);
        m_hFile = nullptr;
        if (OpenLogFile() == 0) return;
    }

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
    if (nLevel < __atomic_load_n(&m_nLevel, __ATOMIC_RELAXED)) return;  // no lock
    if (pszFormat == nullptr) return;
    EnterCriticalSection(&m_csLock);
    std::vsnprintf(m_szMsg, sizeof(m_szMsg), pszFormat, args);
    m_szMsg[sizeof(m_szMsg) - 1] = '\0';
    WriteToFile(m_szMsg);
    LeaveCriticalSection(&m_csLock);
}

void LogFile::WriteLog(int nLevel, const char* pszFormat, ...) {
    if (nLevel < __atomic_load_n(&m_nLevel, __ATOMIC_RELAXED)) return;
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
