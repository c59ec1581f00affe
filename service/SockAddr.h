// SPDX-License-Identifier: MIT
// Building the IPv4 address of an open from the host's dotted string.
#pragma once

#include <cstring>

#include "platform/platform.h"

// Fills pAddr (all 16 bytes) with family AF_INET, the address of pszAddr
// (null: any interface) and the low 16 bits of nPort. A string that is not a
// dotted IPv4 address is refused here, so the open fails before it creates a
// socket, instead of binding or connecting to the broadcast address that the
// conversion's error value also stands for.
// A port outside 0 to 65535 is refused, not cut to 16 bits: 65536 would be
// port 0 (any port), -1 port 65535.
inline bool MakeSockAddr(const char* pszAddr, int nPort, sockaddr_in* pAddr) {
    std::memset(pAddr, 0, sizeof(*pAddr));
    if (nPort < 0 || nPort > 65535) return false;
    pAddr->sin_family = AF_INET;
    pAddr->sin_port = htons(static_cast<unsigned short>(nPort));
    if (pszAddr == nullptr) {
        pAddr->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    const unsigned long ulAddr = inet_addr(pszAddr);
    if (ulAddr == INADDR_NONE && std::strcmp(pszAddr, "255.255.255.255") != 0) return false;
    pAddr->sin_addr.s_addr = static_cast<decltype(pAddr->sin_addr.s_addr)>(ulAddr);
    return true;
}
