// SPDX-License-Identifier: MIT
// NetService: the one net service of the process. It owns the completion
// port, the worker threads and the idle-check thread, the two record pools
// and the two lists of open contexts. Its operations are spread over the
// subsystems' sources: service/ (lifecycle, dispatch, teardown, idle check),
// tcp/ (listeners, data, outgoing and adopted connections) and udp/.
//
// Locks, outermost first: a list's lock, then a context's csLock, then a
// pool's lock (innermost). No list lock is taken while a context's lock is
// held, and the host is never called with a context's lock held.
#pragma once

#include "include/talvorn.h"
#include "platform/platform.h"
#include "pool/NetIoBufPool.h"
#include "pool/SockCtxtList.h"
#include "pool/SockCtxtPool.h"
#include "service/GuardPicture.h"
#include "service/NetCounters.h"

#include <vector>

#define MAX_WORKER_THREADS 32
#define IDLE_TIMEOUT 60000
#define CHECK_INTERVAL 6000
// How often the idle-check thread looks at connects with a time-out while
// any is in progress: the granularity of those time-outs.
#define CONNECT_CHECK_INTERVAL 100
#define LISTEN_BACKLOG 200
#define UDP_RECV_COUNT 8
// Most accepts one listener keeps posted: each holds a pre-made socket and a
// buffer, so a count far above the backlog only uses up descriptors.
#define MAX_ACCEPT_COUNT 1024
// Most records one pool block holds. Pools grow block by block, so this
// limits what a start allocates at once, not how many records there can be.
#define MAX_SOCKCTXT_BLOCK 65536
#define MAX_NETIOBUF_BLOCK 65536

static_assert(NetCounters::kThreadSlots >= MAX_WORKER_THREADS,
              "every worker counts in a row of its own");

class NetService {
  public:
    NetService();
    virtual ~NetService();
    NetService(const NetService&) = delete;
    NetService& operator=(const NetService&) = delete;

    // ---- lifecycle and callbacks
    int StartNetService(int nSockCtxtBlock, int nNetIoBufBlock);
    void StopNetService();
    int StartThreads();
    void StopThreads();
    // From now on no callback reaches the host (the first step of a stop).
    void BeginStop() { InterlockedExchange(&m_lStopping, 1); }
    // With the threads stopped: closes the socket of every context still in
    // a list, so that each operation outstanding completes with failure,
    // and returns how many operations are outstanding.
    LONG CloseAllSockets();
    // Takes what the port reports until lOutstanding operations have
    // completed. True when all did; false when the port stayed silent for
    // kDrainStallMs with some still outstanding (their buffers must then be
    // kept: the system may still write into them).
    bool DrainPort(LONG lOutstanding);
    static const DWORD kDrainStallMs = 10000;
    int AssociateSock(SockCtxt* pSockCtxt);
    int SetTcpConnCallback(DWORD dwUser, TcpConnCallback pfn);
    int SetTcpDisCntCallback(DWORD dwUser, TcpDisCntCallback pfn);
    int SetSendCompleteCallBack(DWORD dwUser, SendCompleteCallBack pfn);
    int SetRecvDataCallBack(DWORD dwUser, RecvDataCallBack pfn);
    int SetTcpConnectResultCallback(DWORD dwUser, TcpConnectResultCallback pfn);

    // 2 x processors + 2, at most MAX_WORKER_THREADS.
    static DWORD WorkerCountFor(DWORD dwProcessors);
    bool IsStarted() const { return m_bStarted != 0; }

    // A handle the host passed is one of this service's context records
    // (handed out or not: the operation checks its state under its lock).
    // Decided by address alone, before anything is read through it. A record
    // whose block retired meanwhile stays readable until the export returns
    // (GiveBackMemory waits for it), and is found free.
    bool IsHandle(const SockCtxt* pSockCtxt) const {
        return m_pSockCtxtPool != nullptr && m_pSockCtxtPool->Owns(pSockCtxt);
    }
    bool IsNetIoBuf(const NetIoBuf* pNetIoBuf) const {
        return m_pNetIoBufPool != nullptr && m_pNetIoBufPool->Owns(pNetIoBuf);
    }

