// SPDX-License-Identifier: MIT
// The log writer: configuration, names and line layout, rotation at 1 MiB,
// failed opens, long messages and many writing threads. Each test roots its
// own writer in a scratch directory, as the singleton is rooted beside the
// host executable.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/LogFile.h"
#include "log/log_test_util.h"

using tvtest::FileNames;
using tvtest::ReadAll;
using tvtest::ScratchDir;
using tvtest::SplitLines;

namespace {

std::unique_ptr<LogFile> MakeWriter(const ScratchDir& dir, const char* pszIni = nullptr) {
    if (pszIni != nullptr) tvtest::WriteText(dir.Sub("LOGFILE.INI"), pszIni);
    auto pLog = std::make_unique<LogFile>(dir.Path().c_str());
    std::snprintf(pLog->m_szModule, sizeof(pLog->m_szModule), "%s", "TALVORN");
    return pLog;
}

std::string LogDirOf(const ScratchDir& dir) { return dir.Path() + "Log" + TV_PATH_SEP_STR; }

// The message of one line, after its 24-character date and time prefix.
std::string MessageOf(const std::string& line) {
    static const std::regex prefix(R"(\d{4}-\d{2}-\d{2}   \d{2}:\d{2}:\d{2}   )");
    if (line.size() < 24 || !std::regex_match(line.substr(0, 24), prefix)) {
        ADD_FAILURE() << "bad line prefix: " << line.substr(0, 40);
        return std::string();
    }
    return line.substr(24);
}

std::vector<std::string> Messages(const std::string& text) {
    std::vector<std::string> msgs;
    for (const std::string& line : SplitLines(text)) msgs.push_back(MessageOf(line));
    return msgs;
}

std::vector<std::string> MessagesIn(const std::string& path) { return Messages(ReadAll(path)); }

// Waits, with a deadline, until the local clock enters a new second; after
// it, the caller has most of a second in which file names stay the same.
bool WaitForNextSecond() {
    SYSTEMTIME st0;
    GetLocalTime(&st0);
    DWORD dwStart = GetTickCount();
    for (;;) {
        SYSTEMTIME st;
        GetLocalTime(&st);
        if (st.wSecond != st0.wSecond) return true;
        if (GetTickCount() - dwStart > 3000) return false;
        Sleep(2);
    }
}

}  // namespace

TEST(LogConfig, IniValuesAndDefaults) {
    struct Case {
        const char* pszIni;  // null: no LOGFILE.INI at all
        int nSize;
        int nLevel;
    } cases[] = {
        {nullptr, 5, 2},
        {"[LOG]\r\nSIZE=3\r\n", 5, 2},
        {"[LOG]\r\nSIZE=6\r\n", 6, 2},
        {"[LOG]\r\nSIZE=1024\r\n", 1024, 2},
        {"[LOG]\r\nSIZE=1025\r\n", 5, 2},
        {"[LOG]\r\nSIZE=0\r\n", 5, 2},
        {"[LOG]\r\nSIZE=-7\r\n", 5, 2},
        {"[LOG]\r\nLEVEL=3\r\n", 5, 3},
        {"[LOG]\r\nLEVEL=0\r\nSIZE=100\r\n", 100, 0},
        {"[OTHER]\r\nLEVEL=4\r\nSIZE=50\r\n", 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszIni == nullptr ? "no LOGFILE.INI" : c.pszIni);
        ScratchDir dir("cfg");
        auto pLog = MakeWriter(dir, c.pszIni);
        EXPECT_EQ(pLog->m_nSize, c.nSize);
        EXPECT_EQ(pLog->m_nLevel, c.nLevel);
        EXPECT_EQ(std::string(pLog->m_szIniFile), dir.Path() + "LOGFILE.INI");
        EXPECT_EQ(std::string(pLog->m_szLogDir), LogDirOf(dir));
        EXPECT_EQ(pLog->m_hFile, nullptr);
        EXPECT_STREQ(pLog->m_szLogFile, "");
        // Construction reads the configuration and touches nothing else.
        EXPECT_FALSE(tvtest::DirExists(LogDirOf(dir)));
    }
}

TEST(LogConfig, ModuleNameIsUnknownUntilTheEntryPointNamesIt) {
    ScratchDir dir("module");
    LogFile log(dir.Path().c_str());
    EXPECT_STREQ(log.m_szModule, "unknow");
    log.WriteLog(2, "first");
    std::vector<std::string> names = FileNames(LogDirOf(dir));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("unknow----", 0), 0u) << names[0];
}

