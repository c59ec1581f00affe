// SPDX-License-Identifier: MIT
// The log's folder as a host names it: the bounds of a folder name, the
// order of the choices (the host's call, TALVORN_LOG_DIR, the executable's
// folder), the held first line written where the log goes once it starts,
// and a folder named while the writer runs taking the lines from then on,
// with the INI file of that folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/talvorn.h"
#include "log/LogFile.h"
#include "log/log_test_util.h"
#include "pool/AutoLock.h"
#include "service/NetError.h"

namespace tvtest {
namespace {

std::string Chosen() {
    char sz[LOG_PATH_SIZE];
    LogFile::ChosenBaseDir(sz);
    return sz;
}

// A folder name is taken whole up to the bound, with a separator added if it
// has none, and refused past it; nothing past the bound is read.
TEST(LogFolder, NamesAreBoundedAndGetTheirSeparator) {
    const std::string sep = TV_PATH_SEP_STR;
    const std::string longest(TALVORN_LOG_DIR_MAX, 'n');
    struct Case {
        std::string in;
        LogFile::BaseResult result;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", LogFile::kBaseEmpty, ""},
        {"logs", LogFile::kBaseOk, "logs" + sep},
        {"logs" + sep, LogFile::kBaseOk, "logs" + sep},
        {sep, LogFile::kBaseOk, sep},
        {longest, LogFile::kBaseOk, longest + sep},
        {longest.substr(1) + sep, LogFile::kBaseOk, longest.substr(1) + sep},
        {longest + "n", LogFile::kBaseTooLong, ""},
        {std::string(100000, 'n'), LogFile::kBaseTooLong, ""},
#if defined(_WIN32)
        {"C:/tv/logs", LogFile::kBaseOk, "C:\\tv\\logs\\"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        char sz[LOG_PATH_SIZE];
        std::memset(sz, 'x', sizeof(sz));
        EXPECT_EQ(LogFile::MakeBaseDir(c.in.c_str(), sz), c.result);
        EXPECT_EQ(std::string(sz), c.out);
    }
    // No terminator within reach: only TALVORN_LOG_DIR_MAX + 1 bytes are read
    // (the address sanitizer sees any more).
    std::vector<char> unterminated(TALVORN_LOG_DIR_MAX + 1, 'u');
    char sz[LOG_PATH_SIZE];
    EXPECT_EQ(LogFile::MakeBaseDir(unterminated.data(), sz), LogFile::kBaseTooLong);
}

// The export refuses what is no folder and what does not fit, saying which,
// and leaves the log where it was.
TEST(LogFolder, ExportRefusesEmptyAndOverlongFolders) {
    LogFile* pLog = LogFile::GetInstance();
    ASSERT_NE(pLog, nullptr);
    const std::string before = pLog->m_szBaseDir;
    const std::string tooLong(TALVORN_LOG_DIR_MAX + 1, 'l');
    EXPECT_EQ(IOCP_SetLogDir(""), 3);
    EXPECT_EQ(IOCP_GetLastNetError(), WSAEINVAL);
    EXPECT_EQ(IOCP_SetLogDir(tooLong.c_str()), 3);
    EXPECT_EQ(IOCP_GetLastNetError(), WSAENAMETOOLONG);
    EXPECT_EQ(std::string(pLog->m_szBaseDir), before);
    EXPECT_EQ(IOCP_SetLogDir(nullptr), 0);
}

// The host's call over the environment over the executable's folder; a
// variable that does not fit gives no folder at all.
TEST(LogFolder, TheHostsChoiceThenTheEnvironmentThenTheExecutable) {
    LogDirVariable keep;
    const std::string sep = TV_PATH_SEP_STR;
    LogFile::ChooseBaseDir(nullptr);
    LogDirVariable::Set(nullptr);
    EXPECT_EQ(Chosen(), LogFile::GetModuleDir());
    LogDirVariable::Set("");
    EXPECT_EQ(Chosen(), LogFile::GetModuleDir()) << "an empty variable is none";
    LogDirVariable::Set("from-env");
    EXPECT_EQ(Chosen(), "from-env" + sep);
    ASSERT_EQ(IOCP_SetLogDir("from-call"), 0);
    EXPECT_EQ(Chosen(), "from-call" + sep);
    ASSERT_EQ(IOCP_SetLogDir(nullptr), 0);
    EXPECT_EQ(Chosen(), "from-env" + sep) << "null goes back to the default";
    LogDirVariable::Set(std::string(TALVORN_LOG_DIR_MAX + 1, 'e').c_str());
    EXPECT_EQ(Chosen(), "") << "cut or the executable's folder instead of no log";
}

// The line held at the load reaches the file only when the log starts, in
// the folder chosen by then, before every other line; none is made before.
TEST(LogFolder, HeldLineGoesFirstWhereTheLogStarts) {
    ScratchDir dir("held");
    LogFile::DestroyInstance();
    LogFile::HoldFirstLine(2, "held at the load");
    ASSERT_EQ(IOCP_SetLogDir(dir.Path().c_str()), 0);
    EXPECT_FALSE(DirExists(dir.Sub("Log"))) << "a file before the first line";
    TvLog("the first line");
    TvLog("the second line");
    const std::string logDir = dir.Sub("Log") + TV_PATH_SEP_STR;
    {
        LogFile* pLog = LogFile::GetInstance();
        AutoLock lock(&pLog->m_csLock);
        pLog->CloseLogFile();
    }
    const std::vector<std::string> names = FileNames(logDir);
    ASSERT_EQ(names.size(), 1u);
    std::vector<std::string> messages;
    for (const std::string& line : SplitLines(ReadAll(logDir + names[0]))) {
        messages.push_back(line.size() >= 24 ? line.substr(24) : line);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"held at the load", "the first line", "the second line"}));
    ASSERT_EQ(IOCP_SetLogDir(nullptr), 0);
    LogFile::DestroyInstance();
}

// A folder named while the writer runs takes the next line, with the level
// of its own INI file; the lines written before stay where they are.
TEST(LogFolder, FolderNamedLaterTakesTheNextLines) {
    ScratchDir first("first");
    ScratchDir second("second");
    WriteText(second.Sub("LOGFILE.INI"), "[LOG]\r\nLEVEL=3\r\n");
    ASSERT_EQ(IOCP_SetLogDir(first.Path().c_str()), 0);
    TvLog("into the first");
    ASSERT_EQ(IOCP_SetLogDir(second.Path().c_str()), 0);
    LogFile* pLog = LogFile::GetInstance();
    EXPECT_EQ(pLog->m_nLevel, 3) << "the INI file of the new folder";
    TvLog("level 2, below the new folder's level");
    pLog->WriteLog(3, "level 3 into the second");
    {
        AutoLock lock(&pLog->m_csLock);
        pLog->CloseLogFile();
    }
    auto textOf = [](const ScratchDir& d) {
        std::string all;
        const std::string logDir = d.Sub("Log") + TV_PATH_SEP_STR;
        for (const std::string& name : FileNames(logDir)) all += ReadAll(logDir + name);
        return all;
    };
    const std::string firstText = textOf(first);
    const std::string secondText = textOf(second);
    EXPECT_NE(firstText.find("into the first"), std::string::npos);
    EXPECT_EQ(firstText.find("into the second"), std::string::npos);
    EXPECT_NE(secondText.find("level 3 into the second"), std::string::npos);
    EXPECT_EQ(secondText.find("below the new folder's level"), std::string::npos);
    EXPECT_EQ(secondText.find("into the first"), std::string::npos);
    ASSERT_EQ(IOCP_SetLogDir(nullptr), 0);
    EXPECT_EQ(std::string(pLog->m_szBaseDir), Chosen());
    EXPECT_EQ(pLog->m_nLevel, 2);
}

}  // namespace
}  // namespace tvtest
