// SPDX-License-Identifier: MIT
// A socket name of either family (IPv4 or IPv6), and the checks of a name a
// caller passes in.
//
// Sockets of both families share every path of the layer; what differs is
// the length of their names. Each copy of a name moves only its family's
// length, so an IPv4 socket costs what it did before IPv6 was served.
#pragma once

#include "platform/posix/winapi.h"

// Room for a name of either family. sin_port and sin6_port share their
// place, as do the families.
union TvSockName {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// The length of a name of a family of ours (AF_INET or AF_INET6).
inline int TvNameLen(int nFamily) {
    return nFamily == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                               : static_cast<int>(sizeof(sockaddr_in));
}

// A caller's name looked at before its socket is known (a null one, one
// shorter than any name, one of a family no socket has), with the error
// Windows gives: WSAEFAULT or WSAEAFNOSUPPORT; 0 when it may be good.
inline int TvNameFirstCheck(const sockaddr* pName, int nLen) {
    if (pName == nullptr || nLen < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
    if (pName->sa_family != AF_INET && pName->sa_family != AF_INET6) return WSAEAFNOSUPPORT;
    return 0;
}

// The rest, against the family of the socket it is for: shorter than that
// family's name is WSAEFAULT, another family WSAEAFNOSUPPORT. An IPv6 socket
// takes only IPv6 names (an IPv4 peer of a dual-stack socket is named by
// its mapped address, ::ffff:a.b.c.d), as on Windows.
inline int TvNameCheckFor(const sockaddr* pName, int nLen, int nFamily) {
    if (nLen < TvNameLen(nFamily)) return WSAEFAULT;
    if (pName->sa_family != nFamily) return WSAEAFNOSUPPORT;
    return 0;
}
