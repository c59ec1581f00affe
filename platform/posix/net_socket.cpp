// SPDX-License-Identifier: MIT
// Windows Sockets calls around the data transfer: start-up, creating and
// closing sockets, names, options, connect and accept, ioctls.
//
// Every socket is nonblocking in the kernel. A socket in Windows' blocking
// mode (the default) gets its blocking behaviour here: a call that would
// block waits with poll(), the socket's lock released.
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/posix/errors.h"
#include "platform/posix/net_accept_connect.h"
#include "platform/posix/net_attempt.h"
#include "platform/posix/net_calls.h"
#include "platform/posix/net_reactor.h"
#include "platform/posix/port.h"

namespace {

std::atomic<int> g_nStartups{0};

int Fail(int nWsaError) {
    TvSetLastError(static_cast<DWORD>(nWsaError));
    return SOCKET_ERROR;
}

int FailUnlock(TvSockSlot* pSlot, int nWsaError) {
    TvUnlockSlot(pSlot);
    return Fail(nWsaError);
}

int FailErrno(TvSockSlot* pSlot, int err) {
    if (pSlot != nullptr) TvUnlockSlot(pSlot);
    return Fail(TvWsaErrorFromErrno(err));
}

// Waits, with the slot's lock released, until the descriptor is ready.
// False when the socket was closed meanwhile (WSAEINTR is then set and the
// slot is not locked); otherwise the slot is locked again.
bool WaitUnlocked(TvSockSlot* pSlot, int fd, uint32_t dwGen, short nEvents) {
    ++pSlot->wBlocked;
    TvUnlockSlot(pSlot);
    pollfd pfd = {fd, nEvents, 0};
    ::poll(&pfd, 1, -1);
    pthread_mutex_lock(&pSlot->lock);
    if (pSlot->bOpen && pSlot->dwGen == dwGen) {
        --pSlot->wBlocked;
        return true;
    }
    TvUnlockSlot(pSlot);
    TvSetLastError(WSAEINTR);
    return false;
}

}  // namespace

