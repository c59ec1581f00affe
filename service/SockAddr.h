// SPDX-License-Identifier: MIT
// The addresses of opens and handles: the host's text, the system's socket
// names of either family, and the host's record (TalvornAddr).
#pragma once

#include <cstring>

#include "include/talvorn.h"
#include "platform/platform.h"
#include "pool/SockAddrAny.h"

// The IPv4 opens' name: family AF_INET, the address of pszAddr (null: any
// interface) and nPort, the rest of the union zero. A string that is not a
// dotted IPv4 address is refused here, so the open fails before it creates a
// socket, instead of binding or connecting to the broadcast address that the
// conversion's error value also stands for.
// A port outside 0 to 65535 is refused, not cut to 16 bits: 65536 would be
// port 0 (any port), -1 port 65535.
inline bool MakeSockName4(const char* pszAddr, int nPort, SockAddrAny* pName) {
    std::memset(pName, 0, sizeof(*pName));
    if (nPort < 0 || nPort > 65535) return false;
    sockaddr_in* pAddr = &pName->v4;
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

// Reads an IPv4 address in four decimal parts or an IPv6 address in any of
// its text forms, with a numeric scope only on a link-local address. No
// name is looked up. False (and a zeroed record) for anything else, and for
// a port outside 0 to 65535.
bool ParseAddrText(const char* pszText, int nPort, TalvornAddr* pAddr);

// The opens of either family: the address of ParseAddrText as a socket
// name; a null text is every address of both families ("::").
bool MakeSockName(const char* pszText, int nPort, SockAddrAny* pName);

// Writes the text form (RFC 5952 for IPv6, an IPv4-mapped address with its
// IPv4 tail), with the port if bWithPort: "[::1]:7000". Returns the bytes
// the text needs with its terminating zero (at most TALVORN_ADDR_TEXT_SIZE),
// and writes it only if cbText is that much; 0 for a record of no family.
unsigned FormatAddrText(const TalvornAddr& addr, bool bWithPort, char* pszText, unsigned cbText);

// The system's name to the host's record. An IPv4-mapped IPv6 address (an
// IPv4 peer of a dual-stack socket) becomes the IPv4 address it is; any
// other family leaves a record of family TALVORN_FAMILY_NONE.
void AddrFromSockName(const SockAddrAny& name, TalvornAddr* pAddr);

// The host's record to a name for a socket of family nSockFamily (AF_INET
// or AF_INET6): an IPv4 address for an IPv6 socket is written IPv4-mapped.
// False when the socket cannot reach it (an IPv6 address for an IPv4
// socket, a record of no family).
bool SockNameFromAddr(const TalvornAddr& addr, int nSockFamily, SockAddrAny* pName);

// An IPv4-mapped IPv6 name is rewritten as the IPv4 name it stands for, so
// that the IPv4 callbacks are handed a real sockaddr_in for an IPv4 peer of
// a dual-stack socket.
void UnmapSockName(SockAddrAny* pName);

// Fits a name to the family of the socket that sends to it: IPv4 names
// become IPv4-mapped for an IPv6 socket, mapped names IPv4 for an IPv4
// socket. False when the socket cannot reach the address.
bool FitSockName(int nSockFamily, SockAddrAny* pName);

// How an open reads its address text: the IPv4 opens as they always have
// (MakeSockName4), the opens of either family with ParseAddrText.
enum class AddrForm { kIpv4, kEitherFamily };

inline bool MakeOpenName(AddrForm kind, const char* pszText, int nPort, SockAddrAny* pName) {
    return kind == AddrForm::kIpv4 ? MakeSockName4(pszText, nPort, pName)
                                   : MakeSockName(pszText, nPort, pName);
}

// Makes an overlapped socket of the name's family. An IPv6 socket serves
// IPv4 peers too: the system's IPV6_V6ONLY is turned off (Windows has it on
// by default), so that a listener or endpoint on "::" takes both families
// and a connect to an IPv4-mapped address goes out. Where the system has no
// IPv6 at all, a name that is every address of both families (bAnyName)
// becomes every IPv4 address, with its port.
SOCKET MakeSocketFor(SockAddrAny* pName, bool bAnyName, int nType, int nProtocol);
