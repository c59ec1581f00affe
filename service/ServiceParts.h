// SPDX-License-Identifier: MIT
// ServiceParts: what the parts of a started service share (the listeners,
// the connections, the endpoints), handed to each at the start. A record of
// pointers, owned by the service (NetService), which outlives every part.
#pragma once

#include "platform/platform.h"

class ContextLife;
class HostCallbacks;
class NetCounters;
class NetIoBufPool;
class SockCtxtList;

struct ServiceParts {
    HANDLE hPort;               // the completion port every socket is associated with
    NetIoBufPool* pBufPool;     // the I/O buffers
    SockCtxtList* pListenList;  // TCP listeners and UDP endpoints
    SockCtxtList* pConnList;    // TCP connections, those connecting among them
    ContextLife* pLife;         // the contexts: taken, held and released
    HostCallbacks* pCallbacks;  // the host's callbacks
    NetCounters* pCounters;     // the counts IOCP_GetNetCounters reads
};
