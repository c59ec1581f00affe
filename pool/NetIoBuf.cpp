// SPDX-License-Identifier: MIT
#include "pool/NetIoBuf.h"

#include "pool/SockCtxt.h"

#include <cstring>

NetIoBuf::NetIoBuf()
    : wDataSize(NETIOBUF_DATA_SIZE),
      nOperator(RECV_POSTED),
      bySockType(SOCKTYPE_TCP),
      hAcceptSocket(INVALID_SOCKET),
      nFromLen(sizeof(SockAddrAny)),
      dwBytes(0),
      dwFlags(0),
      pSockCtxt(nullptr),
      pNext(nullptr),
      lCtxtSerial(0),
      lLent(0) {
    std::memset(&overlapped, 0, sizeof(overlapped));
    std::memset(byData, 0, sizeof(byData));
    std::memset(&fromAddr, 0, sizeof(fromAddr));
    wsaBuf.len = 0;
    wsaBuf.buf = reinterpret_cast<char*>(byData);
}

NetIoBuf::~NetIoBuf() {
    // A socket still held is closed with the buffer; whoever takes it over must first set this
    // field to INVALID_SOCKET.
    if (hAcceptSocket != INVALID_SOCKET) {
        closesocket(hAcceptSocket);
        hAcceptSocket = INVALID_SOCKET;
    }
}

void NetIoBuf::Reset() {
    std::memset(&overlapped, 0, sizeof(overlapped));
    wsaBuf.len = NETIOBUF_DATA_SIZE;
    wsaBuf.buf = reinterpret_cast<char*>(byData);
    std::memset(byData, 0, sizeof(byData));
    wDataSize = NETIOBUF_DATA_SIZE;
    nOperator = RECV_POSTED;
    bySockType = SOCKTYPE_TCP;
    hAcceptSocket = INVALID_SOCKET;
    std::memset(&fromAddr, 0, sizeof(fromAddr));
    nFromLen = sizeof(SockAddrAny);
    dwBytes = 0;
    dwFlags = 0;
    pNext = nullptr;
}
