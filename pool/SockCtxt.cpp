// SPDX-License-Identifier: MIT
#include "pool/SockCtxt.h"

#include <cstring>

// Sets up, tears down and recycles one context record. The lock is made once and lasts as long as
// the record, across many uses, while Reset restores per-use fields in between.
SockCtxt::SockCtxt()
    : hSocket(INVALID_SOCKET),
      bySockType(SOCKTYPE_TCP),
      bUsing(0),
      bDisconnNotified(0),
      byStatus(SOCKSTATUS_IDLE),
      lIoCount(0),
      dwLastRecvTick(0),
      dwSockParam(0),
      pNext(nullptr),
      pPrev(nullptr),
      lUseSerial(0),
      lSendCount(0),
      lSendBytes(0),
      lAcceptDeficit(0),
      lHostRefs(0),
      bInConnCallback(0),
      lUdpGate(0),
      dwConnectStart(0),
      dwConnectTimeout(0),
      byConnectEnd(CONNECT_END_NONE) {
    std::memset(&localAddr, 0, sizeof(localAddr));
    std::memset(&remoteAddr, 0, sizeof(remoteAddr));
    InitializeCriticalSection(&csLock);
}

SockCtxt::~SockCtxt() {
    if (hSocket != INVALID_SOCKET) {
        closesocket(hSocket);
        hSocket = INVALID_SOCKET;
    }
    DeleteCriticalSection(&csLock);
}

void SockCtxt::Reset() {
    // Overwrites the handle without closing it, so any socket must be closed beforehand; the
    // destructor could no longer find it.
    hSocket = INVALID_SOCKET;
    bySockType = SOCKTYPE_TCP;
    bUsing = 0;
    bDisconnNotified = 0;
    byStatus = SOCKSTATUS_IDLE;
    std::memset(&localAddr, 0, sizeof(localAddr));
    std::memset(&remoteAddr, 0, sizeof(remoteAddr));
    dwLastRecvTick = 0;
    lHostRefs = 0;
    bInConnCallback = 0;
    dwConnectStart = 0;
    dwConnectTimeout = 0;
    byConnectEnd = CONNECT_END_NONE;
    // Interlocked: a stale handle's post may still knock at the old gate.
    InterlockedExchange(&lUdpGate, 0);
    pNext = nullptr;
    // The free list links through pPrev, so Reset on a record still in that list would cut off the
    // records behind it.
    pPrev = nullptr;
}