    // ---- completion dispatch (worker threads)
    static DWORD WINAPI WorkerEntry(LPVOID pParam);
    static DWORD NetIoThreadProcess(NetService* pService);
    void HandleCompletion(BOOL bOk, DWORD dwError, DWORD dwIoSize, SockCtxt* pSockCtxt,
                          NetIoBuf* pNetIoBuf);
    void DoSendPosted(NetIoBuf* pNetIoBuf, SockCtxt* pSockCtxt, DWORD dwIoSize);
    void DoRecvPosted(NetIoBuf* pNetIoBuf, SockCtxt* pSockCtxt, DWORD dwIoSize);

    // ---- teardown and idle check. Each acts only on the use of the context
    // identified by lSerial (its lUseSerial when the caller knew it alive), so
    // late work of an earlier use never touches a context handed out again.
    void NotifyDisconnect(SockCtxt* pSockCtxt, LONG lSerial);
    // Nothing holds the context: no operation outstanding, no host
    // reference, no connect callback running. Under its csLock.
    static bool Unheld(const SockCtxt* pSockCtxt);
    void CloseSockCtxt(SockCtxt* pSockCtxt, LONG lSerial);
    // The data and send-complete callbacks of a TCP connection pass through
    // its callback gate (SockCtxt::lCallbacks): Enter is false once the
    // disconnect callback is due (the callback is not raised); Leave raises
    // a disconnect callback that waited for the callbacks running.
    bool EnterConnCallback(SockCtxt* pSockCtxt);
    void LeaveConnCallback(SockCtxt* pSockCtxt);
    // The peer's end of use lSerial (a zero-byte receive): the host is told;
    // the socket closes now, or, with sends of the host still outstanding,
    // once the last of them has completed.
    void EndOfStream(SockCtxt* pSockCtxt, LONG lSerial);
    void CloseConnection(SockCtxt* pSockCtxt, LONG lSerial);
    // Release of a closed context whose last operation or reference has
    // gone: under csLock, only while its socket is closed and lIoCount is 0,
    // and only once per use (a listener or connection with bUsing 1, a UDP
    // endpoint that its close left at bUsing 0 but not yet released); then
    // out of its list and back to the pool. Returns true when it released.
    bool TryReleaseClosed(SockCtxt* pSockCtxt, LONG lSerial);
    static DWORD WINAPI CheckEntry(LPVOID pParam);
    static DWORD CheckThreadProcess(NetService* pService);
    // Sweep visitor of m_pConnList: closes an idle connection's socket and
    // holds the context for the disconnect callback, which the sweep raises
    // after it has left the list's lock.
    static void CheckIdleConn(NetService* pService, SockCtxt* pSockCtxt);
    // The host is told of one connection the sweep closed, then the hold
    // is dropped and the context released if nothing else holds it.
    void FinishIdleConn(SockCtxt* pSockCtxt, LONG lSerial);
    // One sweep of m_pConnList (the idle-check thread runs it every CHECK_INTERVAL).
    void SweepIdleConns();
    // Gives the pools' memory beyond their use back to the system, in two
    // steps: whole free blocks retire (out of their pool, their memory kept),
    // and are destroyed once every export call and every worker's handler in
    // progress at their retirement has ended, since those may still hold a
    // record's address found just before (a handle being checked, a context
    // whose last operation they were finishing). The idle-check thread runs
    // it after each sweep and waits a little for the handlers to end; what
    // is still held then waits for the next sweep. Returns the records
    // destroyed.
    int GiveBackMemory(DWORD dwWaitMs);
    // Whether the idle-check thread gives memory back after its sweeps (the
    // default). A test that reads released records from threads of its own
    // turns it off, since those reads are outside what GiveBackMemory waits
    // for.
    void SetPeriodicGiveBack(bool bOn) {
        __atomic_store_n(&m_lPeriodicGiveBack, bOn ? 1 : 0, __ATOMIC_RELAXED);
    }
    int CloseTcpConn(SockCtxt* pSockCtxt);
    int GetConnIOCount(SockCtxt* pSockCtxt, int32_t* pnIoCount);
    int GetConnSendBytes(SockCtxt* pSockCtxt, DWORD* pdwBytes);
    int AddConnReg(SockCtxt* pSockCtxt);
    int DelConnReg(SockCtxt* pSockCtxt);

