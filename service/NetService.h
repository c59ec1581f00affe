// SPDX-License-Identifier: MIT
// NetService: the one net service of the process. It owns the completion
// port, the worker threads and the idle-check thread, the two record pools
// and the two lists of open contexts, and the parts that serve them: the
// listeners, the connections and their teardown, the outgoing connections,
// the UDP endpoints. Its workers take completions from the port and hand
// them to the part that posted them (CompletionDispatch); its idle-check
// thread sweeps the connections, tops up the listeners' accepts and gives
// memory back.
//
// Locks, outermost first: a list's lock, then a context's csLock, then a
// pool's lock (innermost). No list lock is taken while a context's lock is
// held, and the host is never called with a context's lock held.
#pragma once

#include "include/talvorn.h"
#include "platform/platform.h"
#include "service/ContextLife.h"
#include "service/Dispatch.h"
#include "service/HostCallbacks.h"
#include "service/MemoryGiveBack.h"
#include "service/NetCounters.h"
#include "service/ServiceGuard.h"
#include "service/ServiceParts.h"
#include "tcp/TcpConnections.h"
#include "tcp/TcpListeners.h"
#include "tcp/TcpConnects.h"
#include "tcp/TcpClosing.h"
#include "udp/UdpEndpoints.h"

#define CHECK_INTERVAL 6000
// Most records one pool block holds. Pools grow block by block, so this
// limits what a start allocates at once, not how many records there can be.
#define MAX_SOCKCTXT_BLOCK 65536
#define MAX_NETIOBUF_BLOCK 65536

static_assert(NetCounters::kThreadSlots >= MAX_WORKER_THREADS,
              "every worker counts in a row of its own");

class NetServiceTestAccess;

class NetService {
  public:
    NetService();
    virtual ~NetService();
    NetService(const NetService&) = delete;
    NetService& operator=(const NetService&) = delete;

    // ---- lifecycle
    int StartNetService(int nSockCtxtBlock, int nNetIoBufBlock);
    void StopNetService();
    // From now on no callback reaches the host (the first step of a stop).
    void BeginStop() { m_callbacks.BeginStop(); }
    bool IsStarted() const { return m_bStarted != 0; }
    // 2 x processors + 2, at most MAX_WORKER_THREADS.
    static DWORD WorkerCountFor(DWORD dwProcessors);

    // The service the exports may use, from the guard of their call: it
    // exists and its start succeeded. A service whose start failed has no
    // workers serving its port, so opens and sends are refused rather than
    // posted into nothing.
    static NetService* StartedOf(const ServiceGuard& guard) {
        NetService* p = guard.Service();
        return (p != nullptr && p->IsStarted()) ? p : nullptr;
    }

    // A handle the host passed is one of this service's context records
    // (handed out or not: the operation checks its state under its lock).
    // Decided by address alone, before anything is read through it. A record
    // whose block retired meanwhile stays readable until the export returns
    // (the give-back waits for it), and is found free.
    bool IsHandle(const SockCtxt* pSockCtxt) const {
        return m_pCtxtPool != nullptr && m_pCtxtPool->Owns(pSockCtxt);
    }

    HostCallbacks& Callbacks() { return m_callbacks; }
    // The parts of a started service (the exports use them).
    TcpListeners& Listeners() { return *m_pListener; }
    TcpConnections& Connections() { return *m_pConnection; }
    TcpClosing& Closing() { return *m_pClosing; }
    TcpConnects& Outgoing() { return *m_pOutgoing; }
    UdpEndpoints& Endpoints() { return *m_pEndpoint; }

    // Fills the fields of the first version of the record (cbSize is the
    // caller's to check and is left alone).
    void GetNetCounters(TalvornCounters* pCounters);
    // IOCP_GetLocalAddr: the local address an open listener, connection or
    // endpoint was given (kept from its open, so it is there until the
    // release, also once its socket has closed); 3 for anything else.
    int GetLocalAddr(SockCtxt* pSockCtxt, sockaddr_in* pLocalAddr);
    // The same for a name of either family (IOCP_GetLocalAddr6).
    int GetLocalName(SockCtxt* pSockCtxt, SockAddrAny* pLocalName);
    // IOCP_GetPeerAddr6: the peer of an open TCP connection, the one its
    // open or accept captured, else the system's.
    int GetPeerName(SockCtxt* pSockCtxt, SockAddrAny* pPeerName);

  private:
    friend class NetServiceTestAccess;

    int StartThreads();
    void StopThreads();
    // The parts, made with the pools, lists and port of a start.
    bool MakeParts();
    void DestroyParts();
    static DWORD WINAPI WorkerEntry(LPVOID pParam);
    void WorkerLoop();
    static DWORD WINAPI CheckEntry(LPVOID pParam);
    void CheckLoop();
    // With the threads stopped: closes the socket of every context still in
    // a list, so that each operation outstanding completes with failure,
    // and returns how many operations are outstanding.
    LONG CloseAllSockets();
    static void CloseForStop(void* pContext, SockCtxt* pSockCtxt);
    // Takes what the port reports until lOutstanding operations have
    // completed. True when all did; false when the port stayed silent for
    // kDrainStallMs with some still outstanding (their buffers must then be
    // kept: the system may still write into them).
    bool DrainPort(LONG lOutstanding);
    static const DWORD kDrainStallMs = 10000;

    BYTE m_bStarted;
    HANDLE m_hCompletionPort;
    HANDLE m_hWorkerThreads[MAX_WORKER_THREADS];
    DWORD m_dwWorkerThreadIds[MAX_WORKER_THREADS];
    DWORD m_nWorkerThreads;
    HANDLE m_hCheckThread;
    DWORD m_dwCheckThreadId;
    HANDLE m_hCheckStopEvent;  // ends the check thread's wait: the stop, or a timed connect
    SockCtxtList* m_pListenList;
    SockCtxtPool* m_pCtxtPool;
    NetIoBufPool* m_pBufPool;
    SockCtxtList* m_pConnList;
    HostCallbacks m_callbacks;
    NetCounters m_counters;
    MemoryGiveBack m_giveBack;
    CompletionDispatch m_dispatch;
    ContextLife* m_pLife;
    TcpClosing* m_pClosing;
    TcpConnections* m_pConnection;
    TcpListeners* m_pListener;
    TcpConnects* m_pOutgoing;
    UdpEndpoints* m_pEndpoint;
    // Operations the stop still waits for (its own thread only).
    LONG m_lStopOutstanding;
};

extern LPFN_ACCEPTEX g_lpfnAcceptEx;
extern LPFN_CONNECTEX g_lpfnConnectEx;
