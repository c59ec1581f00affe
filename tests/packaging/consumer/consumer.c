// SPDX-License-Identifier: MIT
/*
 * A host program of the kind built outside the library's tree: it sees only
 * the installed package (talvorn.h and the library). It runs a loopback echo
 * exchange through the library in one process:
 *
 *  - a TCP listener whose accepted connection sends back whatever it receives,
 *    and an outgoing connection to it that sends a message of three send
 *    pieces, given in two parts, and checks every byte that comes back; then
 *    it closes, and both ends must be told once that the connection ended;
 *  - two UDP endpoints, one echoing, the other sending a datagram of the
 *    largest size and checking the echo and its source.
 *
 * Built with CONSUMER_LINKED, the program calls the exports directly, bound
 * by the linker (find_package or pkg-config, an import library on Windows):
 *
 *     consumer
 *
 * Built without it, the program does not link the library at all. It loads
 * the given file at run time and looks every export it calls up by
 * name, as a host that loads the DLL does: on Windows by its decorated name
 * ("_IOCP_OpenTcpListen@20"), on Linux by the plain one:
 *
 *     consumer LIBRARY
 *
 * With CONSUMER_PACKAGE_VERSION defined (the version the package files gave),
 * the header's version must be the same.
 *
 * Prints "echo exchange ok ..." and exits 0, or names the failed step and
 * exits 1.
 */
#if defined(_WIN32)
#define _WIN32_WINNT 0x0601 /* condition variables */
#endif
#include "talvorn.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#endif

/* Values the exchange recognises its sockets and callbacks by. */
enum {
    // The values differ so that a mix-up shows: LISTEN_PARAM must come back in OnConnect, and
    // OnRecv picks its branch by the other four. Two sockets of the same type with equal
    // parameters could not be told apart there.
    LISTEN_PARAM = 0x4C495354,
    SERVER_PARAM = 0x53525652,
    CLIENT_PARAM = 0x434C4E54,
    UDP_ECHO_PARAM = 0x55454348,
    UDP_PEER_PARAM = 0x55504552,
    // Each callback setter gets its own user value, so a callback that is handed the value
    // registered for another one reports an error.
    USER_CONN = 101,
    USER_DISCNT = 102,
    USER_SEND = 103,
    USER_RECV = 104
};

#define TCP_MESSAGE_LEN 4000 /* 1472 + 1472 + 1056: three send pieces */
// The first piece takes these 1000 bytes and 472 of the second part, which makes 1472. The 2528
// bytes left split into 1472 and 1056.
#define TCP_FIRST_PART 1000  /* the first piece spans both parts */
// This limits each single wait, not the whole run, which passes through several waits.
#define WAIT_MS 10000

/* The exports, called through pointers in both builds of this program. */
typedef struct Api {
    int(TALVORN_CALL* Initialize)(void);
    int(TALVORN_CALL* UnInitialize)(void);
    int(TALVORN_CALL* StartNetService)(int, int);
    int(TALVORN_CALL* StopNetService)(void);
    int(TALVORN_CALL* SetTcpConnCallback)(TALVORN_DWORD, TcpConnCallback);
    int(TALVORN_CALL* SetTcpDisCntCallback)(TALVORN_DWORD, TcpDisCntCallback);
    int(TALVORN_CALL* SetSendCompleteCallBack)(TALVORN_DWORD, SendCompleteCallBack);
    int(TALVORN_CALL* SetRecvDataCallBack)(TALVORN_DWORD, RecvDataCallBack);
    int(TALVORN_CALL* OpenTcpListen)(const char*, int, int, TALVORN_DWORD, SockCtxt**);
    int(TALVORN_CALL* CloseTcpListen)(SockCtxt*);
    int(TALVORN_CALL* OpenTcpConn)(const char*, int, TALVORN_DWORD, SockCtxt**);
    int(TALVORN_CALL* BindTcpConn)(TALVORN_SOCKET, TALVORN_DWORD, SockCtxt**);
    int(TALVORN_CALL* CloseTcpConn)(SockCtxt*);
    int(TALVORN_CALL* GetConnIOCount)(SockCtxt*, int32_t*);
    int(TALVORN_CALL* AddConnReg)(SockCtxt*);
    int(TALVORN_CALL* DelConnReg)(SockCtxt*);
    int(TALVORN_CALL* SendTcpData)(SockCtxt*, WSABUF*, WSABUF*);
    int(TALVORN_CALL* OpenUdpListen)(const char*, int, TALVORN_DWORD, SockCtxt**);
    int(TALVORN_CALL* CloseUdpListen)(SockCtxt*);
    int(TALVORN_CALL* SendUdpData)(SockCtxt*, const struct sockaddr_in*, const char*,
                                   TALVORN_DWORD);
    int(TALVORN_CALL* SendUdpDataEx)(SockCtxt*, const struct sockaddr_in*, NetSendBuf*,
                                     TALVORN_DWORD);
    int(TALVORN_CALL* GetNetSendBuf)(NetSendBuf*);
    int(TALVORN_CALL* FreeNetSendBuf)(NetSendBuf*);
    int(TALVORN_CALL* GetVersion)(TALVORN_DWORD*);
    int(TALVORN_CALL* GetConnSendBytes)(SockCtxt*, TALVORN_DWORD*);
    int(TALVORN_CALL* GetNetCounters)(TalvornCounters*);
    int(TALVORN_CALL* PauseTcpRecv)(SockCtxt*);
    int(TALVORN_CALL* ResumeTcpRecv)(SockCtxt*);
} Api;