    // ---- counters. Each is called once per event, on whatever thread the
    // event happens (a worker counts in its own row, see NetCounters).
    void CountAccepted() { m_counters.Add(NetCounters::kAccepted, 1); }
    // Where an outgoing connection becomes connected, before it is served.
    void CountConnectedOut() { m_counters.Add(NetCounters::kConnectedOut, 1); }
    void CountAdopted() { m_counters.Add(NetCounters::kAdopted, 1); }
    // Where a connection's socket is closed (CloseSocketOf returned true):
    // the first close of a use decides its cause.
    void CountClosedByPeer() { m_counters.Add(NetCounters::kClosedByPeer, 1); }
    void CountClosedByHost() { m_counters.Add(NetCounters::kClosedByHost, 1); }
    void CountClosedIdle() { m_counters.Add(NetCounters::kClosedIdle, 1); }
    void CountTcpRecv(DWORD dwBytes) { m_counters.Add(NetCounters::kTcpBytesRecv, dwBytes); }
    void CountTcpSent(DWORD dwBytes) { m_counters.Add(NetCounters::kTcpBytesSent, dwBytes); }
    void CountUdpRecv() { m_counters.Add(NetCounters::kUdpDatagramsRecv, 1); }
    void CountUdpSent() { m_counters.Add(NetCounters::kUdpDatagramsSent, 1); }
    // Fills the fields of the first version of the record (cbSize is the
    // caller's to check and is left alone).
    void GetNetCounters(TalvornCounters* pCounters);

    // ---- TCP listener and accept
    SockCtxt* OpenTcpListen(const char* pszAddr, int nPort, DWORD dwSockParam, int nAcceptCount);
    int CloseTcpListen(SockCtxt* pSockCtxt);
    // Posts wCount accepts and the ones that could not be posted before.
    void PostAcceptEx(SockCtxt* pSockCtxt, WORD wCount);
    // Sweep visitor of m_pListenList: a listener short of accepts gets them again.
    static void TopUpAccepts(NetService* pService, SockCtxt* pSockCtxt);
    void DoAcceptPosted(NetIoBuf* pNetIoBuf, SockCtxt* pListenCtxt);
    // An accepted connection, set up and on the port: into m_pConnList, the
    // host's connect callback, then the first receive.
    void ServeAccepted(SockCtxt* pSockCtxt, SockCtxt* pListenCtxt);
    static void SetSockOpts(SockCtxt* pSockCtxt);
    static void GetSockAddrs(SockCtxt* pSockCtxt);

    // ---- TCP data
    // With the connection's csLock held: posts its receive; false when it
    // was refused or no buffer could be had (nothing outstanding for it, the
    // caller closes the connection after leaving the lock).
    bool PostTcpRecvLocked(SockCtxt* pSockCtxt);
    int PostTcpRecv(SockCtxt* pSockCtxt);
    int PostSend(NetIoBuf* pNetIoBuf, SockCtxt* pSockCtxt);
    int SendTcpData(SockCtxt* pSockCtxt, const WSABUF* pFirst, const WSABUF* pSecond);

    // ---- the pace of the receives (flow control and the host's pause)
    // With csLock held: whether the next receive may be posted now; if not,
    // the connection is marked held (lRecvHeld) for the send completion or
    // resume that lifts it.
    bool MayReceive(SockCtxt* pSockCtxt);
    // After a receive callback of use lSerial (or the connect callback): the
    // next receive, unless the connection is to be held back.
    void ReceiveNext(SockCtxt* pSockCtxt, LONG lSerial);
    // A send completion that left a held connection below the low mark.
    void ResumeHeldRecv(SockCtxt* pSockCtxt, LONG lSerial);
    // A receive that completed with data on a paused connection is kept
    // instead of delivered; true when it was (the buffer is the context's).
    bool KeepWhilePaused(SockCtxt* pSockCtxt, NetIoBuf* pNetIoBuf, DWORD dwIoSize);
    // With csLock held: hands a kept receive (or an empty one) to a worker
    // as a completion of dwIoSize bytes, counted as the receive it stands
    // for. False when the port refused it (it is closing).
    bool RedeliverLocked(SockCtxt* pSockCtxt, NetIoBuf* pNetIoBuf, DWORD dwIoSize);
    // With csLock held, after the host closed the socket: a connection held
    // back has no receive that could fail and tell the host, so an empty
    // one is handed to a worker instead. False when that could not be done
    // (the caller tells the host itself).
    bool EndHeldRecvLocked(SockCtxt* pSockCtxt);
    int PauseTcpRecv(SockCtxt* pSockCtxt);
    int ResumeTcpRecv(SockCtxt* pSockCtxt);