TEST(LogWriter, LevelDecidesWhatIsWritten) {
    struct Case {
        const char* pszIni;
        std::vector<std::string> written;  // of the messages at levels 0, 1, 2, 3
    } cases[] = {
        {nullptr, {"level 2", "level 3"}},
        {"[LOG]\r\nLEVEL=2\r\n", {"level 2", "level 3"}},
        {"[LOG]\r\nLEVEL=0\r\n", {"level 0", "level 1", "level 2", "level 3"}},
        {"[LOG]\r\nLEVEL=-5\r\n", {"level 0", "level 1", "level 2", "level 3"}},
        {"[LOG]\r\nLEVEL=4\r\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszIni == nullptr ? "no LOGFILE.INI" : c.pszIni);
        ScratchDir dir("level");
        auto pLog = MakeWriter(dir, c.pszIni);
        for (int nLevel = 0; nLevel <= 3; ++nLevel) pLog->WriteLog(nLevel, "level %d", nLevel);
        std::vector<std::string> names = FileNames(LogDirOf(dir));
        if (c.written.empty()) {
            // Nothing passed: no file was opened, so no directory was made.
            EXPECT_FALSE(tvtest::DirExists(LogDirOf(dir)));
            continue;
        }
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(MessagesIn(LogDirOf(dir) + names[0]), c.written);
    }
}

TEST(LogWriter, LevelThreeWritesNothingAndCreatesNoDirectory) {
    ScratchDir dir("level3");
    auto pLog = MakeWriter(dir, "[LOG]\r\nLEVEL=3\r\nSIZE=6\r\n");
    pLog->WriteLog(2, "IOCP Initialize");
    pLog->WriteLog(2, "IOCP UnInitialize");
    EXPECT_EQ(pLog->m_hFile, nullptr);
    EXPECT_FALSE(tvtest::DirExists(LogDirOf(dir)));
}

TEST(LogWriter, FileNameAndLineLayout) {
    ScratchDir dir("layout");
    auto pLog = MakeWriter(dir);
    pLog->WriteLog(2, "IOCP Initialize");
    pLog->WriteLog(2, "PostAcceptEx(%08X) Failed, Error:%d", 0xABCDu, 10054);

    std::vector<std::string> names = FileNames(LogDirOf(dir));
    ASSERT_EQ(names.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[0], m,
                                 std::regex(R"(TALVORN----(\d{8}_\d{6})----(\d{8}_\d{6})\.log)")))
        << names[0];
    EXPECT_EQ(std::string(pLog->m_szLogFile), LogDirOf(dir) + names[0]);

    // The two stamps are the open time and the name time of this file.
    char szOpen[16], szName[16];
    LogFile::FormatTimeStamp(&pLog->m_stOpenTime, szOpen);
    LogFile::FormatTimeStamp(&pLog->m_stNameTime, szName);
    EXPECT_EQ(m[1].str(), szOpen);
    EXPECT_EQ(m[2].str(), szName);

    // Lines are written as formatted: no header, CR LF after each, no zero.
    std::string text = ReadAll(LogDirOf(dir) + names[0]);
    std::regex line(R"(\d{4}-\d{2}-\d{2}   \d{2}:\d{2}:\d{2}   IOCP Initialize\r\n)"
                    R"(\d{4}-\d{2}-\d{2}   \d{2}:\d{2}:\d{2}   PostAcceptEx\(0000ABCD\) )"
                    R"(Failed, Error:10054\r\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST(LogWriter, FormatTimeStamp) {
    struct Case {
        WORD wYear, wMonth, wDay, wHour, wMinute, wSecond;
        const char* pszStamp;
    } cases[] = {
        {2024, 3, 5, 14, 7, 9, "20240305_140709"},
        {1999, 12, 31, 23, 59, 59, "19991231_235959"},
        {999, 1, 2, 3, 4, 5, " 9990102_030405"},  // the year is padded with spaces
        {65535, 65535, 65535, 65535, 65535, 65535, "655356553565535_655356553565535"},
    };
    for (const Case& c : cases) {
        SYSTEMTIME st = {};
        st.wYear = c.wYear;
        st.wMonth = c.wMonth;
        st.wDay = c.wDay;
        st.wHour = c.wHour;
        st.wMinute = c.wMinute;
        st.wSecond = c.wSecond;
        char szOut[32];
        std::memset(szOut, '#', sizeof(szOut));
        int n = LogFile::FormatTimeStamp(&st, szOut);
        // Never more than 15 characters and the zero, whatever the fields hold.
        EXPECT_EQ(std::string(szOut), std::string(c.pszStamp).substr(0, 15));
        EXPECT_EQ(n, static_cast<int>(std::strlen(szOut)));
        EXPECT_EQ(szOut[16], '#');
    }
}

TEST(LogWriter, FirstLineCreatesMissingParentDirectories) {
    ScratchDir dir("parents");
    std::string base = dir.Path() + "a" + TV_PATH_SEP_STR + "b" + TV_PATH_SEP_STR;
    LogFile log(base.c_str());
    log.WriteLog(2, "hello");
    std::string logDir = base + "Log" + TV_PATH_SEP_STR;
    std::vector<std::string> names = FileNames(logDir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(MessagesIn(logDir + names[0]), std::vector<std::string>{"hello"});

    EXPECT_EQ(LogFile::MakeDirs("no-separator-here"), -1);
    EXPECT_EQ(LogFile::MakeDirs(logDir.c_str()), 0);  // exists already
}

TEST(LogWriter, FailedOpenDropsTheLineAndTheNextLineRetries) {
    ScratchDir dir("retry");
    // A plain file where the base directory should be: nothing can be made below it.
    std::string base = dir.Sub("blocker");
    tvtest::WriteText(base, "not a directory");
    base += TV_PATH_SEP_STR;
    LogFile log(base.c_str());
    log.WriteLog(2, "dropped");
    EXPECT_EQ(log.m_hFile, nullptr);

    // Once the directory can be made, the next line opens the file itself.
    ASSERT_TRUE(DeleteFileA(dir.Sub("blocker").c_str()));
    ASSERT_TRUE(CreateDirectoryA(dir.Sub("blocker").c_str(), nullptr));
    log.WriteLog(2, "kept");
    EXPECT_NE(log.m_hFile, nullptr);
    std::string logDir = base + "Log" + TV_PATH_SEP_STR;
    std::vector<std::string> names = FileNames(logDir);
    ASSERT_EQ(names.size(), 1u);
    log.CloseLogFile();
    EXPECT_EQ(MessagesIn(logDir + names[0]), std::vector<std::string>{"kept"});
}

TEST(LogWriter, PathsTooLongForTheBuffersDropEveryLine) {
    ScratchDir dir("long");
    struct Case {
        size_t nBaseLen;  // length of the base directory path
        bool bLogDirFits;
    } cases[] = {
        {258, false},  // "Log" and the separator do not fit behind it
        {230, true},   // the directory fits, the file name behind it does not
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nBaseLen);
        std::string base = dir.Path();
        while (base.size() + 1 < c.nBaseLen) base += 'd';
        base += TV_PATH_SEP_STR;
        ASSERT_EQ(base.size(), c.nBaseLen);
        LogFile log(base.c_str());
        EXPECT_EQ(log.m_szLogDir[0] != '\0', c.bLogDirFits);
        log.WriteLog(2, "nowhere to go");
        log.WriteLog(2, "nor this");
        EXPECT_EQ(log.m_hFile, nullptr);
        EXPECT_STREQ(log.m_szLogFile, "");
        // Nothing was created on the way.
        EXPECT_TRUE(FileNames(dir.Path()).empty());
        EXPECT_FALSE(tvtest::DirExists(base));
    }
}

TEST(LogWriter, OverLongMessagesAreCutToFitTheLine) {
    ScratchDir dir("longmsg");
    auto pLog = MakeWriter(dir);
    const size_t lengths[] = {0, 10213, 10214, 10239, 10240, 20000};
    for (size_t n : lengths) pLog->WriteLog(2, "%s", std::string(n, 'm').c_str());
    pLog->WriteLog(2, "after");

    std::vector<std::string> names = FileNames(LogDirOf(dir));
    ASSERT_EQ(names.size(), 1u);
    std::vector<std::string> msgs = MessagesIn(LogDirOf(dir) + names[0]);
    ASSERT_EQ(msgs.size(), 7u);
    for (size_t i = 0; i < 6; ++i) {
        size_t nExpected = lengths[i] < 10213 ? lengths[i] : 10213;
        EXPECT_EQ(msgs[i], std::string(nExpected, 'm')) << "message of " << lengths[i];
    }
    EXPECT_EQ(msgs[6], "after");
}

TEST(LogWriter, LinesFromManyThreadsStayWhole) {
    ScratchDir dir("threads");
    auto pLog = MakeWriter(dir);
    const int nThreads = 8;
    const int nLines = 250;
    const std::string tail(60, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < nLines; ++i) {
                pLog->WriteLog(2, "thread %d line %d %s", t, i, tail.c_str());
            }
        });
    }
    for (std::thread& th : threads) th.join();

    std::vector<std::string> names = FileNames(LogDirOf(dir));
    ASSERT_EQ(names.size(), 1u);  // about 250 KB: no rotation
    std::vector<std::string> msgs = MessagesIn(LogDirOf(dir) + names[0]);
    ASSERT_EQ(msgs.size(), static_cast<size_t>(nThreads * nLines));
    std::vector<int> next(nThreads, 0);
    std::regex line(R"(thread (\d+) line (\d+) (x+))");
    for (const std::string& msg : msgs) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(msg, m, line)) << msg;
        int t = std::stoi(m[1].str());
        ASSERT_TRUE(t >= 0 && t < nThreads) << msg;
        // Each thread's lines arrive whole and in the order it wrote them.
        EXPECT_EQ(std::stoi(m[2].str()), next[t]) << msg;
        EXPECT_EQ(m[3].str(), tail);
        next[t] = std::stoi(m[2].str()) + 1;
    }
    for (int t = 0; t < nThreads; ++t) EXPECT_EQ(next[t], nLines) << "thread " << t;
}