// Filled completely before RunExchange starts and only read after that, so the callbacks use it
// without taking g_lock.
static Api g_api;

/* ---- lock, condition and clock ---------------------------------------- */

#if defined(_WIN32)
static CRITICAL_SECTION g_lock;
static CONDITION_VARIABLE g_cond;
static DWORD g_dwMainThread;
// Must run before the first Lock, and on the thread that later runs RunExchange, because the
// calling thread is recorded here as the host's own.
static void InitSync(void) {
    InitializeCriticalSection(&g_lock);
    InitializeConditionVariable(&g_cond);
    g_dwMainThread = GetCurrentThreadId();
}
static void Lock(void) { EnterCriticalSection(&g_lock); }
static void Unlock(void) { LeaveCriticalSection(&g_lock); }
static void Notify(void) { WakeAllConditionVariable(&g_cond); }
static unsigned long long NowMs(void) { return GetTickCount64(); }
// The caller holds g_lock. It is released during the sleep and held again on return. The result is
// ignored because the callers test their condition and the clock again after every wake-up.
static void WaitLocked(unsigned long long qwMs) {
    SleepConditionVariableCS(&g_cond, &g_lock, (DWORD)qwMs);
}
static int OnMainThread(void) { return GetCurrentThreadId() == g_dwMainThread; }
#else
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// It has no static initializer because its clock must be chosen first, which InitSync does.
static pthread_cond_t g_cond;
static pthread_t g_mainThread;
static void InitSync(void) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // WaitLocked computes its end time from the monotonic clock, so the condition must measure
    // against the same one. Against the default real-time clock that end time would normally lie
    // far in the past, and the wait would return at once.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_cond, &attr);
    pthread_condattr_destroy(&attr);
    g_mainThread = pthread_self();
}
static void Lock(void) { pthread_mutex_lock(&g_lock); }
static void Unlock(void) { pthread_mutex_unlock(&g_lock); }
static void Notify(void) { pthread_cond_broadcast(&g_cond); }
static unsigned long long NowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000u + (unsigned long long)ts.tv_nsec / 1000000u;
}
// The caller holds g_lock, as in the Windows variant. pthread_cond_timedwait takes an absolute
// time, so the relative wait is added to the current time first.
static void WaitLocked(unsigned long long qwMs) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += (time_t)(qwMs / 1000u);
    ts.tv_nsec += (long)(qwMs % 1000u) * 1000000L;
    // tv_nsec has to stay below one second, or the wait fails with EINVAL. With 700000000 ns on
    // the clock and a wait of 1500 ms, the sum is 1200000000 ns, which becomes one more second and
    // 200000000 ns. One carry is enough, since both addends are below a second.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&g_cond, &g_lock, &ts);
}
static int OnMainThread(void) { return pthread_equal(pthread_self(), g_mainThread); }
#endif

/* ---- what the callbacks saw (under g_lock) ----------------------------- */

static unsigned char g_byMessage[TCP_MESSAGE_LEN];
// The bytes are stored in the order they arrive, and g_nEchoed is both their count and the place
// where the next ones go.
static unsigned char g_byEchoed[TCP_MESSAGE_LEN];
static size_t g_nEchoed;
static int g_nAccepted;
static SockCtxt* g_pAccepted;
static int g_nServerDisconnects;
static int g_nClientDisconnects;
static int g_nSendCompletes;
static unsigned char g_byDatagram[TALVORN_IO_SIZE];
static unsigned char g_byDatagramBack[TALVORN_IO_SIZE];
static TALVORN_DWORD g_dwDatagramBackLen;
static int g_nDatagramsBack;
static int g_nDatagramSourcePort;
// An empty string means that no error was reported. Any text here ends the waits early and makes
// RunExchange fail at the latest in its final check.
static char g_szCallbackError[256];

// Takes g_lock itself, so a caller must not hold it: the POSIX mutex is not recursive and the
// thread could block on itself. The first message is kept and later ones are dropped, since they
// are often consequences of the first.
static void CallbackError(const char* pszFormat, ...) {
    va_list args;
    Lock();
    if (g_szCallbackError[0] == '\0') {
        va_start(args, pszFormat);
        vsnprintf(g_szCallbackError, sizeof(g_szCallbackError), pszFormat, args);
        va_end(args);
    }
    // Wakes the main thread, so that a wait ends on the error instead of running to its deadline.
    Notify();
    Unlock();
}

