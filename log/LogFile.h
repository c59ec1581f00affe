// SPDX-License-Identifier: MIT
// LogFile: the one diagnostic log writer of the process. Text lines go to
// files in a "Log" directory inside the log's folder; the files rotate past
// 1 MiB and the directory is kept under a size budget (LogDir.cpp). Settings
// come from LOGFILE.INI in that folder.
//
// The folder is the one the host named (IOCP_SetLogDir), else the one the
// environment names (TALVORN_LOG_DIR), else the executable's. The singleton
// is made only when the first line is to be written, with the folder chosen
// by then: the library's load holds its own line back (HoldFirstLine)
// instead of writing it, so that a host that names the folder before
// anything is logged finds every line there and none beside its executable.
// A folder named later applies from then on.
#pragma once

#include <cstdarg>

#include "include/talvorn.h"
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
    // The singleton; the first call constructs it for the folder chosen then
    // (ChosenBaseDir) and writes the held line first. Null when it cannot be
    // allocated. Once it exists no lock is taken: the pointer is read with
    // one atomic load.
    static LogFile* GetInstance();
    // Destroys the singleton, if any. Process detach only, after the last line.
    static void DestroyInstance();

    // ---- before the first line (the library's load), and the host's folder
    // The module name of the singleton's file names ("TALVORN").
    static void NameModule(const char* pszModule);
    // Keeps one line, with the time of this call, to be written first when
    // the singleton comes to be (at once if it exists).
    static void HoldFirstLine(int nLevel, const char* pszText);
    // A folder as the host or the environment gives it, made a base for the
    // writer: its trailing separator added if missing (on Windows '/' counts
    // as one and becomes '\'). kBaseEmpty for "", kBaseTooLong past
    // TALVORN_LOG_DIR_MAX bytes (read no further than that); *pszOut is
    // empty then.
    enum BaseResult { kBaseOk, kBaseEmpty, kBaseTooLong };
    static BaseResult MakeBaseDir(const char* pszDir, char (&szOut)[LOG_PATH_SIZE]);
    // The host's folder (a base from MakeBaseDir), or null for the default
    // again: taken by a singleton made later, and by the one that exists
    // (Rebase).
    static void ChooseBaseDir(const char* pszBase);
    // Where the singleton's base is now: the host's folder, else the one
    // TALVORN_LOG_DIR names, else the executable's directory; empty when the
    // variable names one that does not fit (the writer then drops its lines
    // rather than write where the host did not want them).
    static void ChosenBaseDir(char (&szOut)[LOG_PATH_SIZE]);
    // Closes the file and roots the writer at pszBaseDir, reading its
    // LOGFILE.INI; the next line opens a file there.
    void Rebase(const char* pszBaseDir);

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
    int m_nLevel;                    // lowest level written; atomic (a rebase reads it anew)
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
    // Roots the writer at pszBaseDir (the constructor's and Rebase's part).
    void SetBase(const char* pszBaseDir);
    // WriteToFile with the line's time given (the held line keeps its own).
    void WriteToFileAt(const char* pszMsg, const SYSTEMTIME& stStamp);

    static LogFile* s_pInstance;
};

// The library's way to write a diagnostic line: level 2, through the
// singleton; the line is dropped when there is no writer.
void TvLog(const char* pszFormat, ...) TV_PRINTF_FORMAT(1, 2);