TEST(LogWriter, OpenTrimsTheDirectoryBeforeTheNewFileExists) {
    ScratchDir dir("trim");
    std::string logDir = LogDirOf(dir);
    ASSERT_TRUE(CreateDirectoryA(dir.Sub("Log").c_str(), nullptr));
    // Five older files of 1 MiB reach the 5 MiB budget: the oldest goes.
    for (int i = 0; i < 5; ++i) {
        std::string path = logDir + "old" + std::to_string(i) + ".log";
        tvtest::MakeFile(path, 1048576);
        tvtest::SetAge(path, i);
    }
    auto pLog = MakeWriter(dir);
    pLog->WriteLog(2, "IOCP Initialize");
    std::vector<std::string> names = FileNames(logDir);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0].rfind("TALVORN----", 0), 0u) << names[0];
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
              (std::vector<std::string>{"old1.log", "old2.log", "old3.log", "old4.log"}));
}

// Rotation: the writer's current file is padded from outside, as a long run
// of lines would fill it.
class LogRotation : public ::testing::Test {
  protected:
    void SetUp() override {
        m_pLog = MakeWriter(m_dir);
        m_pLog->WriteLog(2, "first");
        ASSERT_NE(m_pLog->m_hFile, nullptr);
        m_first = m_pLog->m_szLogFile;
    }
    std::string LogDir() const { return LogDirOf(m_dir); }