// The host expects these callbacks on threads other than the one that runs the exchange.
// OnDisconnect does not make this check, so a disconnect reported on the host's own thread is
// accepted.
static void CheckThread(const char* pszCallback) {
    if (OnMainThread()) CallbackError("%s ran on the host's own thread", pszCallback);
}

// The port is stored in network byte order, high byte first, so reading it byte by byte works on
// any host without ntohs. Port 20000 is stored as 0x4E 0x20, and 78 * 256 + 32 gives 20000 again.
static int PortOf(const struct sockaddr_in* pAddr) {
    const unsigned char* p = (const unsigned char*)&pAddr->sin_port;
    return p[0] << 8 | p[1];
}

// The reverse of PortOf: the port is split into its high and low byte and copied in network order.
// The whole structure is cleared first, so its padding holds zeros.
static void MakeLoopbackAddr(struct sockaddr_in* pAddr, int nPort) {
    static const unsigned char byLoopback[4] = {127, 0, 0, 1};
    unsigned char byPort[2];
    byPort[0] = (unsigned char)(nPort >> 8);
    byPort[1] = (unsigned char)nPort;
    memset(pAddr, 0, sizeof(*pAddr));
    pAddr->sin_family = AF_INET;
    memcpy(&pAddr->sin_port, byPort, 2);
    memcpy(&pAddr->sin_addr, byLoopback, 4);
}

// Runs for the connection the listener accepted. The value stored through pdwSockParam becomes the
// connection's own parameter, by which OnRecv and OnDisconnect later recognise the accepted side;
// it is expected to be 0 on entry.
static void TALVORN_CALL OnConnect(const struct sockaddr_in* pLocalAddr,
                                   const struct sockaddr_in* pRemoteAddr, SockCtxt* pSockCtxt,
                                   TALVORN_DWORD dwListenParam, TALVORN_DWORD* pdwSockParam,
                                   TALVORN_DWORD dwUser) {
    CheckThread("TcpConnCallback");
    if (dwListenParam != LISTEN_PARAM || dwUser != USER_CONN || *pdwSockParam != 0) {
        CallbackError("TcpConnCallback: listener param %lx, user %lu, own param %lx",
                      (unsigned long)dwListenParam, (unsigned long)dwUser,
                      (unsigned long)*pdwSockParam);
    }
    *pdwSockParam = SERVER_PARAM;
    // The count is raised under the lock and after the parameter is set, so once RunExchange sees
    // the connection, its parameter is in place.
    Lock();
    ++g_nAccepted;
    g_pAccepted = pSockCtxt;
    Notify();
    Unlock();
}

// Sorts the disconnects by side. Anything that does not carry SERVER_PARAM is counted for the
// client, and RunExchange later requires exactly one on each side.
static void TALVORN_CALL OnDisconnect(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                      TALVORN_DWORD dwUser) {
    if (dwUser != USER_DISCNT) CallbackError("TcpDisCntCallback: user %lu", (unsigned long)dwUser);
    Lock();
    if (dwSockParam == SERVER_PARAM) {
        ++g_nServerDisconnects;
    } else {
        ++g_nClientDisconnects;
    }
    Notify();
    Unlock();
}

static void TALVORN_CALL OnSendComplete(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                        TALVORN_DWORD dwUser) {
    CheckThread("SendCompleteCallBack");
    if (dwUser != USER_SEND) CallbackError("SendCompleteCallBack: user %lu", (unsigned long)dwUser);
    Lock();
    ++g_nSendCompletes;
    Unlock();
}

