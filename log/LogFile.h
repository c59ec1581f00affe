// SPDX-License-Identifier: MIT
// LogFile: the one diagnostic log writer of the process. Text lines go to
// files in a "Log" directory beside the host executable; the files rotate
// past 1 MiB and the directory is kept under a size budget (LogDir.cpp).
// Settings come once, at construction, from LOGFILE.INI beside the executable.
#pragma once

#include <cstdarg>

#include "platform/platform.h"

// printf checking of the log formats, where the compiler offers it. Under
// mingw-w64 the runtime's own printf flavour is named by __MINGW_PRINTF_FORMAT.
#if defined(__MINGW_PRINTF_FORMAT)
#define TV_PRINTF_FORMAT(fmt, first) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, first)))
#elif defined(__GNUC__)
#define TV_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define TV_PRINTF_FORMAT(fmt, first)
#endif

#define LOG_PATH_SIZE 260
#define LOG_TEXT_SIZE 10240
// A file that has grown past this many bytes is closed before the next line.
#define LOG_ROTATE_SIZE 0x100000u

class LogFile {
  public:
    // The singleton; the first call constructs it for the executable's
    // directory. Null when it cannot be allocated. No lock is taken: the
    // pointer is read with one atomic load.
    static LogFile* GetInstance();
    // Destroys the singleton, if any. Process detach only, after the last line.
    static void DestroyInstance();

    // A writer rooted at pszBaseDir (a directory path ending in the platform's
    // separator): LOGFILE.INI is read from it and the log goes to its "Log"
    // subdirectory. GetInstance passes GetModuleDir(); tests pass their own.
    // A base whose paths do not fit the 260-byte buffers gives a writer that
    // drops every line.
    explicit LogFile(const char* pszBaseDir);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Formats and appends one line when nLevel >= m_nLevel. A message longer
    // than the line buffer allows is cut; the line end is always written.
    void WriteLog(int nLevel, const char* pszFormat, ...) TV_PRINTF_FORMAT(3, 4);
    void WriteLogV(int nLevel, const char* pszFormat, va_list args);

    void ReadConfig();
    int OpenLogFile();   // 1 when a file is open, 0 when opening failed
    int CloseLogFile();  // always 1
    void WriteToFile(const char* pszMsg);
    void MakeLogFileName();  // leaves m_szLogFile empty when the name does not fit
    void CleanLogDir();      // LogDir.cpp

    // One file-name stamp, "%4d%02d%02d_%02d%02d%02d"; pszOut holds at least 16 bytes.
    static int FormatTimeStamp(const SYSTEMTIME* pst, char* pszOut);
    // The host executable's directory with a trailing separator; empty when it
    // cannot be found or does not fit. Cached for the process once found.
    static const char* GetModuleDir();
    // Creates pszPath and its missing parents, outermost first; -1 when the
    // path holds no separator.
    static int MakeDirs(const char* pszPath);

    // The members are open to the entry point (which names the module) and to
    // the tests; the library's other parts use only GetInstance and WriteLog.
    char m_szIniFile[LOG_PATH_SIZE];
    int m_nSize;                     // budget of the log directory in MiB
    int m_nLevel;                    // lowest level written; not changed after construction
    char m_szLogDir[LOG_PATH_SIZE];  // ends in the separator; empty when unusable
    char m_szLogFile[LOG_PATH_SIZE];
    SYSTEMTIME m_stOpenTime;
    SYSTEMTIME m_stNameTime;
    HANDLE m_hFile;             // null while no file is open
    CRITICAL_SECTION m_csLock;  // a leaf: may be taken under any other lock
    char m_szModule[LOG_PATH_SIZE];
    char m_szLine[LOG_TEXT_SIZE];
    char m_szMsg[LOG_TEXT_SIZE];
    char m_szBaseDir[LOG_PATH_SIZE];  // where LOGFILE.INI and Log/ are looked up

  private:
    static LogFile* s_pInstance;
};

// The library's way to write a diagnostic line: level 2, through the
// singleton; the line is dropped when there is no writer.
void TvLog(const char* pszFormat, ...) TV_PRINTF_FORMAT(1, 2);