    ScratchDir m_dir{"rotate"};
    std::unique_ptr<LogFile> m_pLog;
    std::string m_first;
};

TEST_F(LogRotation, FileOfExactlyOneMiBStillReceivesTheLine) {
    tvtest::PadFile(m_first, 1048576);
    // In a new second a rotation would open a file of another name.
    ASSERT_TRUE(WaitForNextSecond());
    m_pLog->WriteLog(2, "still here");
    EXPECT_EQ(std::string(m_pLog->m_szLogFile), m_first);
    EXPECT_EQ(FileNames(LogDir()).size(), 1u);
    std::string text = ReadAll(m_first);
    ASSERT_GT(text.size(), 1048576u);
    EXPECT_EQ(MessageOf(text.substr(1048576, text.size() - 1048576 - 2)), "still here");
}

TEST_F(LogRotation, OneByteMoreGoesToANewFile) {
    tvtest::PadFile(m_first, 1048577);
    ASSERT_TRUE(WaitForNextSecond());
    m_pLog->WriteLog(2, "new file");
    std::string second = m_pLog->m_szLogFile;
    EXPECT_NE(second, m_first);
    EXPECT_EQ(FileNames(LogDir()).size(), 2u);
    EXPECT_EQ(ReadAll(m_first).size(), 1048577u);  // closed before the line
    EXPECT_EQ(MessagesIn(second), std::vector<std::string>{"new file"});
    m_pLog->WriteLog(2, "and the next");
    EXPECT_EQ(MessagesIn(second), (std::vector<std::string>{"new file", "and the next"}));
}