// Plays all four receiving roles, chosen by socket type and parameter: the accepted connection and
// the UDP echo endpoint send the data back, while the client and the UDP peer store it for
// RunExchange to compare.
static void TALVORN_CALL OnRecv(TALVORN_DWORD dwSockType, const unsigned char* pData,
                                TALVORN_DWORD dwDataLen, const struct sockaddr_in* pPeerAddr,
                                SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                TALVORN_DWORD dwUser) {
    // Only the low byte is compared with the socket types; higher bits are ignored here.
    const unsigned int nType = dwSockType & 0xFF;
    CheckThread("RecvDataCallBack");
    // The return matters as much as the message: the UDP branch below copies dwDataLen bytes into
    // a buffer of TALVORN_IO_SIZE without another check.
    if (dwUser != USER_RECV || dwDataLen == 0 || dwDataLen > TALVORN_IO_SIZE) {
        CallbackError("RecvDataCallBack: user %lu, %lu bytes", (unsigned long)dwUser,
                      (unsigned long)dwDataLen);
        return;
    }
    if (nType == SOCKTYPE_TCP && dwSockParam == SERVER_PARAM) {
        // SendTcpData takes the data in two parts. The echo has just one, so the second is passed
        // with length 0. A received block may be any part of the stream, and each one is echoed as
        // it comes.
        WSABUF first;
        WSABUF second;
        int nResult;
        first.len = dwDataLen;
        first.buf = (char*)pData; /* copied by the library before the call returns */
        second.len = 0;
        second.buf = NULL;
        nResult = g_api.SendTcpData(pSockCtxt, &first, &second);
        if (nResult != 0) CallbackError("echo: IOCP_SendTcpData returned %d", nResult);
    } else if (nType == SOCKTYPE_TCP && dwSockParam == CLIENT_PARAM) {
        Lock();
        // Checked before the copy, so g_byEchoed cannot overflow: with 3900 bytes stored, a block
        // of 200 would reach 4100 and is refused as 100 too many.
        if (g_nEchoed + dwDataLen > TCP_MESSAGE_LEN) {
            // The lock is released first because CallbackError takes it again.
            Unlock();
            CallbackError("client: %lu bytes more than were sent",
                          (unsigned long)(g_nEchoed + dwDataLen - TCP_MESSAGE_LEN));
            return;
        }
        memcpy(g_byEchoed + g_nEchoed, pData, dwDataLen);
        g_nEchoed += dwDataLen;
        Notify();
        Unlock();
    } else if (nType == SOCKTYPE_UDP && dwSockParam == UDP_ECHO_PARAM) {
        // The reply leaves through the endpoint that received the datagram, so the peer sees the
        // echo endpoint's port as its source.
        const int nResult = g_api.SendUdpData(pSockCtxt, pPeerAddr, (const char*)pData, dwDataLen);
        if (nResult != 0) CallbackError("UDP echo: IOCP_SendUdpData returned %d", nResult);
    } else if (nType == SOCKTYPE_UDP && dwSockParam == UDP_PEER_PARAM) {
        Lock();
        // A later datagram would overwrite this one. The count is raised last and under the same
        // lock, so a waiter that sees it also sees the data, length and port that belong to it.
        memcpy(g_byDatagramBack, pData, dwDataLen);
        g_dwDatagramBackLen = dwDataLen;
        g_nDatagramSourcePort = PortOf(pPeerAddr);
        ++g_nDatagramsBack;
        Notify();
        Unlock();
    } else {
        // Reached when type and parameter do not fit together, such as a TCP block that carries a
        // UDP endpoint's parameter or one that was never set.
        CallbackError("RecvDataCallBack: type %u with param %lx", nType,
                      (unsigned long)dwSockParam);
    }
}

/* ---- the exchange ------------------------------------------------------ */

static int Fail(const char* pszFormat, ...) {
    // The result is always 1, so that a failed step can be written as "return Fail(...)" and the
    // value passes through main as the exit code.
    va_list args;
    fprintf(stderr, "consumer: ");
    va_start(args, pszFormat);
    vfprintf(stderr, pszFormat, args);
    va_end(args);
    fprintf(stderr, "\n");
    return 1;
}

/* Waits, up to WAIT_MS, until *pnCounter reaches nTarget or a callback
 * reported an error. Returns 1 when the count was reached. */
static int WaitForCount(const int* pnCounter, int nTarget) {
    // The deadline is fixed once, so wake-ups for other events or for no reason do not lengthen
    // the wait.
    const unsigned long long qwDeadline = NowMs() + WAIT_MS;
    int bReached;
    Lock();
    for (;;) {
        const unsigned long long qwNow = NowMs();
        // The condition is tested before the first sleep, so an event that came earlier is not
        // missed. The time test also keeps the unsigned subtraction below from wrapping round.
        if (*pnCounter >= nTarget || g_szCallbackError[0] != '\0' || qwNow >= qwDeadline) break;
        WaitLocked(qwDeadline - qwNow);
    }
    // Reports the count alone: if it was reached and a callback also failed, the result is still
    // 1, and the error surfaces in a later wait or in the final check of RunExchange.
    bReached = *pnCounter >= nTarget;
    Unlock();
    return bReached;
}

// The same loop as WaitForCount, for a byte count of type size_t instead of an int counter.
static int WaitForEcho(void) {
    const unsigned long long qwDeadline = NowMs() + WAIT_MS;
    int bComplete;
    Lock();
    for (;;) {
        const unsigned long long qwNow = NowMs();
        // Testing for equality is enough, because OnRecv refuses any block that would take the
        // count past TCP_MESSAGE_LEN.
        if (g_nEchoed == TCP_MESSAGE_LEN || g_szCallbackError[0] != '\0' || qwNow >= qwDeadline) {
            break;
        }
        WaitLocked(qwDeadline - qwNow);
    }
    bComplete = g_nEchoed == TCP_MESSAGE_LEN;
    Unlock();
    return bComplete;
}