// ---------------------------------------------------------------- start-up

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    if (lpWSAData != nullptr) {
        std::memset(lpWSAData, 0, sizeof(*lpWSAData));
        // Version 2.2 at most; a lower request gets what it asked for.
        const WORD wHighest = 0x0202;
        const bool bLower = (wVersionRequested & 0xFF) < 2 ||
                            ((wVersionRequested & 0xFF) == 2 && (wVersionRequested >> 8) < 2);
        lpWSAData->wVersion = bLower ? wVersionRequested : wHighest;
        lpWSAData->wHighVersion = wHighest;
        lpWSAData->iMaxUdpDg = 0;
        std::strncpy(lpWSAData->szDescription, "posix sockets",
                     sizeof(lpWSAData->szDescription) - 1);
        std::strncpy(lpWSAData->szSystemStatus, "Running", sizeof(lpWSAData->szSystemStatus) - 1);
    }
    g_nStartups.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int WSACleanup() {
    int n = g_nStartups.load(std::memory_order_acquire);
    while (n > 0 && !g_nStartups.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
    if (n <= 0) return Fail(WSANOTINITIALISED);
    return 0;
}

// ---------------------------------------------------------------- sockets

SOCKET WSASocketA(int af, int type, int protocol, void* lpProtocolInfo, unsigned int g,
                  DWORD dwFlags) {
    (void)lpProtocolInfo;
    (void)g;
    (void)dwFlags;  // every socket of this layer serves overlapped and blocking calls alike
    if (g_nStartups.load(std::memory_order_acquire) <= 0) {
        Fail(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    if (af != AF_INET && af != AF_INET6) {
        Fail(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if ((type == SOCK_STREAM && protocol != 0 && protocol != IPPROTO_TCP) ||
        (type == SOCK_DGRAM && protocol != 0 && protocol != IPPROTO_UDP)) {
        Fail(WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != SOCK_STREAM && type != SOCK_DGRAM) {
        Fail(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    const int fd = ::socket(af, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailErrno(nullptr, errno);
        return INVALID_SOCKET;
    }
    if (af == AF_INET6) {
        // Windows opens an IPv6 socket for IPv6 alone; Linux's default
        // (net.ipv6.bindv6only) is dual-stack. A dual-stack socket is asked
        // for with IPV6_V6ONLY 0 before bind, as on Windows.
        int nOn = 1;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &nOn, sizeof(nOn)) != 0) {
            const int err = errno;
            ::close(fd);
            FailErrno(nullptr, err);
            return INVALID_SOCKET;
        }
    }
    // ICMP errors caused by earlier datagrams go to the error queue, which
    // is how port unreachables are reported the Windows way.
    if (type == SOCK_DGRAM) TvWatchIcmp(fd, af);
    if (!TvSlotRegisterNew(fd, static_cast<uint8_t>(type), static_cast<uint8_t>(af), false)) {
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET s) {
    const int fd = s < static_cast<SOCKET>(kTvMaxSockets) ? static_cast<int>(s) : -1;
    TvSockSlot* pSlot = TvSlotOf(fd);
    if (pSlot == nullptr) return Fail(WSAENOTSOCK);
    pthread_mutex_lock(&pSlot->lock);
    if (!pSlot->bOpen) {
        // A host's own socket that never passed through the layer is closed
        // as asked; anything else is not a socket.
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
            ::close(fd);
            TvUnlockSlot(pSlot);
            return 0;
        }
        return FailUnlock(pSlot, WSAENOTSOCK);
    }
    // Threads blocked in a call on this socket are woken by the shutdown
    // (closing alone does not wake a poll) and find it closed. They leave
    // without counting themselves out, so the count goes with the socket: a
    // later socket with this number must not think a thread blocks on it.
    if (pSlot->wBlocked > 0) ::shutdown(fd, SHUT_RDWR);
    pSlot->wBlocked = 0;
    TvOpList abort;
    if (pSlot->pPort != nullptr && (!pSlot->reads.Empty() || !pSlot->writes.Empty())) {
        TvSlotFlush(pSlot, fd, &abort);
    }
    TvSlotTakeAll(pSlot, &abort);
    TvAheadDrop(pSlot);
    TvPort* pPort = pSlot->pPort;
    pSlot->pPort = nullptr;
    pSlot->key = 0;
    pSlot->bOpen = false;
    ++pSlot->dwGen;  // events still on their way for this socket are ignored
    // Datagram sends running unlocked finish first (each is one sendmsg).
    while (pSlot->nUnlockedSends.load(std::memory_order_acquire) != 0) sched_yield();
    // Closed under the lock: the kernel may hand out this number again the
    // moment it is closed, and the new socket's set-up waits for this lock.
    ::close(fd);
    TvUnlockSlot(pSlot);
    TvFinishAbort(pPort, &abort);
    return 0;
}

namespace {

// Bytes of a queued stream send not yet handed to the kernel.
size_t SendLeft(TvOp* pOp) {
    size_t nTotal = pOp->dwLen;
    if ((pOp->byFlags & TV_OPF_MULTI) != 0) {
        const WSABUF* pBufs = reinterpret_cast<const WSABUF*>(pOp->pBuf);
        nTotal = 0;
        for (uint32_t i = 0; i < pOp->dwLen; ++i) nTotal += pBufs[i].len;
    }
    const size_t nDone = TvOverlappedOf(pOp)->InternalHigh;
    return nTotal > nDone ? nTotal - nDone : 0;
}

// Takes one operation out of a queue; false when it is not in it.
bool Unlink(TvOpList* pQueue, TvOp* pWanted) {
    TvOpList kept;
    bool bFound = false;
    while (TvOp* pOp = pQueue->PopFront()) {
        if (pOp == pWanted) {
            bFound = true;
        } else {
            kept.Append(pOp);
        }
    }
    pQueue->Splice(&kept);
    return bFound;
}

}  // namespace

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    const uintptr_t uHandle = reinterpret_cast<uintptr_t>(hFile);
    if (uHandle >= static_cast<uintptr_t>(kTvMaxSockets)) {
        TvSetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int fd;
    TvSockSlot* pSlot = TvLockSocket(static_cast<SOCKET>(uHandle), &fd);
    if (pSlot == nullptr) {
        TvSetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    TvOpList done;
    // What the kernel can serve now completes as it would have on Windows,
    // where the transfer happens without a thread waiting on the port; only
    // what still waits is cancelled.
    if (pSlot->pPort != nullptr && (!pSlot->reads.Empty() || !pSlot->writes.Empty())) {
        TvSlotFlush(pSlot, fd, &done);
    }
    size_t nCancelled = 0;
    if (lpOverlapped == nullptr) {
        nCancelled = pSlot->reads.nCount + pSlot->writes.nCount;
        TvSlotTakeAll(pSlot, &done);
    } else {
        TvOp* pOp = TvOpOf(lpOverlapped);
        const bool bWrite = Unlink(&pSlot->writes, pOp);
        if (bWrite || Unlink(&pSlot->reads, pOp)) {
            if (bWrite && pOp->byKind == TV_OP_SEND) {
                pSlot->nWriteUnsent -= std::min(SendLeft(pOp), pSlot->nWriteUnsent);
            }
            TvOpFinish(pOp, ERROR_OPERATION_ABORTED, lpOverlapped->InternalHigh, pSlot->key);
            done.Append(pOp);
            nCancelled = 1;
        }
    }
    // The port's lock comes after slot locks.
    if (!done.Empty() && pSlot->pPort != nullptr) pSlot->pPort->Push(&done);
    TvUnlockSlot(pSlot);
    if (nCancelled == 0) {
        TvSetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

int shutdown(SOCKET s, int how) {
    int nHow;
    switch (how) {
        case SD_RECEIVE:
            nHow = SHUT_RD;
            break;
        case SD_SEND:
            nHow = SHUT_WR;
            break;
        case SD_BOTH:
            nHow = SHUT_RDWR;
            break;
        default:
            return Fail(WSAEINVAL);
    }
    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return SOCKET_ERROR;
    if (how != SD_RECEIVE && pSlot->byType == SOCK_STREAM && !pSlot->writes.Empty()) {
        // Sends posted before the shutdown go out before the end of the
        // stream, as on Windows: what the kernel cannot take yet is written
        // as it makes room, and the end follows the last of it.
        TvFlushWrites(pSlot, fd);
        if (!pSlot->writes.Empty()) {
            if (how == SD_BOTH && ::shutdown(fd, SHUT_RD) != 0) return FailErrno(pSlot, errno);
            pSlot->bSendShut = true;
            pSlot->bShutPending = true;
            TvUnlockSlot(pSlot);
            return 0;
        }
    }
    if (::shutdown(fd, nHow) != 0) return FailErrno(pSlot, errno);
    if (how != SD_RECEIVE) pSlot->bSendShut = true;
    TvUnlockSlot(pSlot);
    return 0;
}

int bind(SOCKET s, const struct sockaddr* name, int namelen) {
    if (const int nError = TvNameFirstCheck(name, namelen); nError != 0) return Fail(nError);
    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return SOCKET_ERROR;
    if (const int nError = TvNameCheckFor(name, namelen, pSlot->byFamily); nError != 0) {
        return FailUnlock(pSlot, nError);
    }
    if (pSlot->byType == SOCK_STREAM) {
        // Windows lets a listener bind a port that only connections in
        // TIME_WAIT still hold, but not one another socket listens on;
        // Linux's SO_REUSEADDR draws exactly that line.
        int nOn = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    }
    if (::bind(fd, name, static_cast<socklen_t>(TvNameLen(pSlot->byFamily))) != 0) {
        return FailErrno(pSlot, errno);
    }
    TvUnlockSlot(pSlot);
    return 0;
}

namespace {

// TCP_NODELAY on a stream socket whose caller did not choose (see
// bNagleChosen). A failure only leaves Nagle's algorithm on.
void NoDelayByDefault(TvSockSlot* pSlot, int fd) {
    if (pSlot->bNagleChosen) return;
    int nOn = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
}

}  // namespace

int listen(SOCKET s, int backlog) {
    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return SOCKET_ERROR;
    if (pSlot->byType != SOCK_STREAM) return FailUnlock(pSlot, WSAEOPNOTSUPP);
    // Linux would bind an unbound socket to some port; Windows refuses.
    TvSockName addr = {};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, &addr.sa, &len) != 0 || addr.v4.sin_port == 0) {
        return FailUnlock(pSlot, WSAEINVAL);
    }
    if (::listen(fd, backlog < 0 ? 0 : backlog) != 0) return FailErrno(pSlot, errno);
    pSlot->local = addr;  // what its connections are accepted on
    pSlot->bLocalKnown = true;
    // Accepted connections inherit it from the listener (see bNagleChosen).
    NoDelayByDefault(pSlot, fd);
    TvUnlockSlot(pSlot);
    return 0;
}

int connect(SOCKET s, const struct sockaddr* name, int namelen) {
    if (const int nError = TvNameFirstCheck(name, namelen); nError != 0) return Fail(nError);
    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return SOCKET_ERROR;
    if (const int nError = TvNameCheckFor(name, namelen, pSlot->byFamily); nError != 0) {
        return FailUnlock(pSlot, nError);
    }
    const uint32_t dwGen = pSlot->dwGen;
    if (pSlot->byType == SOCK_STREAM) NoDelayByDefault(pSlot, fd);
    TvAttempt attempt = TvTryConnect(pSlot, fd, name);
    if (attempt.outcome == TV_WAIT && pSlot->bUserNonBlocking) {
        return FailUnlock(pSlot, WSAEWOULDBLOCK);
    }
    while (attempt.outcome == TV_WAIT) {
        if (!WaitUnlocked(pSlot, fd, dwGen, POLLOUT)) return SOCKET_ERROR;
        attempt = TvTryConnect(pSlot, fd, nullptr);
    }
    if (attempt.outcome == TV_FAILED) return FailUnlock(pSlot, attempt.nWsaError);
    TvUnlockSlot(pSlot);
    return 0;
}

SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen) {
    if (addr != nullptr &&
        (addrlen == nullptr || *addrlen < static_cast<int>(sizeof(sockaddr_in)))) {
        Fail(WSAEFAULT);
        return INVALID_SOCKET;
    }
    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return INVALID_SOCKET;
    const uint8_t byFamily = pSlot->byFamily;
    const int nNameLen = TvNameLen(byFamily);
    if (addr != nullptr && *addrlen < nNameLen) {
        FailUnlock(pSlot, WSAEFAULT);
        return INVALID_SOCKET;
    }
    const uint32_t dwGen = pSlot->dwGen;
    for (;;) {
        int nNewFd;
        TvSockName peer;
        const TvAttempt attempt = TvTryAccept(fd, &nNewFd, &peer);
        if (attempt.outcome == TV_DONE) {
            // Like Windows, the accepted socket inherits the listener's mode.
            const bool bNonBlocking = pSlot->bUserNonBlocking;
            TvUnlockSlot(pSlot);
            if (!TvSlotRegisterNew(nNewFd, SOCK_STREAM, byFamily, bNonBlocking)) {
                return INVALID_SOCKET;
            }
            if (addr != nullptr) {
                std::memcpy(addr, &peer, static_cast<size_t>(nNameLen));
                *addrlen = nNameLen;
            }
            return static_cast<SOCKET>(nNewFd);
        }
        if (attempt.outcome == TV_FAILED) {
            FailUnlock(pSlot, attempt.nWsaError);
            return INVALID_SOCKET;
        }
        if (pSlot->bUserNonBlocking) {
            FailUnlock(pSlot, WSAEWOULDBLOCK);
            return INVALID_SOCKET;
        }
        if (!WaitUnlocked(pSlot, fd, dwGen, POLLIN)) return INVALID_SOCKET;
    }
}

// ---------------------------------------------------------------- names

namespace {

int GetName(SOCKET s, struct sockaddr* name, int* namelen, bool bPeer) {
    if (name == nullptr || namelen == nullptr || *namelen < static_cast<int>(sizeof(sockaddr_in))) {
        return Fail(WSAEFAULT);
    }
    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return SOCKET_ERROR;
    // An IPv4 socket's name fits a buffer sized for either family.
    const int nNameLen = TvNameLen(pSlot->byFamily);
    if (*namelen < nNameLen) return FailUnlock(pSlot, WSAEFAULT);
    TvSockName addr = {};
    socklen_t len = sizeof(addr);
    if (bPeer && pSlot->bPeerKnown) {
        addr = pSlot->peer;
    } else if (!bPeer && pSlot->bLocalKnown) {
        addr = pSlot->local;
    } else {
        const int r = bPeer ? ::getpeername(fd, &addr.sa, &len) : ::getsockname(fd, &addr.sa, &len);
        if (r != 0) return FailErrno(pSlot, errno);
    }
    TvUnlockSlot(pSlot);
    std::memcpy(name, &addr, static_cast<size_t>(nNameLen));
    *namelen = nNameLen;
    return 0;
}

}  // namespace

int getpeername(SOCKET s, struct sockaddr* name, int* namelen) {
    return GetName(s, name, namelen, true);
}

int getsockname(SOCKET s, struct sockaddr* name, int* namelen) {
    return GetName(s, name, namelen, false);
}

// ---------------------------------------------------------------- options

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    // SO_UPDATE_CONNECT_CONTEXT takes no value (Windows is called with null, 0).
    const bool bNoValue = level == SOL_SOCKET && optname == SO_UPDATE_CONNECT_CONTEXT;
    if ((optval == nullptr && !bNoValue) || optlen < 0) return Fail(WSAEFAULT);
    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return SOCKET_ERROR;
    if (level == SOL_SOCKET) {
        switch (optname) {
            case SO_UPDATE_ACCEPT_CONTEXT:
            case SO_UPDATE_CONNECT_CONTEXT:
                // Linux's accepted and connected sockets need no update for
                // getpeername/getsockname and shutdown to work.
                TvUnlockSlot(pSlot);
                return 0;
            case SO_LINGER: {
                if (optlen < static_cast<int>(sizeof(WINLINGER))) {
                    return FailUnlock(pSlot, WSAEFAULT);
                }
                WINLINGER win;
                std::memcpy(&win, optval, sizeof(win));
                linger lin = {win.l_onoff != 0 ? 1 : 0, win.l_linger};
                // Switching off what was never on changes nothing Linux
                // keeps (the time is only kept with lingering on).
                if ((lin.l_onoff != 0 || pSlot->bLingerSet) &&
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin)) != 0) {
                    return FailErrno(pSlot, errno);
                }
                pSlot->bLingerSet = lin.l_onoff != 0;
                TvUnlockSlot(pSlot);
                return 0;
            }
            case SO_RCVTIMEO:
            case SO_SNDTIMEO: {
                // Windows' time-outs are DWORD milliseconds; the waits of the
                // blocking calls apply them.
                if (optlen < static_cast<int>(sizeof(DWORD))) return FailUnlock(pSlot, WSAEFAULT);
                DWORD dwMs;
                std::memcpy(&dwMs, optval, sizeof(dwMs));
                (optname == SO_RCVTIMEO ? pSlot->dwRcvTimeo : pSlot->dwSndTimeo) = dwMs;
                TvUnlockSlot(pSlot);
                return 0;
            }
            case SO_REUSEADDR: {
                if (optlen < 1) return FailUnlock(pSlot, WSAEFAULT);
                int nOn = 0;
                std::memcpy(&nOn, optval, optlen < 4 ? static_cast<size_t>(optlen) : 4);
                pSlot->bReuseAddr = nOn != 0;
                // A stream socket always binds with Linux's SO_REUSEADDR
                // (see bind); datagram sockets share a port with it, as on
                // Windows.
                if (pSlot->byType == SOCK_DGRAM) {
                    nOn = pSlot->bReuseAddr ? 1 : 0;
                    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn)) != 0) {
                        return FailErrno(pSlot, errno);
                    }
                }
                TvUnlockSlot(pSlot);
                return 0;
            }
            default:
                break;
        }
    }
    // Options whose values have the same form on both systems: a BOOL or an
    // int (TCP_NODELAY, SO_RCVBUF, SO_SNDBUF, SO_KEEPALIVE, SO_BROADCAST).
    int nValue = 0;
    const void* pValue = optval;
    socklen_t len = static_cast<socklen_t>(optlen);
    if (optlen > 0 && optlen < static_cast<int>(sizeof(int))) {
        std::memcpy(&nValue, optval, static_cast<size_t>(optlen));
        pValue = &nValue;
        len = sizeof(nValue);
    }
    if (::setsockopt(fd, level, optname, pValue, len) != 0) return FailErrno(pSlot, errno);
    if (level == IPPROTO_TCP && optname == TCP_NODELAY) pSlot->bNagleChosen = true;
    TvUnlockSlot(pSlot);
    return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    if (optval == nullptr || optlen == nullptr || *optlen < 0) return Fail(WSAEFAULT);
    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return SOCKET_ERROR;
    int nInt = 0;
    bool bInt = false;
    if (level == SOL_SOCKET) {
        switch (optname) {
            case SO_LINGER: {
                if (*optlen < static_cast<int>(sizeof(WINLINGER))) {
                    return FailUnlock(pSlot, WSAEFAULT);
                }
                linger lin = {};
                socklen_t len = sizeof(lin);
                if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, &len) != 0) {
                    return FailErrno(pSlot, errno);
                }
                TvUnlockSlot(pSlot);
                WINLINGER win = {static_cast<unsigned short>(lin.l_onoff != 0 ? 1 : 0),
                                 static_cast<unsigned short>(lin.l_linger)};
                std::memcpy(optval, &win, sizeof(win));
                *optlen = sizeof(win);
                return 0;
            }
            case SO_RCVTIMEO:
            case SO_SNDTIMEO: {
                if (*optlen < static_cast<int>(sizeof(DWORD))) return FailUnlock(pSlot, WSAEFAULT);
                const DWORD dwMs = optname == SO_RCVTIMEO ? pSlot->dwRcvTimeo : pSlot->dwSndTimeo;
                TvUnlockSlot(pSlot);
                std::memcpy(optval, &dwMs, sizeof(dwMs));
                *optlen = sizeof(dwMs);
                return 0;
            }
            case SO_REUSEADDR:
                nInt = pSlot->bReuseAddr ? 1 : 0;
                bInt = true;
                break;
            case SO_ERROR: {
                int nErr = 0;
                socklen_t len = sizeof(nErr);
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nErr, &len) != 0) {
                    return FailErrno(pSlot, errno);
                }
                nInt = nErr == 0 ? 0 : TvWsaErrorFromErrno(nErr);
                bInt = true;
                break;
            }
            case SO_RCVBUF:
            case SO_SNDBUF: {
                // Linux reports twice what was set (its bookkeeping share);
                // Windows reports the value set.
                socklen_t len = sizeof(nInt);
                if (::getsockopt(fd, SOL_SOCKET, optname, &nInt, &len) != 0) {
                    return FailErrno(pSlot, errno);
                }
                nInt /= 2;
                bInt = true;
                break;
            }
            default:
                break;
        }
    }
    if (bInt) {
        TvUnlockSlot(pSlot);
        if (*optlen < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
        std::memcpy(optval, &nInt, sizeof(nInt));
        *optlen = sizeof(nInt);
        return 0;
    }
    socklen_t len = static_cast<socklen_t>(*optlen);
    if (::getsockopt(fd, level, optname, optval, &len) != 0) return FailErrno(pSlot, errno);
    TvUnlockSlot(pSlot);
    *optlen = static_cast<int>(len);
    return 0;
}