    // ---- outgoing and adopted TCP connections
    SockCtxt* OpenTcpConn(const char* pszAddr, int nPort, DWORD dwSockParam);
    // The first steps of an outgoing connection: *pAddr from the address, and
    // a context from the pool holding a new overlapped TCP socket
    // (INVALID_SOCKET when none could be made). Null when the address is
    // refused or no context is free.
    SockCtxt* NewOutgoing(const char* pszAddr, int nPort, sockaddr_in* pAddr);
    // The undo of a connection's set-up (outgoing or adopted) that failed
    // before the context was published; closes the socket.
    void UndoConnSetUp(SockCtxt* pSockCtxt);
    // After the host's callback on a new connection (accepted or connected):
    // its first receive, or, when the host closed it in the callback, the
    // disconnect as if that receive had failed at once.
    void FirstReceiveOrDisconnect(SockCtxt* pSockCtxt, LONG lSerial);
    int BindTcpConn(SOCKET hSocket, DWORD dwSockParam, SockCtxt** ppSockCtxt);
    // A connect that does not block: the context is in m_pConnList with
    // SOCKSTATUS_CONNECTING and its ConnectEx outstanding (counted in
    // lIoCount) when this returns 0; its completion (DoConnectPosted, on a
    // worker) tells the host.
    int OpenTcpConnAsync(const char* pszAddr, int nPort, DWORD dwSockParam, DWORD dwTimeoutMs,
                         SockCtxt** ppSockCtxt);
    // The connect's completion: the result callback, then either the first
    // receive (connected) or the release (failed). Takes the operation's
    // count off itself.
    void DoConnectPosted(BOOL bOk, DWORD dwError, NetIoBuf* pNetIoBuf, SockCtxt* pSockCtxt);
    // The Windows Sockets error for a connect that completed with dwError.
    static DWORD ConnectError(DWORD dwError);
    // Sweep visitor of m_pConnList: a connect past its time-out has its
    // socket closed, which makes it complete (aborted) on a worker.
    static void CheckConnect(NetService* pService, SockCtxt* pSockCtxt);
    // The connects of m_pConnList alone (between the sweeps, while connects
    // with a time-out are in progress).
    void SweepConnects();

    // ---- UDP
    SockCtxt* OpenUdpListen(const char* pszAddr, int nPort, DWORD dwSockParam);
    int CloseUdpListen(SockCtxt* pSockCtxt);
    // With lSerial given, posts only while the endpoint still serves that use.
    int PostUdpRecv(SockCtxt* pSockCtxt, WORD wCountToPost, LONG lSerial = kAnyUse);
    static const LONG kAnyUse = -1;
    int SendUdpData(SockCtxt* pSockCtxt, const sockaddr_in* pToAddr, const char* pData,
                    DWORD nDataLen);
    int SendUdpDataEx(SockCtxt* pSockCtxt, const sockaddr_in* pToAddr, NetSendBuf* pNetSendBuf,
                      DWORD nDataLen);
    int GetNetSendBuf(NetSendBuf* pNetSendBuf);
    int FreeNetSendBuf(NetSendBuf* pNetSendBuf);

    // ---- raising the host's callbacks: nothing while the service stops
    void RaiseTcpConn(const sockaddr_in* pLocal, const sockaddr_in* pRemote, SockCtxt* pSockCtxt,
                      DWORD dwListenParam, DWORD* pdwSockParam);
    void RaiseTcpDisCnt(SockCtxt* pSockCtxt, DWORD dwSockParam);
    void RaiseSendComplete(SockCtxt* pSockCtxt, DWORD dwSockParam);
    void RaiseRecvData(BYTE bySockType, const BYTE* pData, DWORD dwLen, const sockaddr_in* pPeer,
                       SockCtxt* pSockCtxt, DWORD dwSockParam);
    void RaiseTcpConnectResult(SockCtxt* pSockCtxt, DWORD dwSockParam, DWORD dwError);

