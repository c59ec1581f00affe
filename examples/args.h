// SPDX-License-Identifier: MIT
//
// What the example hosts share to read their command line: getopt_long (also
// in mingw-w64) does the options, this checks the numbers. A number is taken
// only whole and in range, so "--port 70000" or "--count 5x" is refused
// rather than read as something else.
#ifndef TALVORN_EXAMPLES_ARGS_H
#define TALVORN_EXAMPLES_ARGS_H

#include <getopt.h>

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

// After the options: anything left is a mistake (getopt_long stops at the
// first argument that is not an option).
inline bool NoArgumentsLeft(const char* pszProgram, int argc, char** argv) {
    if (optind >= argc) return true;
    std::fprintf(stderr, "%s: unexpected argument \"%s\"\n", pszProgram, argv[optind]);
    return false;
}

}  // namespace example

#endif  // TALVORN_EXAMPLES_ARGS_H
