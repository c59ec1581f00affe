// SPDX-License-Identifier: MIT
#include "service/SockAddr.h"

#include <cstdint>
#include <cstdio>

namespace {

const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal parts of 0 to 255, none with a leading zero (which other
// readers take for octal: "010" would be 8 to some and 10 to others), and
// nothing after them.
bool ParseIpv4(const char* p, const char* pEnd, unsigned char* pOut) {
    for (int nPart = 0; nPart < 4; ++nPart) {
        if (nPart > 0) {
            if (p == pEnd || *p != '.') return false;
            ++p;
        }
        const char* pStart = p;
        unsigned uValue = 0;
        while (p != pEnd && *p >= '0' && *p <= '9' && p - pStart < 3) {
            uValue = uValue * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        const long nDigits = p - pStart;
        if (nDigits == 0 || uValue > 255 || (nDigits > 1 && *pStart == '0')) return false;
        pOut[nPart] = static_cast<unsigned char>(uValue);
    }
    return p == pEnd;
}

// The groups of an IPv6 address: up to eight of 1 to 4 hex digits, one "::"
// standing for one or more zero groups, and an IPv4 address in place of the
// last two.
bool ParseIpv6(const char* p, const char* pEnd, unsigned char* pOut) {
    uint16_t aGroups[8] = {};
    int nGroups = 0;
    int nGap = -1;  // the group index where "::" stands
    if (pEnd - p >= 2 && p[0] == ':' && p[1] == ':') {
        nGap = 0;
        p += 2;
        if (p == pEnd) {
            std::memset(pOut, 0, 16);
            return true;
        }
    } else if (p != pEnd && *p == ':') {
        return false;  // one colon at the start
    }
    for (;;) {
        // An IPv4 tail: digits then a dot before the next colon.
        const char* q = p;
        while (q != pEnd && *q != ':' && *q != '.') ++q;
        if (q != pEnd && *q == '.') {
            if (nGroups > 6) return false;
            unsigned char aV4[4];
            if (!ParseIpv4(p, pEnd, aV4)) return false;
            aGroups[nGroups++] = static_cast<uint16_t>(aV4[0] << 8 | aV4[1]);
            aGroups[nGroups++] = static_cast<uint16_t>(aV4[2] << 8 | aV4[3]);
            p = pEnd;
            break;
        }
        if (nGroups == 8) return false;
        unsigned uValue = 0;
        int nDigits = 0;
        while (p != pEnd && HexValue(*p) >= 0) {
            if (++nDigits > 4) return false;
            uValue = uValue << 4 | static_cast<unsigned>(HexValue(*p));
            ++p;
        }
        if (nDigits == 0) return false;
        aGroups[nGroups++] = static_cast<uint16_t>(uValue);
        if (p == pEnd) break;
        if (*p != ':') return false;  // a stray character
        ++p;
        if (p != pEnd && *p == ':') {
            if (nGap >= 0) return false;  // a second "::"
            nGap = nGroups;
            ++p;
            if (p == pEnd) break;
        } else if (p == pEnd) {
            return false;  // one colon at the end
        }
    }
    if (nGap < 0 ? nGroups != 8 : nGroups > 7) return false;
    uint16_t aFull[8] = {};
    const int nTail = nGap < 0 ? 0 : nGroups - nGap;
    const int nHead = nGroups - nTail;
    for (int i = 0; i < nHead; ++i) aFull[i] = aGroups[i];
    for (int i = 0; i < nTail; ++i) aFull[8 - nTail + i] = aGroups[nHead + i];
    for (int i = 0; i < 8; ++i) {
        pOut[2 * i] = static_cast<unsigned char>(aFull[i] >> 8);
        pOut[2 * i + 1] = static_cast<unsigned char>(aFull[i] & 0xff);
    }
    return true;
}

// A scope names an interface only for the addresses that are ambiguous
// without one: link-local unicast (fe80::/10) and multicast of link-local
// or interface-local scope.
bool TakesScope(const unsigned char* pAddr) {
    if (pAddr[0] == 0xfe && (pAddr[1] & 0xc0) == 0x80) return true;
    return pAddr[0] == 0xff && ((pAddr[1] & 0x0f) == 0x1 || (pAddr[1] & 0x0f) == 0x2);
}

bool IsMapped(const unsigned char* pAddr) {
    return std::memcmp(pAddr, kMappedPrefix, sizeof(kMappedPrefix)) == 0;
}

// Appends to a bounded text, cut at its size: the longest form,
// "[ffff:...:255.255.255.255%4294967295]:65535", needs 65 of its bytes.
struct Text {
    char aBuf[TALVORN_ADDR_TEXT_SIZE];
    unsigned uLen = 0;
    void Put(const char* psz) {
        while (*psz != '\0' && uLen + 1 < sizeof(aBuf)) aBuf[uLen++] = *psz++;
        aBuf[uLen] = '\0';
    }
    void PutNumber(const char* pszFormat, unsigned uValue) {
        char aNum[16];
        std::snprintf(aNum, sizeof(aNum), pszFormat, uValue);
        Put(aNum);
    }
};

void PutIpv4(Text* pText, const unsigned char* p) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) pText->Put(".");
        pText->PutNumber("%u", p[i]);
    }
}