    // Cancels what is outstanding on the context's socket and closes it, if
    // it has one, and marks it closed: every operation still outstanding on
    // it then completes with failure. With
    // the context's csLock held once the context is published. True when
    // this call closed it (false: it was closed already).
    static bool CloseSocketOf(SockCtxt* pSockCtxt);

    // The release in two halves: MarkReleased with the context's csLock held
    // (bUsing 0, dwSockParam 0, byStatus SOCKSTATUS_CLOSED, a new use serial,
    // a receive kept for a pause back to its pool),
    // FinishRelease after leaving it (out of pList, back to the pool), so no
    // list or pool lock is taken under a context lock.
    void MarkReleased(SockCtxt* pSockCtxt);
    void FinishRelease(SockCtxt* pSockCtxt, SockCtxtList* pList);

    // Each worker's mark: odd while it waits for a completion, advanced when
    // it takes one and when it is done with it, so that a picture of the
    // marks tells later whether each worker has since finished the handler
    // it was in. One cache line each: a worker writes its own twice per
    // completion.
    struct alignas(64) WorkerMark {
        volatile LONG lMark;
    };
    struct MemoryPicture {
        GuardPicture guards;
        LONG alWorkers[MAX_WORKER_THREADS];
    };
    void PictureThreads(MemoryPicture* pPicture) const;
    bool ThreadsPassedSince(const MemoryPicture& picture) const;
    WorkerMark m_workerMarks[MAX_WORKER_THREADS];
    volatile LONG m_lNextWorkerMark;
    CRITICAL_SECTION m_csGiveBack;  // one GiveBackMemory at a time
    MemoryPicture m_retiredPicture;
    bool m_bRetiring;  // blocks retired at m_retiredPicture wait; under m_csGiveBack
    int m_nRetired;    // their records
    volatile LONG m_lPeriodicGiveBack;
    static const DWORD kGiveBackWaitMs = 100;

    BYTE m_bStarted;
    HANDLE m_hCompletionPort;
    HANDLE m_hWorkerThreads[MAX_WORKER_THREADS];
    DWORD m_dwWorkerThreadIds[MAX_WORKER_THREADS];
    DWORD m_nWorkerThreads;
    HANDLE m_hCheckThread;
    DWORD m_dwCheckThreadId;
    HANDLE m_hCheckStopEvent;
    TcpConnCallback m_pfnTcpConn;
    DWORD m_dwTcpConnUser;
    TcpDisCntCallback m_pfnTcpDisCnt;
    DWORD m_dwTcpDisCntUser;
    SendCompleteCallBack m_pfnSendComplete;
    DWORD m_dwSendCompleteUser;
    RecvDataCallBack m_pfnRecvData;
    DWORD m_dwRecvDataUser;
    TcpConnectResultCallback m_pfnTcpConnectResult;
    DWORD m_dwTcpConnectResultUser;
    // Connects with a time-out in progress (interlocked): while there are
    // any, the idle-check thread wakes every CONNECT_CHECK_INTERVAL.
    volatile LONG m_lTimedConnects;
    SockCtxtList* m_pListenList;
    SockCtxtPool* m_pSockCtxtPool;
    NetIoBufPool* m_pNetIoBufPool;
    SockCtxtList* m_pConnList;
    int m_nBacklog;

    // Idle connections a sweep closed, whose host has yet to be told; under
    // m_csIdleBatch, a leaf lock.
    struct IdleConn {
        SockCtxt* pSockCtxt;
        LONG lSerial;
    };
    std::vector<IdleConn> m_idleBatch;
    CRITICAL_SECTION m_csIdleBatch;

    // Operations the stop still waits for (its own thread only).
    LONG m_lStopOutstanding;

    // Set by StopThreads before the workers are told to end: completions
    // still queued are then handled without calling the host.
    volatile LONG m_lStopping;

    NetCounters m_counters;
};

extern NetService* g_pNetService;
extern LPFN_ACCEPTEX g_lpfnAcceptEx;
extern LPFN_CONNECTEX g_lpfnConnectEx;

// The service the exports may use: it exists and its start succeeded. A
// service whose start failed has no workers serving its port, so opens and
// sends are refused rather than posted into nothing.
inline NetService* StartedService() {
    NetService* p = g_pNetService;
    return (p != nullptr && p->IsStarted()) ? p : nullptr;
}