static int RunExchange(void) {
    SockCtxt* pListener = NULL;
    SockCtxt* pClient = NULL;
    SockCtxt* pUdpEcho = NULL;
    SockCtxt* pUdpPeer = NULL;
    TALVORN_DWORD dwVersion = 0;
    WSABUF first;
    WSABUF second;
    struct sockaddr_in echoAddr;
    int nBase;
    int nPort = 0;
    int nUdpPeerPort = 0;
    int nResult;
    int i;

    if (g_api.SetRecvDataCallBack(USER_RECV, OnRecv) != 9) {
        return Fail("IOCP_SetRecvDataCallBack before a service: not 9");
    }
    /* The library this host runs with is the version of the header it was built with. */
    if ((nResult = g_api.GetVersion(&dwVersion)) != 0) {
        return Fail("IOCP_GetVersion returned %d", nResult);
    }
    if (dwVersion != (TALVORN_DWORD)TALVORN_VERSION_NUMBER) {
        return Fail("the library is version %lX, its header %lX", (unsigned long)dwVersion,
                    (unsigned long)TALVORN_VERSION_NUMBER);
    }
    if ((nResult = g_api.Initialize()) != 0) return Fail("IOCP_Initialize returned %d", nResult);
    if ((nResult = g_api.StartNetService(64, 256)) != 0) {
        return Fail("IOCP_StartNetService returned %d", nResult);
    }
    if (g_api.SetTcpConnCallback(USER_CONN, OnConnect) != 0 ||
        g_api.SetTcpDisCntCallback(USER_DISCNT, OnDisconnect) != 0 ||
        g_api.SetSendCompleteCallBack(USER_SEND, OnSendComplete) != 0 ||
        g_api.SetRecvDataCallBack(USER_RECV, OnRecv) != 0) {
        return Fail("a callback setter failed on a started service");
    }

    /* One port number for the TCP listener and the echoing UDP endpoint, the
     * next free one for the sending endpoint; ports in use are skipped. All
     * below the systems' ephemeral ranges (Linux from 32768, Windows from
     * 49152): there the connections of tests run beside this one, and their
     * TIME_WAIT ends, can fill every port of a stretch. */
#if defined(_WIN32)
    nBase = 10000 + (int)(GetCurrentProcessId() % 20000u);
#else
    nBase = 10000 + (int)(getpid() % 20000);
#endif
    for (i = 0; i < 64 && nPort == 0; ++i) {
        const int nTry = nBase + 2 * i;
        if (g_api.OpenTcpListen("127.0.0.1", nTry, 4, LISTEN_PARAM, &pListener) != 0) continue;
        if (g_api.OpenUdpListen("127.0.0.1", nTry, UDP_ECHO_PARAM, &pUdpEcho) != 0) {
            g_api.CloseTcpListen(pListener);
            continue;
        }
        if (g_api.OpenUdpListen("127.0.0.1", nTry + 1, UDP_PEER_PARAM, &pUdpPeer) != 0) {
            g_api.CloseUdpListen(pUdpEcho);
            g_api.CloseTcpListen(pListener);
            continue;
        }
        nPort = nTry;
        nUdpPeerPort = nTry + 1;
    }
    if (nPort == 0) return Fail("no free pair of loopback ports from %d on", nBase);

    /* TCP: three pieces out, the same bytes back. */
    if ((nResult = g_api.OpenTcpConn("127.0.0.1", nPort, CLIENT_PARAM, &pClient)) != 0) {
        return Fail("IOCP_OpenTcpConn to 127.0.0.1:%d returned %d", nPort, nResult);
    }
    if (!WaitForCount(&g_nAccepted, 1)) return Fail("no TcpConnCallback for the connection");
    for (i = 0; i < TCP_MESSAGE_LEN; ++i) g_byMessage[i] = (unsigned char)(i * 7 + 3);
    first.len = TCP_FIRST_PART;
    first.buf = (char*)g_byMessage;
    second.len = TCP_MESSAGE_LEN - TCP_FIRST_PART;
    second.buf = (char*)g_byMessage + TCP_FIRST_PART;
    if ((nResult = g_api.SendTcpData(pClient, &first, &second)) != 0) {
        return Fail("IOCP_SendTcpData returned %d", nResult);
    }
    if (!WaitForEcho()) {
        return Fail("TCP echo: %lu of %d bytes back", (unsigned long)g_nEchoed, TCP_MESSAGE_LEN);
    }
    if (memcmp(g_byEchoed, g_byMessage, TCP_MESSAGE_LEN) != 0) {
        return Fail("TCP echo: the bytes that came back differ from those sent");
    }
    {
        int32_t nIoCount = -1;
        if ((nResult = g_api.GetConnIOCount(pClient, &nIoCount)) != 0 || nIoCount < 1) {
            return Fail("IOCP_GetConnIOCount returned %d with count %ld", nResult, (long)nIoCount);
        }
    }
    {
        /* The message has arrived, so at most its own pieces still count. */
        TALVORN_DWORD dwUnsent = 0xFFFFFFFFu;
        if ((nResult = g_api.GetConnSendBytes(pClient, &dwUnsent)) != 0 ||
            dwUnsent > TCP_MESSAGE_LEN) {
            return Fail("IOCP_GetConnSendBytes returned %d with %lu bytes", nResult,
                        (unsigned long)dwUnsent);
        }
    }
    {
        /* Receiving paused and resumed: the connection is as it was. */
        if ((nResult = g_api.PauseTcpRecv(pClient)) != 0 ||
            (nResult = g_api.ResumeTcpRecv(pClient)) != 0) {
            return Fail("IOCP_PauseTcpRecv / IOCP_ResumeTcpRecv returned %d", nResult);
        }
    }
    {
        /* Both ends are the library's: one connection out, one accepted, the
         * message received once (the echo host's end) and once more (ours). */
        TalvornCounters counters;
        memset(&counters, 0, sizeof(counters));
        counters.cbSize = sizeof(counters);
        if ((nResult = g_api.GetNetCounters(&counters)) != 0 || counters.qwTcpConnectedOut != 1 ||
            counters.qwTcpAccepted != 1 || counters.dwTcpConnsOpen != 2 ||
            counters.qwTcpBytesRecv != 2 * TCP_MESSAGE_LEN) {
            return Fail(
                "IOCP_GetNetCounters returned %d: %lu out, %lu accepted, %lu open, "
                "%lu bytes received",
                nResult, (unsigned long)counters.qwTcpConnectedOut,
                (unsigned long)counters.qwTcpAccepted, (unsigned long)counters.dwTcpConnsOpen,
                (unsigned long)counters.qwTcpBytesRecv);
        }
    }

    /* UDP: one datagram of the largest size there and back. */
    for (i = 0; i < TALVORN_IO_SIZE; ++i) g_byDatagram[i] = (unsigned char)(255 - i % 251);
    MakeLoopbackAddr(&echoAddr, nPort);
    if ((nResult = g_api.SendUdpData(pUdpPeer, &echoAddr, (const char*)g_byDatagram,
                                     TALVORN_IO_SIZE + 1)) != 10040) {
        return Fail("IOCP_SendUdpData of %d bytes returned %d, not WSAEMSGSIZE",
                    TALVORN_IO_SIZE + 1, nResult);
    }
    if ((nResult = g_api.SendUdpData(pUdpPeer, &echoAddr, (const char*)g_byDatagram,
                                     TALVORN_IO_SIZE)) != 0) {
        return Fail("IOCP_SendUdpData returned %d", nResult);
    }
    if (!WaitForCount(&g_nDatagramsBack, 1)) return Fail("UDP echo: no datagram came back");
    if (g_dwDatagramBackLen != TALVORN_IO_SIZE ||
        memcmp(g_byDatagramBack, g_byDatagram, TALVORN_IO_SIZE) != 0 ||
        g_nDatagramSourcePort != nPort) {
        return Fail("UDP echo: %lu bytes from port %d, not the datagram sent to port %d",
                    (unsigned long)g_dwDatagramBackLen, g_nDatagramSourcePort, nPort);
    }

    /* At least three pieces out, three echoed back and two datagrams, all
     * before the close: a piece whose completion is still queued when its
     * connection's disconnect callback runs raises no callback after it. */
    if (!WaitForCount(&g_nSendCompletes, 8)) {
        return Fail("%d SendCompleteCallBack calls, not 8 or more", g_nSendCompletes);
    }

    /* The client closes. The accepted side sees the end of the stream, and
     * the client's own receive, still outstanding, fails: each is told once. */
    if ((nResult = g_api.CloseTcpConn(pClient)) != 0) {
        return Fail("IOCP_CloseTcpConn returned %d", nResult);
    }
    if (!WaitForCount(&g_nServerDisconnects, 1)) {
        return Fail("no TcpDisCntCallback for the accepted connection after the peer closed");
    }
    if (!WaitForCount(&g_nClientDisconnects, 1)) {
        return Fail("no TcpDisCntCallback for the closed connection's failed receive");
    }

    Lock();
    if (g_szCallbackError[0] == '\0' &&
        (g_nAccepted != 1 || g_nServerDisconnects != 1 || g_nClientDisconnects != 1)) {
        snprintf(g_szCallbackError, sizeof(g_szCallbackError),
                 "%d connections accepted, disconnects %d accepted side and %d closing side, "
                 "not one each",
                 g_nAccepted, g_nServerDisconnects, g_nClientDisconnects);
    }
    Unlock();
    if (g_szCallbackError[0] != '\0') return Fail("%s", g_szCallbackError);

    if (g_api.CloseUdpListen(pUdpPeer) != 0 || g_api.CloseUdpListen(pUdpEcho) != 0 ||
        g_api.CloseTcpListen(pListener) != 0) {
        return Fail("closing the listener or an endpoint failed");
    }
    if (g_api.StopNetService() != 0 || g_api.UnInitialize() != 0) {
        return Fail("IOCP_StopNetService or IOCP_UnInitialize failed");
    }
    printf(
        "echo exchange ok (TALVORN %s): %d TCP bytes through 127.0.0.1:%d, "
        "a %d-byte datagram %d -> %d\n",
        TALVORN_VERSION_STRING, TCP_MESSAGE_LEN, nPort, TALVORN_IO_SIZE, nUdpPeerPort, nPort);
    return 0;
}