void PutIpv6(Text* pText, const unsigned char* p) {
    if (IsMapped(p)) {
        pText->Put("::ffff:");
        PutIpv4(pText, p + 12);
        return;
    }
    unsigned aGroups[8];
    for (int i = 0; i < 8; ++i) aGroups[i] = static_cast<unsigned>(p[2 * i] << 8 | p[2 * i + 1]);
    // The longest run of two or more zero groups, the first of equal ones.
    int nBest = -1;
    int nBestLen = 1;
    for (int i = 0; i < 8;) {
        if (aGroups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && aGroups[j] == 0) ++j;
        if (j - i > nBestLen) {
            nBest = i;
            nBestLen = j - i;
        }
        i = j;
    }
    for (int i = 0; i < 8; ++i) {
        if (i == nBest) {
            pText->Put("::");
            i += nBestLen - 1;
            continue;
        }
        if (i > 0 && i != nBest + nBestLen) pText->Put(":");
        pText->PutNumber("%x", aGroups[i]);
    }
}

}  // namespace

bool ParseAddrText(const char* pszText, int nPort, TalvornAddr* pAddr) {
    std::memset(pAddr, 0, sizeof(*pAddr));
    if (pszText == nullptr || nPort < 0 || nPort > 65535) return false;
    const size_t uLen = std::strlen(pszText);
    // Longer than any address with its scope: refused before it is read.
    if (uLen == 0 || uLen >= TALVORN_ADDR_TEXT_SIZE) return false;
    const char* pEnd = pszText + uLen;
    TalvornAddr addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.wPort = static_cast<uint16_t>(nPort);
    if (std::strchr(pszText, ':') == nullptr) {
        if (!ParseIpv4(pszText, pEnd, addr.abyAddr)) return false;
        addr.wFamily = TALVORN_FAMILY_IPV4;
    } else {
        const char* pScope = std::strchr(pszText, '%');
        const char* pAddrEnd = pScope != nullptr ? pScope : pEnd;
        if (!ParseIpv6(pszText, pAddrEnd, addr.abyAddr)) return false;
        if (pScope != nullptr) {
            const char* p = pScope + 1;
            uint64_t qwScope = 0;
            if (p == pEnd || !TakesScope(addr.abyAddr)) return false;
            for (; p != pEnd; ++p) {
                if (*p < '0' || *p > '9') return false;
                qwScope = qwScope * 10 + static_cast<unsigned>(*p - '0');
                if (qwScope > 0xffffffffULL) return false;
            }
            addr.dwScopeId = static_cast<uint32_t>(qwScope);
        }
        addr.wFamily = TALVORN_FAMILY_IPV6;
    }
    *pAddr = addr;
    return true;
}

bool MakeSockName(const char* pszText, int nPort, SockAddrAny* pName) {
    std::memset(pName, 0, sizeof(*pName));
    if (pszText == nullptr) {
        if (nPort < 0 || nPort > 65535) return false;
        pName->v6.sin6_family = AF_INET6;
        pName->v6.sin6_port = htons(static_cast<unsigned short>(nPort));
        return true;  // the address is all zero: "::"
    }
    TalvornAddr addr;
    if (!ParseAddrText(pszText, nPort, &addr)) return false;
    return SockNameFromAddr(addr, addr.wFamily == TALVORN_FAMILY_IPV4 ? AF_INET : AF_INET6, pName);
}

unsigned FormatAddrText(const TalvornAddr& addr, bool bWithPort, char* pszText, unsigned cbText) {
    Text text;
    text.aBuf[0] = '\0';
    if (addr.wFamily == TALVORN_FAMILY_IPV4) {
        PutIpv4(&text, addr.abyAddr);
        if (bWithPort) text.PutNumber(":%u", addr.wPort);
    } else if (addr.wFamily == TALVORN_FAMILY_IPV6) {
        if (bWithPort) text.Put("[");
        PutIpv6(&text, addr.abyAddr);
        if (addr.dwScopeId != 0) text.PutNumber("%%%u", addr.dwScopeId);
        if (bWithPort) text.PutNumber("]:%u", addr.wPort);
    } else {
        return 0;
    }
    const unsigned cbNeeded = text.uLen + 1;
    if (pszText != nullptr && cbText >= cbNeeded) std::memcpy(pszText, text.aBuf, cbNeeded);
    return cbNeeded;
}

