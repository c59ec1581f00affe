// SPDX-License-Identifier: MIT
#include "pool/SockCtxt.h"

#include <cstring>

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
      byConnectEnd(CONNECT_END_NONE),
      bRecvPaused(0),
      lRecvHeld(0),
      pHeldRecv(nullptr),
      lCallbacks(0),
      lPeerEnded(0),
      bPooled(1),
      byConnKind(CONN_KIND_NONE),
      bySockFamily(AF_INET) {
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
    hSocket = INVALID_SOCKET;
    bySockType = SOCKTYPE_TCP;
    bUsing = 0;
    bDisconnNotified = 0;
    byStatus = SOCKSTATUS_IDLE;
    std::memset(&localAddr, 0, sizeof(localAddr));
    std::memset(&remoteAddr, 0, sizeof(remoteAddr));
    dwLastRecvTick = 0;
    bInConnCallback = 0;
    dwConnectStart = 0;
    dwConnectTimeout = 0;
    byConnectEnd = CONNECT_END_NONE;
    byConnKind = CONN_KIND_NONE;
    bySockFamily = AF_INET;
    bRecvPaused = 0;
    lRecvHeld = 0;
    pHeldRecv = nullptr;  // given back by the release of the use before
    // No callback of the use before can still run: each held its operation's
    // count, and the record was released only at 0.
    __atomic_store_n(&lCallbacks, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&lPeerEnded, 0, __ATOMIC_RELAXED);
    // Only the open bit is cleared (it is clear already after a close): a
    // stale handle's post may knock at the gate at this very moment, and its
    // own decrement must find its own increment (see udp/UdpGate.h).
    __atomic_fetch_and(&lUdpGate, ~UDP_GATE_OPEN, __ATOMIC_SEQ_CST);
    pNext = nullptr;
    pPrev = nullptr;
}