/* ---- binding the exports ----------------------------------------------- */

#if defined(CONSUMER_LINKED)

static void BindLinked(void) {
    g_api.Initialize = IOCP_Initialize;
    g_api.UnInitialize = IOCP_UnInitialize;
    g_api.StartNetService = IOCP_StartNetService;
    g_api.StopNetService = IOCP_StopNetService;
    g_api.SetTcpConnCallback = IOCP_SetTcpConnCallback;
    g_api.SetTcpDisCntCallback = IOCP_SetTcpDisCntCallback;
    g_api.SetSendCompleteCallBack = IOCP_SetSendCompleteCallBack;
    g_api.SetRecvDataCallBack = IOCP_SetRecvDataCallBack;
    g_api.OpenTcpListen = IOCP_OpenTcpListen;
    g_api.CloseTcpListen = IOCP_CloseTcpListen;
    g_api.OpenTcpConn = IOCP_OpenTcpConn;
    g_api.BindTcpConn = IOCP_BindTcpConn;
    g_api.CloseTcpConn = IOCP_CloseTcpConn;
    g_api.GetConnIOCount = IOCP_GetConnIOCount;
    g_api.AddConnReg = IOCP_AddConnReg;
    g_api.DelConnReg = IOCP_DelConnReg;
    g_api.SendTcpData = IOCP_SendTcpData;
    g_api.OpenUdpListen = IOCP_OpenUdpListen;
    g_api.CloseUdpListen = IOCP_CloseUdpListen;
    g_api.SendUdpData = IOCP_SendUdpData;
    g_api.SendUdpDataEx = IOCP_SendUdpDataEx;
    g_api.GetNetSendBuf = IOCP_GetNetSendBuf;
    g_api.FreeNetSendBuf = IOCP_FreeNetSendBuf;
    g_api.GetVersion = IOCP_GetVersion;
    g_api.GetConnSendBytes = IOCP_GetConnSendBytes;
    g_api.GetNetCounters = IOCP_GetNetCounters;
    g_api.PauseTcpRecv = IOCP_PauseTcpRecv;
    g_api.ResumeTcpRecv = IOCP_ResumeTcpRecv;
}