TEST_F(LogRotation, SameSecondRotationReopensAndAppendsToTheSameFile) {
    // The file must be opened and rotated within one second, so this test
    // opens its own writer just after a second boundary, which leaves nearly
    // all of that second; a retry covers a slow machine.
    for (int nAttempt = 0; nAttempt < 3; ++nAttempt) {
        ScratchDir dir("samesec");
        auto pLog = MakeWriter(dir);
        ASSERT_TRUE(WaitForNextSecond());
        pLog->WriteLog(2, "first");
        std::string first = pLog->m_szLogFile;
        tvtest::PadFile(first, 1048577);
        pLog->WriteLog(2, "second");
        pLog->WriteLog(2, "third");
        if (std::string(pLog->m_szLogFile) != first) continue;  // the second changed meanwhile

        EXPECT_EQ(FileNames(LogDirOf(dir)).size(), 1u);
        std::string text = ReadAll(first);
        ASSERT_GT(text.size(), 1048577u);
        // Opened again without truncation: the first line and the filler stay,
        // and every later line of that second is appended behind them.
        EXPECT_EQ(Messages(text.substr(0, text.find("\r\n") + 2)),
                  std::vector<std::string>{"first"});
        EXPECT_EQ(text.find_first_not_of('p', text.find("\r\n") + 2), 1048577u);
        EXPECT_EQ(Messages(text.substr(1048577)), (std::vector<std::string>{"second", "third"}));
        return;
    }
    GTEST_SKIP() << "could not open and rotate within one second in three attempts";
}

TEST(LogConfig, SingletonIsRootedBesideTheExecutable) {
    // By default: ctest names a folder per suite in the environment.
    tvtest::LogDirVariable keep;
    tvtest::LogDirVariable::Set(nullptr);
    LogFile::DestroyInstance();
    LogFile* pLog = LogFile::GetInstance();
    ASSERT_NE(pLog, nullptr);
    EXPECT_EQ(pLog, LogFile::GetInstance());

    std::string moduleDir = LogFile::GetModuleDir();
    ASSERT_FALSE(moduleDir.empty());
    EXPECT_EQ(moduleDir.back(), TV_PATH_SEP);
    char szExe[LOG_PATH_SIZE] = {0};
    ASSERT_GT(GetModuleFileNameA(nullptr, szExe, sizeof(szExe)), 0u);
    char szLong[LOG_PATH_SIZE] = {0};
    if (GetLongPathNameA(szExe, szLong, sizeof(szLong)) > 0)
        std::memcpy(szExe, szLong, sizeof(szExe));
    EXPECT_EQ(std::string(szExe).rfind(moduleDir, 0), 0u) << szExe;
    EXPECT_EQ(std::string(szExe).find(TV_PATH_SEP, moduleDir.size()), std::string::npos);
    EXPECT_EQ(std::string(pLog->m_szLogDir), moduleDir + "Log" + TV_PATH_SEP_STR);
    EXPECT_EQ(std::string(pLog->m_szIniFile), moduleDir + "LOGFILE.INI");

    // The library's one-line helper writes through the singleton at level 2.
    if (pLog->m_nLevel <= 2) {
        TvLog("singleton line %d", 7);
        ASSERT_NE(pLog->m_hFile, nullptr);
        EXPECT_NE(ReadAll(pLog->m_szLogFile).find("   singleton line 7\r\n"), std::string::npos);
    }
    LogFile::DestroyInstance();
    TvLog("after destruction, a new writer takes the line");
    EXPECT_NE(LogFile::GetInstance(), nullptr);
    LogFile::DestroyInstance();
}

TEST(LogConfig, RacingFirstCallsShareOneSingleton) {
    // Without the entry point (the core linked into a program), the first
    // lines may come from several threads at once.
    LogFile::DestroyInstance();
    const int nThreads = 8;
    std::vector<LogFile*> seen(nThreads, nullptr);
    std::atomic<int> nReady{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
        threads.emplace_back([&, t] {
            nReady.fetch_add(1);
            while (nReady.load() < nThreads) {
            }
            seen[t] = LogFile::GetInstance();
        });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_NE(seen[0], nullptr);
    for (LogFile* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(LogFile::GetInstance(), seen[0]);
    LogFile::DestroyInstance();
}
