// SPDX-License-Identifier: MIT
// A socket name of either family, as the system reads and writes it.
#pragma once

#include "platform/platform.h"

// Every context and I/O buffer keeps one, so a socket of either family is
// served by the same code; the IPv4 member is what the IPv4 callbacks are
// handed.
union SockAddrAny {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// The length the system expects for a name of this family.
inline int SockNameLen(const SockAddrAny& name) {
    return name.sa.sa_family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                                         : static_cast<int>(sizeof(sockaddr_in));
}