#else

/* Every export with the bytes of its arguments, which make its decorated
 * name on 32-bit Windows: "_" name "@" bytes. */
static const struct {
    const char* pszName;
    // On 32-bit Windows each of these arguments takes 4 bytes: IOCP_OpenTcpListen has five, which
    // gives 20 and the name "_IOCP_OpenTcpListen@20". A wrong count makes the lookup fail there,
    // while Linux does not use it.
    int nArgBytes;
    // The place in Api where the address is stored. It must belong to the member of the same
    // export, since nothing checks the pairing.
    size_t nOffset;
} g_exports[] = {
    {"IOCP_Initialize", 0, offsetof(Api, Initialize)},
    {"IOCP_UnInitialize", 0, offsetof(Api, UnInitialize)},
    {"IOCP_StartNetService", 8, offsetof(Api, StartNetService)},
    {"IOCP_StopNetService", 0, offsetof(Api, StopNetService)},
    {"IOCP_SetTcpConnCallback", 8, offsetof(Api, SetTcpConnCallback)},
    {"IOCP_SetTcpDisCntCallback", 8, offsetof(Api, SetTcpDisCntCallback)},
    {"IOCP_SetSendCompleteCallBack", 8, offsetof(Api, SetSendCompleteCallBack)},
    {"IOCP_SetRecvDataCallBack", 8, offsetof(Api, SetRecvDataCallBack)},
    {"IOCP_OpenTcpListen", 20, offsetof(Api, OpenTcpListen)},
    {"IOCP_CloseTcpListen", 4, offsetof(Api, CloseTcpListen)},
    {"IOCP_OpenTcpConn", 16, offsetof(Api, OpenTcpConn)},
    {"IOCP_BindTcpConn", 12, offsetof(Api, BindTcpConn)},
    {"IOCP_CloseTcpConn", 4, offsetof(Api, CloseTcpConn)},
    {"IOCP_GetConnIOCount", 8, offsetof(Api, GetConnIOCount)},
    {"IOCP_AddConnReg", 4, offsetof(Api, AddConnReg)},
    {"IOCP_DelConnReg", 4, offsetof(Api, DelConnReg)},
    {"IOCP_SendTcpData", 12, offsetof(Api, SendTcpData)},
    {"IOCP_OpenUdpListen", 16, offsetof(Api, OpenUdpListen)},
    {"IOCP_CloseUdpListen", 4, offsetof(Api, CloseUdpListen)},
    {"IOCP_SendUdpData", 16, offsetof(Api, SendUdpData)},
    {"IOCP_SendUdpDataEx", 16, offsetof(Api, SendUdpDataEx)},
    {"IOCP_GetNetSendBuf", 4, offsetof(Api, GetNetSendBuf)},
    {"IOCP_FreeNetSendBuf", 4, offsetof(Api, FreeNetSendBuf)},
    {"IOCP_GetVersion", 4, offsetof(Api, GetVersion)},
    {"IOCP_GetConnSendBytes", 8, offsetof(Api, GetConnSendBytes)},
    {"IOCP_GetNetCounters", 4, offsetof(Api, GetNetCounters)},
    {"IOCP_PauseTcpRecv", 4, offsetof(Api, PauseTcpRecv)},
    {"IOCP_ResumeTcpRecv", 4, offsetof(Api, ResumeTcpRecv)},
};

