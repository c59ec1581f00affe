// SPDX-License-Identifier: MIT
// GetPrivateProfileIntA as the log writer reads LOGFILE.INI: names without
// regard to case or surrounding blanks, comments, the defaults for a missing
// file, section or key, and how a value becomes a number. The values were
// taken from the Windows build's run of this table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "log/log_test_util.h"
#include "platform/platform.h"

namespace {

const char kIni[] =
    "; LOGFILE.INI of a test\r\n"
    "[LOG]\r\n"
    "LEVEL=3\r\n"
    "SIZE = 1024\r\n"
    "  Spaced   =   42   \r\n"
    "Tabbed\t=\t6\r\n"
    "Negative=-7\r\n"
    "Plus=+5\r\n"
    "Huge=99999999999\r\n"
    "AllOnes=4294967295\r\n"
    "TwoToThe31=2147483648\r\n"
    "Wraps=4294967297\r\n"
    "Hex=0x1F\r\n"
    "NegativeHex=-0x10\r\n"
    "UpperHexMark=0X10\r\n"
    "Octal=017\r\n"
    "Junk=abc\r\n"
    "Trailing=12abc\r\n"
    "TwoNumbers=1 2\r\n"
    "SignSpace=- 3\r\n"
    "InlineSemicolon=7;comment\r\n"
    "Empty=\r\n"
    "Quoted=\"17\"\r\n"
    "LoneQuote=\"5\r\n"
    ";Commented=9\r\n"
    "NoEquals\r\n"
    "Twice=1\r\n"
    "Twice=2\r\n"
    "\r\n"
    "[Other]\r\n"
    "LEVEL=9\r\n"
    "[ Spaced Section ]\r\n"
    "LEVEL=4\r\n"
    "[LOG]\r\n"
    "InSecondCopy=5\r\n";

class FilesProfile : public ::testing::Test {
  protected:
    void SetUp() override { tvtest::WriteText(m_ini, kIni); }
    int Read(const char* pszSection, const char* pszKey, int nDefault = 77) const {
        return static_cast<int>(GetPrivateProfileIntA(pszSection, pszKey, nDefault, m_ini.c_str()));
    }
    tvtest::ScratchDir m_dir{"files_profile"};
    std::string m_ini = m_dir.Sub("LOGFILE.INI");
};

TEST_F(FilesProfile, ValuesAsWindowsReadsThem) {
    struct Case {
        const char* pszSection;
        const char* pszKey;
        int nExpected;
    };
    const Case kCases[] = {
        {"LOG", "LEVEL", 3},
        {"log", "level", 3},  // names compare without regard to case
        {"LOG", "SIZE", 1024},
        {"LOG", "Spaced", 42},
        {"LOG", "Tabbed", 6},
        {"LOG", "Negative", -7},
        {"LOG", "Plus", 5},
        {"LOG", "Huge", 1215752191},  // 99999999999 in 32 bits
        {"LOG", "AllOnes", -1},
        {"LOG", "TwoToThe31", INT32_MIN},
        {"LOG", "Wraps", 1},
        {"LOG", "Hex", 31},
        {"LOG", "NegativeHex", -16},
        {"LOG", "UpperHexMark", 0},
        {"LOG", "Octal", 17},
        {"LOG", "Junk", 0},
        {"LOG", "Trailing", 12},
        {"LOG", "TwoNumbers", 1},
        {"LOG", "SignSpace", 0},
        {"LOG", "InlineSemicolon", 7},
        {"LOG", "Empty", 77},  // an empty value gives the default
        {"LOG", "Quoted", 17},
        {"LOG", "LoneQuote", 0},
        {"LOG", "Commented", 77},
        {"LOG", "NoEquals", 77},
        {"LOG", "Twice", 1},          // the first of two keys
        {"LOG", "InSecondCopy", 77},  // only the first section of a name
        {"LOG", "Missing", 77},
        {"Other", "LEVEL", 9},
        {"Spaced Section", "LEVEL", 4},
        {"NoSection", "LEVEL", 77},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.pszSection) + "." + c.pszKey);
        EXPECT_EQ(Read(c.pszSection, c.pszKey), c.nExpected);
    }
}

TEST_F(FilesProfile, MissingFileGivesTheDefault) {
    const std::string missing = m_dir.Sub("NONE.INI");
    EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("LOG", "LEVEL", 2, missing.c_str())), 2);
    EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("LOG", "SIZE", -5, missing.c_str())), -5);
}

}  // namespace