void AddrFromSockName(const SockAddrAny& name, TalvornAddr* pAddr) {
    std::memset(pAddr, 0, sizeof(*pAddr));
    if (name.sa.sa_family == AF_INET) {
        pAddr->wFamily = TALVORN_FAMILY_IPV4;
        pAddr->wPort = ntohs(name.v4.sin_port);
        std::memcpy(pAddr->abyAddr, &name.v4.sin_addr, 4);
    } else if (name.sa.sa_family == AF_INET6) {
        pAddr->wPort = ntohs(name.v6.sin6_port);
        const unsigned char* p = name.v6.sin6_addr.s6_addr;
        if (IsMapped(p)) {
            pAddr->wFamily = TALVORN_FAMILY_IPV4;
            std::memcpy(pAddr->abyAddr, p + 12, 4);
        } else {
            pAddr->wFamily = TALVORN_FAMILY_IPV6;
            std::memcpy(pAddr->abyAddr, p, 16);
            pAddr->dwScopeId = name.v6.sin6_scope_id;
        }
    }
}

bool SockNameFromAddr(const TalvornAddr& addr, int nSockFamily, SockAddrAny* pName) {
    std::memset(pName, 0, sizeof(*pName));
    if (addr.wFamily == TALVORN_FAMILY_IPV4 && nSockFamily == AF_INET) {
        pName->v4.sin_family = AF_INET;
        pName->v4.sin_port = htons(addr.wPort);
        std::memcpy(&pName->v4.sin_addr, addr.abyAddr, 4);
        return true;
    }
    if (nSockFamily != AF_INET6) {
        // An IPv4-mapped record still reaches an IPv4 socket's peer.
        if (addr.wFamily != TALVORN_FAMILY_IPV6 || !IsMapped(addr.abyAddr)) return false;
        pName->v4.sin_family = AF_INET;
        pName->v4.sin_port = htons(addr.wPort);
        std::memcpy(&pName->v4.sin_addr, addr.abyAddr + 12, 4);
        return true;
    }
    pName->v6.sin6_family = AF_INET6;
    pName->v6.sin6_port = htons(addr.wPort);
    unsigned char* p = pName->v6.sin6_addr.s6_addr;
    if (addr.wFamily == TALVORN_FAMILY_IPV4) {
        std::memcpy(p, kMappedPrefix, sizeof(kMappedPrefix));
        std::memcpy(p + 12, addr.abyAddr, 4);
        return true;
    }
    if (addr.wFamily != TALVORN_FAMILY_IPV6) return false;
    std::memcpy(p, addr.abyAddr, 16);
    pName->v6.sin6_scope_id = addr.dwScopeId;
    return true;
}

void UnmapSockName(SockAddrAny* pName) {
    if (pName->sa.sa_family != AF_INET6 || !IsMapped(pName->v6.sin6_addr.s6_addr)) return;
    SockAddrAny v4;
    std::memset(&v4, 0, sizeof(v4));
    v4.v4.sin_family = AF_INET;
    v4.v4.sin_port = pName->v6.sin6_port;
    std::memcpy(&v4.v4.sin_addr, pName->v6.sin6_addr.s6_addr + 12, 4);
    *pName = v4;
}

bool FitSockName(int nSockFamily, SockAddrAny* pName) {
    if (pName->sa.sa_family == nSockFamily) return true;
    TalvornAddr addr;
    AddrFromSockName(*pName, &addr);
    return SockNameFromAddr(addr, nSockFamily, pName);
}

SOCKET MakeSocketFor(SockAddrAny* pName, bool bAnyName, int nType, int nProtocol) {
    SOCKET hSocket =
        WSASocket(pName->sa.sa_family, nType, nProtocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (hSocket == INVALID_SOCKET && pName->sa.sa_family == AF_INET6 && bAnyName &&
        WSAGetLastError() == WSAEAFNOSUPPORT) {
        const u_short wPort = pName->v6.sin6_port;
        std::memset(pName, 0, sizeof(*pName));
        pName->v4.sin_family = AF_INET;
        pName->v4.sin_port = wPort;
        pName->v4.sin_addr.s_addr = htonl(INADDR_ANY);
        return WSASocket(AF_INET, nType, nProtocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    }
    if (hSocket != INVALID_SOCKET && pName->sa.sa_family == AF_INET6) {
        // Best effort: a system that refuses it keeps IPv6 peers only.
        int nOff = 0;
        setsockopt(hSocket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&nOff),
                   sizeof(nOff));
    }
    return hSocket;
}
