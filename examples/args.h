// SPDX-License-Identifier: MIT
//
// What the example hosts share to read their command line: getopt_long (also
// in mingw-w64) does the options, this checks the numbers and addresses. A
// number is taken only whole and in range, so "--port 70000" or "--count 5x"
// is refused rather than read as something else; an address only as an IPv4
// or IPv6 literal.
#ifndef TALVORN_EXAMPLES_ARGS_H
#define TALVORN_EXAMPLES_ARGS_H

#include <getopt.h>

#include "talvorn.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace example {

// The decimal number pszText, if it is one from nMin to nMax; otherwise a
// message naming the option and false.
inline bool ParseNumber(const char* pszProgram, const char* pszOption, const char* pszText,
                        long nMin, long nMax, long* pnValue) {
    char* pEnd = nullptr;
    errno = 0;
    const long n = std::strtol(pszText, &pEnd, 10);
    if (!std::isdigit(static_cast<unsigned char>(pszText[0])) || *pEnd != '\0' || errno == ERANGE ||
        n < nMin || n > nMax) {
        std::fprintf(stderr, "%s: --%s takes a number from %ld to %ld, not \"%s\"\n", pszProgram,
                     pszOption, nMin, nMax, pszText);
        return false;
    }
    *pnValue = n;
    return true;
}

// The IPv4 or IPv6 address pszText (no name: the library looks none up) with
// nPort, read by the library as its opens read it; otherwise a message naming
// the option and false. Needs no service, so it runs before anything else.
inline bool ParseAddress(const char* pszProgram, const char* pszOption, const char* pszText,
                         long nPort, TalvornAddr* pAddr) {
    if (IOCP_ParseAddr(pszText, static_cast<int>(nPort), pAddr) == 0) return true;
    std::fprintf(stderr, "%s: --%s takes an IPv4 or IPv6 address, not \"%s\"\n", pszProgram,
                 pszOption, pszText);
    return false;
}

// An address with its port as the library writes it: "127.0.0.1:7000", "[::1]:7000".
inline const char* AddressText(const TalvornAddr* pAddr, char (&szText)[TALVORN_ADDR_TEXT_SIZE]) {
    if (IOCP_FormatAddr(pAddr, 1, szText, sizeof(szText), nullptr) != 0) {
        std::snprintf(szText, sizeof(szText), "?");
    }
    return szText;
}

// After the options: anything left is a mistake (getopt_long stops at the
// first argument that is not an option).
inline bool NoArgumentsLeft(const char* pszProgram, int argc, char** argv) {
    if (optind >= argc) return true;
    std::fprintf(stderr, "%s: unexpected argument \"%s\"\n", pszProgram, argv[optind]);
    return false;
}

}  // namespace example

#endif  // TALVORN_EXAMPLES_ARGS_H
