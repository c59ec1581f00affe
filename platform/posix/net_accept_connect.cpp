// SPDX-License-Identifier: MIT
// AcceptEx and ConnectEx (see net_accept_connect.h).
#include "platform/posix/net_accept_connect.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "platform/posix/errors.h"

#include "platform/posix/net_attempt.h"
#include "platform/posix/net_reactor.h"
#include "platform/posix/port.h"

BOOL TvAcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, PVOID lpOutputBuffer,
                DWORD dwReceiveDataLength, DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                LPDWORD lpdwBytesReceived, LPOVERLAPPED lpOverlapped) {
    // Each address block holds the address and 16 bytes more, as on Windows:
    // blocks too short for any name are refused here, those too short for
    // the listener's family once it is known.
    const DWORD dwMinBlock = sizeof(sockaddr_in) + 16;
    // Receiving the first data with the accept is not served: the library
    // accepts with a receive length of 0.
    if (lpOverlapped == nullptr || lpOutputBuffer == nullptr || dwReceiveDataLength != 0 ||
        dwLocalAddressLength < dwMinBlock || dwRemoteAddressLength < dwMinBlock ||
        sListenSocket == sAcceptSocket) {
        TvSetLastError(WSAEINVAL);
        return FALSE;
    }
    int nAcceptFd;
    TvSockSlot* pAccept = TvLockSocket(sAcceptSocket, &nAcceptFd);
    if (pAccept == nullptr) return FALSE;
    const bool bStream = pAccept->byType == SOCK_STREAM;
    const uint32_t dwAcceptGen = pAccept->dwGen;
    TvUnlockSlot(pAccept);
    if (!bStream) {
        TvSetLastError(WSAEINVAL);
        return FALSE;
    }

    TvOp* pOp = new (lpOverlapped->tvPrivate) TvOp();
    pOp->byKind = TV_OP_ACCEPT;
    pOp->pBuf = static_cast<char*>(lpOutputBuffer);
    pOp->dwLen = dwLocalAddressLength;
    pOp->u.accept.nAcceptFd = nAcceptFd;
    pOp->u.accept.dwAcceptGen = dwAcceptGen;
    pOp->u.accept.dwRemoteLen = dwRemoteAddressLength;
    lpOverlapped->Internal = ERROR_IO_PENDING;
    lpOverlapped->InternalHigh = 0;

    int fd;
    TvSockSlot* pSlot = TvLockSocket(sListenSocket, &fd);
    if (pSlot == nullptr) return FALSE;
    if (pSlot->pPort == nullptr || pSlot->byType != SOCK_STREAM) {
        TvPostFailed(pSlot, pOp, WSAEINVAL, nullptr);
        return FALSE;
    }
    const DWORD dwFamilyBlock = static_cast<DWORD>(TvNameLen(pSlot->byFamily)) + 16;
    if (dwLocalAddressLength < dwFamilyBlock || dwRemoteAddressLength < dwFamilyBlock) {
        TvPostFailed(pSlot, pOp, WSAEINVAL, nullptr);
        return FALSE;
    }
    TvOpList done;
    if (!pSlot->reads.Empty()) {
        TvPostQueued(pSlot, &pSlot->reads, pOp, &done);
        return FALSE;
    }
    int nNewFd;
    TvSockName peer;
    const TvAttempt attempt = TvTryAccept(fd, &nNewFd, &peer);
    if (attempt.outcome != TV_DONE) {
        TvPostVerdict(pSlot, &pSlot->reads, pOp, attempt, nullptr, &done);
        return FALSE;
    }
    // The connection is this post's alone: it moves into the accept socket
    // with the listener unlocked, so the other accepts of a busy listener
    // wait only for accept4, not for the hand-over.
    TvSockName listenLocal;
    const TvSockName* pListenLocal = TvListenLocal(pSlot);
    if (pListenLocal != nullptr) {
        listenLocal = *pListenLocal;
        pListenLocal = &listenLocal;
    }
    TvPort* pPort = pSlot->pPort;
    pPort->AddRef();
    const ULONG_PTR key = pSlot->key;
    TvUnlockSlot(pSlot);
    const int err = TvInstallAccepted(pListenLocal, nNewFd, peer, pOp);
    if (err != 0) {
        pPort->Release();
        TvPostFailed(nullptr, pOp, TvAttemptFailed(err).nWsaError, nullptr);
        return FALSE;
    }
    // As TvPostDone: the count first, then the packet.
    if (lpdwBytesReceived != nullptr) *lpdwBytesReceived = 0;
    TvOpFinish(pOp, 0, 0, key);
    done.Append(pOp);
    pPort->Push(&done);
    pPort->Release();
    return TRUE;
}

BOOL TvConnectEx(SOCKET s, const sockaddr* name, int namelen, PVOID lpSendBuffer,
                 DWORD dwSendDataLength, LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped) {
    (void)lpSendBuffer;
    if (lpOverlapped == nullptr || dwSendDataLength != 0) {
        TvSetLastError(WSAEINVAL);
        return FALSE;
    }
    if (const int nError = TvNameFirstCheck(name, namelen); nError != 0) {
        TvSetLastError(static_cast<DWORD>(nError));
        return FALSE;
    }
    TvOp* pOp = new (lpOverlapped->tvPrivate) TvOp();
    pOp->byKind = TV_OP_CONNECT;
    lpOverlapped->Internal = ERROR_IO_PENDING;
    lpOverlapped->InternalHigh = 0;

    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return FALSE;
    if (const int nError = TvNameCheckFor(name, namelen, pSlot->byFamily); nError != 0) {
        TvPostFailed(pSlot, pOp, nError, nullptr);
        return FALSE;
    }
    // Completed through a port only, on a stream socket that is bound (as
    // Windows demands of ConnectEx) and neither connecting nor sending.
    if (pSlot->pPort == nullptr || pSlot->byType != SOCK_STREAM) {
        TvPostFailed(pSlot, pOp, WSAEINVAL, nullptr);
        return FALSE;
    }
    TvSockName local = {};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, &local.sa, &len) != 0 || local.v4.sin_port == 0) {
        TvPostFailed(pSlot, pOp, WSAEINVAL, nullptr);
        return FALSE;
    }
    if (!pSlot->writes.Empty()) {
        const bool bConnecting = pSlot->writes.pHead->byKind == TV_OP_CONNECT;
        TvPostFailed(pSlot, pOp, bConnecting ? WSAEALREADY : WSAEISCONN, nullptr);
        return FALSE;
    }
    // Stream sockets run with TCP_NODELAY unless the caller chose (see
    // bNagleChosen), as a blocking connect sets it.
    if (!pSlot->bNagleChosen) {
        int nOn = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
    }
    TvOpList done;
    const TvAttempt attempt = TvTryConnect(pSlot, fd, name);
    // The peer's answer (or the network's) known at once still comes
    // through the port, as Windows reports the outcome of every connect.
    const int err = attempt.nErrno;
    if (attempt.outcome == TV_FAILED &&
        (err == ECONNREFUSED || err == ETIMEDOUT || err == ENETUNREACH || err == EHOSTUNREACH)) {
        TvPostDone(pSlot, pOp, attempt.dwStatus, 0, lpdwBytesSent, &done);
        return FALSE;
    }
    return TvPostVerdict(pSlot, &pSlot->writes, pOp, attempt, lpdwBytesSent, &done) == 0 ? TRUE
                                                                                         : FALSE;
}