// ---------------------------------------------------------------- ioctls

int ioctlsocket(SOCKET s, long cmd, ULONG* argp) {
    if (static_cast<uint32_t>(cmd) != FIONBIO_WIN) return Fail(WSAEINVAL);
    if (argp == nullptr) return Fail(WSAEFAULT);
    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return SOCKET_ERROR;
    pSlot->bUserNonBlocking = *argp != 0;
    TvUnlockSlot(pSlot);
    return 0;
}

int WSAIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer,
             LPVOID lpvOutBuffer, DWORD cbOutBuffer, LPDWORD lpcbBytesReturned,
             LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    // Every control code served here finishes at once; an overlapped ioctl
    // would owe a completion packet, so none is accepted.
    if (lpOverlapped != nullptr || lpCompletionRoutine != nullptr) return Fail(WSAEINVAL);
    int fd;
    TvSockSlot* pSlot = TvLockSocket(s, &fd);
    if (pSlot == nullptr) return SOCKET_ERROR;
    switch (dwIoControlCode) {
        case SIO_GET_EXTENSION_FUNCTION_POINTER: {
            TvUnlockSlot(pSlot);
            const GUID guidAcceptEx = WSAID_ACCEPTEX;
            const GUID guidConnectEx = WSAID_CONNECTEX;
            if (lpvInBuffer == nullptr || cbInBuffer < sizeof(GUID)) return Fail(WSAEINVAL);
            const bool bAccept = std::memcmp(lpvInBuffer, &guidAcceptEx, sizeof(GUID)) == 0;
            if (!bAccept && std::memcmp(lpvInBuffer, &guidConnectEx, sizeof(GUID)) != 0) {
                return Fail(WSAEINVAL);
            }
            if (lpvOutBuffer == nullptr || cbOutBuffer < sizeof(void (*)())) {
                return Fail(WSAEFAULT);
            }
            if (bAccept) {
                const LPFN_ACCEPTEX pfn = &TvAcceptEx;
                std::memcpy(lpvOutBuffer, &pfn, sizeof(pfn));
            } else {
                const LPFN_CONNECTEX pfn = &TvConnectEx;
                std::memcpy(lpvOutBuffer, &pfn, sizeof(pfn));
            }
            if (lpcbBytesReturned != nullptr) *lpcbBytesReturned = sizeof(void (*)());
            return 0;
        }
        case SIO_UDP_CONNRESET: {
            if (lpvInBuffer == nullptr || cbInBuffer < sizeof(BOOL)) {
                return FailUnlock(pSlot, WSAEFAULT);
            }
            if (pSlot->byType != SOCK_DGRAM) return FailUnlock(pSlot, WSAEINVAL);
            BOOL bReport;
            std::memcpy(&bReport, lpvInBuffer, sizeof(bReport));
            TvSetUdpReport(pSlot, fd, bReport != FALSE);
            TvUnlockSlot(pSlot);
            if (lpcbBytesReturned != nullptr) *lpcbBytesReturned = 0;
            return 0;
        }
        case FIONBIO_WIN: {
            if (lpvInBuffer == nullptr || cbInBuffer < sizeof(ULONG)) {
                return FailUnlock(pSlot, WSAEFAULT);
            }
            ULONG ulOn;
            std::memcpy(&ulOn, lpvInBuffer, sizeof(ulOn));
            pSlot->bUserNonBlocking = ulOn != 0;
            TvUnlockSlot(pSlot);
            if (lpcbBytesReturned != nullptr) *lpcbBytesReturned = 0;
            return 0;
        }
        default:
            return FailUnlock(pSlot, WSAEINVAL);
    }
}

// ---------------------------------------------------------------- blocking transfer

int send(SOCKET s, const char* buf, int len, int flags) {
    if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
    WSABUF wb = {static_cast<uint32_t>(len), const_cast<char*>(buf)};
    return TvBlockingSend(s, &wb, 1, flags, nullptr, 0);
}

int recv(SOCKET s, char* buf, int len, int flags) {
    if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
    WSABUF wb = {static_cast<uint32_t>(len), buf};
    return TvBlockingRecv(s, &wb, 1, flags, nullptr, nullptr);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen) {
    if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
    WSABUF wb = {static_cast<uint32_t>(len), const_cast<char*>(buf)};
    return TvBlockingSend(s, &wb, 1, flags, to, tolen);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen) {
    if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
    WSABUF wb = {static_cast<uint32_t>(len), buf};
    return TvBlockingRecv(s, &wb, 1, flags, from, fromlen);
}
