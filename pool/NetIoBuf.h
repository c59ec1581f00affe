// SPDX-License-Identifier: MIT
// NetIoBuf: one outstanding overlapped operation (accept, connect, receive or send)
// with its 1472-byte data area inline. OVERLAPPED comes first, so the
// OVERLAPPED pointer a completion delivers is the address of its NetIoBuf.
#pragma once

#include "platform/platform.h"
#include "pool/SockAddrAny.h"

#define NETIOBUF_DATA_SIZE 1472

#define RECV_POSTED 0
#define SEND_POSTED 1
#define ACCEPT_POSTED 2
// An outgoing connect (IOCP_OpenTcpConnAsync); carries no data.
#define CONNECT_POSTED 3

struct SockCtxt;

struct NetIoBuf {
    OVERLAPPED overlapped;
    WSABUF wsaBuf;  // buf always designates byData
    BYTE byData[NETIOBUF_DATA_SIZE];
    WORD wDataSize;
    int nOperator;
    BYTE bySockType;
    SOCKET hAcceptSocket;
    SockAddrAny fromAddr;  // a receive's source, a send's destination
    int nFromLen;
    DWORD dwBytes;
    DWORD dwFlags;
    SockCtxt* pSockCtxt;
    NetIoBuf* pNext;  // free-list link while pooled

    // The use of the context this operation was posted for (its lUseSerial
    // at post time), so a completion can tell whether its context has been
    // released and handed out again since.
    LONG lCtxtSerial;

    // 1 while the buffer is lent to the host (IOCP_GetNetSendBuf until its
    // send or return); changed by compare-and-swap only, so one lent buffer
    // goes back to the library exactly once. Not touched by Reset.
    volatile LONG lLent;

    NetIoBuf();
    ~NetIoBuf();
    NetIoBuf(const NetIoBuf&) = delete;
    NetIoBuf& operator=(const NetIoBuf&) = delete;

    // Initial values before every post; wsaBuf length becomes 1472 and
    // pSockCtxt stays.
    void Reset();
};
