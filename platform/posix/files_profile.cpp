// SPDX-License-Identifier: MIT
// GetPrivateProfileIntA: one integer from a file in the Windows profile (INI)
// format. The file is read afresh at every call, as the library reads its
// configuration once per load.
//
// The format: "[section]" lines open a section; "key=value" lines belong to
// the section above them; lines starting with ';' are comments. Section and
// key names compare without regard to case, and white space around names
// and values does not count, nor do quotes around a whole value. Only the
// first section of a name is searched, and the first key of a name in it
// counts.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/winapi.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool SameName(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool ReadWholeFile(const char* pszFile, std::string* pText) {
    FILE* f = std::fopen(pszFile, "rb");
    if (f == nullptr) return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) pText->append(buf, n);
    std::fclose(f);
    return true;
}

// The value of a key, if the file, the section and the key are there.
bool FindValue(const std::string& text, const char* pszSection, const char* pszKey,
               std::string* pValue) {
    size_t pos = 0;
    // A byte-order mark of UTF-8 at the start is not part of the first line.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
    bool bInSection = false;
    bool bSeenSection = false;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = Trim(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            if (bInSection) return false;  // the first section of the name ended
            size_t close = line.find(']');
            if (close == std::string::npos) close = line.size();
            bInSection = !bSeenSection && SameName(Trim(line.substr(1, close - 1)), pszSection);
            bSeenSection = bSeenSection || bInSection;
            continue;
        }
        if (!bInSection) continue;
        const size_t eq = line.find('=');
        const std::string key = Trim(eq == std::string::npos ? line : line.substr(0, eq));
        if (!SameName(key, pszKey)) continue;
        // A line without '=' names no value; the key counts as missing.
        if (eq == std::string::npos) return false;
        std::string value = Trim(line.substr(eq + 1));
        // One pair of quotes around the whole value is not part of it.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
            value.back() == value[0]) {
            value = value.substr(1, value.size() - 2);
        }
        *pValue = value;
        return true;
    }
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number at the start of a value, read as Windows reads it: blanks, an
// optional sign, then decimal digits, or hexadecimal ones after "0x" (a
// lower-case x only; a leading 0 does not make it octal), up to the first
// other character. It is computed in 32 bits that wrap, so 4294967295 is -1
// and 4294967297 is 1. A value that does not start so is 0.
UINT ParseProfileInt(const std::string& value) {
    size_t i = 0;
    while (i < value.size() && IsBlank(value[i])) ++i;
    bool bNegative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) {
        bNegative = value[i] == '-';
        ++i;
    }
    uint32_t n = 0;
    if (value.compare(i, 2, "0x") == 0) {
        for (i += 2; i < value.size() && HexDigit(value[i]) >= 0; ++i) {
            n = n * 16u + static_cast<uint32_t>(HexDigit(value[i]));
        }
    } else {
        for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
            n = n * 10u + static_cast<uint32_t>(value[i] - '0');
        }
    }
    return bNegative ? 0u - n : n;
}

}  // namespace

UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
    if (lpAppName == nullptr || lpKeyName == nullptr || lpFileName == nullptr) {
        return static_cast<UINT>(nDefault);
    }
    std::string text;
    std::string value;
    // An empty value counts as missing, as on Windows.
    if (!ReadWholeFile(lpFileName, &text) || !FindValue(text, lpAppName, lpKeyName, &value) ||
        value.empty()) {
        return static_cast<UINT>(nDefault);
    }
    return ParseProfileInt(value);
}