#if defined(_WIN32)
typedef HMODULE Library;
#else
typedef void* Library;
#endif

// Set by BindLoaded and released by Unload. The pointers in g_api are valid only while it stays
// loaded.
static Library g_hLibrary;

/* Loads the library and looks up every export; 0 when all were found. */
static int BindLoaded(const char* pszLibrary) {
    size_t i;
    // Missing exports are counted and the loop goes on, so that one run names all of them.
    int nMissing = 0;
#if defined(_WIN32)
    char szPath[1024];
    size_t n;
    // At most 1023 characters pass, which leaves room for the terminating zero.
    if (strlen(pszLibrary) >= sizeof(szPath)) return Fail("library path too long");
    /* Windows paths take backslashes. */
    for (n = 0; pszLibrary[n] != '\0'; ++n) {
        szPath[n] = pszLibrary[n] == '/' ? '\\' : pszLibrary[n];
    }
    szPath[n] = '\0';
    g_hLibrary = LoadLibraryA(szPath);
    if (g_hLibrary == NULL) {
        return Fail("LoadLibraryA(\"%s\") failed with %lu", szPath, GetLastError());
    }
#else
    // RTLD_NOW resolves all the library's undefined functions here, so a missing dependency fails
    // at this call and not in the middle of the exchange. RTLD_LOCAL keeps its symbols from
    // serving libraries loaded later.
    g_hLibrary = dlopen(pszLibrary, RTLD_NOW | RTLD_LOCAL);
    if (g_hLibrary == NULL) return Fail("dlopen(\"%s\"): %s", pszLibrary, dlerror());
#endif
    for (i = 0; i < sizeof(g_exports) / sizeof(g_exports[0]); ++i) {
        char szName[64];
        void* pfn;
#if defined(_WIN32)
        FARPROC pfnProc;
        snprintf(szName, sizeof(szName), "_%s@%d", g_exports[i].pszName, g_exports[i].nArgBytes);
        pfnProc = GetProcAddress(g_hLibrary, szName);
        // ISO C defines no conversion between function and object pointers, so the bytes are
        // copied instead of cast.
        memcpy(&pfn, &pfnProc, sizeof(pfn));
#else
        snprintf(szName, sizeof(szName), "%s", g_exports[i].pszName);
        pfn = dlsym(g_hLibrary, szName);
#endif
        // The member stays null for a missing export, but the final result is then nonzero and
        // main returns before anything is called through g_api.
        if (pfn == NULL) {
            fprintf(stderr, "consumer: the library has no export \"%s\"\n", szName);
            ++nMissing;
            continue;
        }
        /* Every member of Api is a function pointer of the size of void*. */
        memcpy((char*)&g_api + g_exports[i].nOffset, &pfn, sizeof(pfn));
    }
    return nMissing == 0 ? 0 : Fail("%d exports missing", nMissing);
}

// Call this only after RunExchange has returned: from here on every pointer in g_api refers to
// unloaded code.
static void Unload(void) {
#if defined(_WIN32)
    FreeLibrary(g_hLibrary);
#else
    dlclose(g_hLibrary);
#endif
}

#endif

int main(int argc, char** argv) {
    int nResult;
#if defined(CONSUMER_PACKAGE_VERSION)
    // Both strings are fixed when the program is built, so this finds a header that does not
    // belong to the package files. The loaded library's own version is compared later, in
    // RunExchange.
    if (strcmp(CONSUMER_PACKAGE_VERSION, TALVORN_VERSION_STRING) != 0) {
        return Fail("the package says version %s, its talvorn.h %s", CONSUMER_PACKAGE_VERSION,
                    TALVORN_VERSION_STRING);
    }
#endif
    // Comes before either way of running the exchange, since the callbacks and waits need the lock
    // and the recorded main thread.
    InitSync();
#if defined(CONSUMER_LINKED)
    (void)argv;
    if (argc != 1) return Fail("usage: consumer");
    BindLinked();
    nResult = RunExchange();
#else
    if (argc != 2) return Fail("usage: consumer LIBRARY");
    if (BindLoaded(argv[1]) != 0) return 1;
    nResult = RunExchange();
    Unload();
#endif
    fflush(stdout);
    return nResult;
}
