// SPDX-License-Identifier: MIT
#include "service/NetService.h"

#include <cstring>
#include <new>

#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "pool/CtxtLock.h"
#include "pool/NetIoBufPool.h"
#include "pool/SockCtxtList.h"
#include "pool/SockCtxtPool.h"
#include "service/NetError.h"
#include "service/SockAddr.h"
#include "service/ThreadEnd.h"

NetService::NetService()
    : m_bStarted(0),
      m_hCompletionPort(nullptr),
      m_nWorkerThreads(0),
      m_hCheckThread(nullptr),
      m_dwCheckThreadId(0),
      m_hCheckStopEvent(nullptr),
      m_pListenList(nullptr),
      m_pCtxtPool(nullptr),
      m_pBufPool(nullptr),
      m_pConnList(nullptr),
      m_pLife(nullptr),
      m_pClosing(nullptr),
      m_pConnection(nullptr),
      m_pListener(nullptr),
      m_pOutgoing(nullptr),
      m_pEndpoint(nullptr),
      m_lStopOutstanding(0) {
    for (int i = 0; i < MAX_WORKER_THREADS; ++i) {
        m_hWorkerThreads[i] = nullptr;
        m_dwWorkerThreadIds[i] = 0;
    }
    m_hCheckStopEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
}

NetService::~NetService() {
    StopNetService();
    if (m_hCheckStopEvent != nullptr) {
        CloseHandle(m_hCheckStopEvent);
        m_hCheckStopEvent = nullptr;
    }
    // What a failed start left behind.
    DestroyParts();
    delete m_pListenList;
    m_pListenList = nullptr;
    delete m_pCtxtPool;
    m_pCtxtPool = nullptr;
    delete m_pBufPool;
    m_pBufPool = nullptr;
    delete m_pConnList;
    m_pConnList = nullptr;
    if (m_hCompletionPort != nullptr) {
        CloseHandle(m_hCompletionPort);
        m_hCompletionPort = nullptr;
    }
}

DWORD NetService::WorkerCountFor(DWORD dwProcessors) {
    DWORD dwCount = 2 * dwProcessors + 2;
    return dwCount > MAX_WORKER_THREADS ? MAX_WORKER_THREADS : dwCount;
}

bool NetService::MakeParts() {
    if (m_pLife == nullptr) {
        m_pLife =
            new (std::nothrow) ContextLife(m_pCtxtPool, m_pBufPool, m_pListenList, m_pConnList);
    }
    if (m_pLife == nullptr) return false;
    const ServiceParts parts = {m_hCompletionPort, m_pBufPool,   m_pListenList, m_pConnList,
                                m_pLife,           &m_callbacks, &m_counters};
    if (m_pClosing == nullptr) m_pClosing = new (std::nothrow) TcpClosing(parts);
    if (m_pClosing == nullptr) return false;
    if (m_pConnection == nullptr)
        m_pConnection = new (std::nothrow) TcpConnections(parts, m_pClosing);
    if (m_pConnection == nullptr) return false;
    if (m_pListener == nullptr) m_pListener = new (std::nothrow) TcpListeners(parts, m_pConnection);
    if (m_pOutgoing == nullptr) {
        m_pOutgoing = new (std::nothrow) TcpConnects(parts, m_pConnection, m_hCheckStopEvent);
    }
    if (m_pEndpoint == nullptr) m_pEndpoint = new (std::nothrow) UdpEndpoints(parts);
    if (m_pListener == nullptr || m_pOutgoing == nullptr || m_pEndpoint == nullptr) return false;
    // Every kind of operation a part posts comes back to that part.
    m_dispatch.Route(SOCKTYPE_TCP, RECV_POSTED, m_pConnection, TcpConnections::RecvCompleted);
    m_dispatch.Route(SOCKTYPE_TCP, SEND_POSTED, m_pConnection, TcpConnections::SendCompleted);
    m_dispatch.Route(SOCKTYPE_TCP, ACCEPT_POSTED, m_pListener, TcpListeners::AcceptCompleted);
    m_dispatch.Route(SOCKTYPE_TCP, CONNECT_POSTED, m_pOutgoing, TcpConnects::ConnectCompleted);
    m_dispatch.Route(SOCKTYPE_UDP, RECV_POSTED, m_pEndpoint, UdpEndpoints::RecvCompleted);
    m_dispatch.Route(SOCKTYPE_UDP, SEND_POSTED, m_pEndpoint, UdpEndpoints::SendCompleted);
    return true;
}

void NetService::DestroyParts() {
    delete m_pEndpoint;
    m_pEndpoint = nullptr;
    delete m_pOutgoing;
    m_pOutgoing = nullptr;
    delete m_pListener;
    m_pListener = nullptr;
    delete m_pConnection;
    m_pConnection = nullptr;
    delete m_pClosing;
    m_pClosing = nullptr;
    delete m_pLife;
    m_pLife = nullptr;
}

int NetService::StartNetService(int nSockCtxtBlock, int nNetIoBufBlock) {
    if (m_bStarted == 1) return 5;
    // A block size past its cap would allocate gigabytes at once (or wrap
    // the size of the array): refused as a start that cannot be had, before
    // anything is allocated. Sizes below 1 are raised to 1 by the pools.
    if (nSockCtxtBlock > MAX_SOCKCTXT_BLOCK || nNetIoBufBlock > MAX_NETIOBUF_BLOCK) {
        NetError::Record(WSAEINVAL);
        return TALVORN_NO_PORT;
    }
    // An allocation that fails here leaves the member null; the start then
    // reports the missing port (4) rather than running without a pool or list.
    if (m_pListenList == nullptr) m_pListenList = new (std::nothrow) SockCtxtList();
    if (m_pCtxtPool == nullptr) m_pCtxtPool = new (std::nothrow) SockCtxtPool(nSockCtxtBlock);
    if (m_pBufPool == nullptr) m_pBufPool = new (std::nothrow) NetIoBufPool(nNetIoBufBlock);
    if (m_pConnList == nullptr) m_pConnList = new (std::nothrow) SockCtxtList();
    if (m_pListenList == nullptr || m_pCtxtPool == nullptr || m_pBufPool == nullptr ||
        m_pConnList == nullptr) {
        return TALVORN_NO_PORT;
    }
    // Pools whose first block could not be had would fail every open.
    if (m_pCtxtPool->Capacity() == 0 || m_pBufPool->Capacity() == 0) return TALVORN_NO_PORT;
    if (m_hCompletionPort == nullptr) {
        m_hCompletionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        if (m_hCompletionPort == nullptr) NetError::RecordSystemError();
    }
    if (m_hCompletionPort == nullptr || !MakeParts()) return TALVORN_NO_PORT;
    m_giveBack.Attach(m_pCtxtPool, m_pBufPool);
    m_callbacks.EndStop();
    if (StartThreads() != 0) {
        StopThreads();
        return TALVORN_NO_THREAD;
    }
    m_bStarted = 1;
    return TALVORN_OK;
}

void NetService::StopNetService() {
    if (m_bStarted == 0) return;
    StopThreads();
    // Closing a socket fails its outstanding operations, but the system
    // reports each a while later (Wine a long queue of sends one by one, for
    // up to seconds), writing its result into the operation's buffer then:
    // the buffers go only once every operation has completed, and are kept
    // for good should the system never complete some.
    const bool bAllCompleted = DrainPort(CloseAllSockets());
    m_giveBack.Detach();
    DestroyParts();
    delete m_pListenList;
    m_pListenList = nullptr;
    delete m_pCtxtPool;
    m_pCtxtPool = nullptr;
    if (bAllCompleted) {
        delete m_pBufPool;  // and every accept socket still held by a buffer
    } else {
        TvLog("StopNetService Operations Not Completed, Buffers Kept(%d)",
              static_cast<int>(m_lStopOutstanding));
    }
    m_pBufPool = nullptr;
    delete m_pConnList;
    m_pConnList = nullptr;
    CloseHandle(m_hCompletionPort);
    m_hCompletionPort = nullptr;
    m_bStarted = 0;
}

void NetService::CloseForStop(void* pContext, SockCtxt* pSockCtxt) {
    NetService* pSelf = static_cast<NetService*>(pContext);
    CtxtLock lock(pSockCtxt);  // no other thread runs any more
    ContextLife::CloseSocketOf(pSockCtxt);
    pSelf->m_lStopOutstanding += LoadAcquire(pSockCtxt->lIoCount);
}

LONG NetService::CloseAllSockets() {
    // Every context with an operation outstanding is in one of the lists:
    // it leaves its list only at its release, when nothing is outstanding.
    m_lStopOutstanding = 0;
    m_pListenList->ForEach(CloseForStop, this);
    m_pConnList->ForEach(CloseForStop, this);
    return m_lStopOutstanding;
}

bool NetService::DrainPort(LONG lOutstanding) {
    m_lStopOutstanding = lOutstanding;
    DWORD dwLastPacket = GetTickCount();
    while (m_lStopOutstanding > 0) {
        DWORD dwIoSize = 0;
        ULONG_PTR ulKey = 0;
        OVERLAPPED* pOverlapped = nullptr;
        GetQueuedCompletionStatus(m_hCompletionPort, &dwIoSize, &ulKey, &pOverlapped, 100);
        if (pOverlapped != nullptr) {
            // One operation ended (also a receive handed to a worker by a
            // resume or a close, which holds as one): its buffer is free.
            --m_lStopOutstanding;
            dwLastPacket = GetTickCount();
        } else if (GetTickCount() - dwLastPacket > kDrainStallMs) {
            return false;
        }
    }
    return true;
}

int NetService::StartThreads() {
    SYSTEM_INFO si;
    std::memset(&si, 0, sizeof(si));
    GetSystemInfo(&si);
    m_nWorkerThreads = WorkerCountFor(si.dwNumberOfProcessors);
    m_giveBack.ResetMarks();  // the workers of a stop before have all ended
    for (DWORD i = 0; i < m_nWorkerThreads; ++i) {
        m_hWorkerThreads[i] =
            CreateThread(nullptr, 0, WorkerEntry, this, 0, &m_dwWorkerThreadIds[i]);
        if (m_hWorkerThreads[i] == nullptr) {
            NetError::RecordSystemError();
            return 7;
        }
    }
    ResetEvent(m_hCheckStopEvent);
    m_hCheckThread = CreateThread(nullptr, 0, CheckEntry, this, 0, &m_dwCheckThreadId);
    if (m_hCheckThread == nullptr) {
        NetError::RecordSystemError();
        return 7;
    }
    return 0;
}

void NetService::StopThreads() {
    // From here on nothing reaches the host: not the idle check's sweep that
    // may be running, nor the completions the workers go on handling while
    // the idle-check thread is being ended, nor those still queued behind.
    // A stop raises no callback.
    m_callbacks.BeginStop();
    if (m_hCheckThread != nullptr) {
        SetEvent(m_hCheckStopEvent);
        WaitForSingleObject(m_hCheckThread, INFINITE);
        CloseHandle(m_hCheckThread);
        m_hCheckThread = nullptr;
    }
    for (DWORD i = 0; i < m_nWorkerThreads; ++i) {
        PostQueuedCompletionStatus(m_hCompletionPort, 0, 0, nullptr);
    }
    for (DWORD i = 0; i < m_nWorkerThreads; ++i) {
        if (m_hWorkerThreads[i] != nullptr) {
            WaitForSingleObject(m_hWorkerThreads[i], INFINITE);
            CloseHandle(m_hWorkerThreads[i]);
            m_hWorkerThreads[i] = nullptr;
        }
        m_dwWorkerThreadIds[i] = 0;
    }
    m_nWorkerThreads = 0;
}

DWORD WINAPI NetService::WorkerEntry(LPVOID pParam) {
    static_cast<NetService*>(pParam)->WorkerLoop();
    return 0;
}

void NetService::WorkerLoop() {
    TvLog("NetIoThreadProcess(%d) Begin", static_cast<int>(GetCurrentThreadId()));
    // Every completion gives a buffer back and most handlers take one: the
    // worker keeps a few of its own in front of the pool's lock. The stop
    // joins the workers before it deletes the pool.
    m_pBufPool->AttachThread();
    m_counters.AttachThread();
    volatile LONG* const plMark = m_giveBack.TakeWorkerMark();
    LONG lMark = 1;  // waiting, as a mark starts
    // However the worker ends: at the stop's empty completion, or inside a
    // handler whose callback ended the thread (its frames have given back
    // what they held by now). Then its mark tells the give-back that it waits
    // for nothing any more, and its cached buffers go back to the pool. The
    // stop finds its thread ended; the other workers serve on.
    ScopeExit detach([&] {
        if ((lMark & 1) == 0) {
            __atomic_store_n(plMark, ++lMark, __ATOMIC_RELEASE);
            TvLog("NetIoThreadProcess(%d) Ended Inside A Callback",
                  static_cast<int>(GetCurrentThreadId()));
        }
        m_pBufPool->DetachThread();
        m_counters.DetachThread();
    });
    for (;;) {
        DWORD dwIoSize = 0;
        ULONG_PTR ulKey = 0;
        OVERLAPPED* pOverlapped = nullptr;
        BOOL bOk =
            GetQueuedCompletionStatus(m_hCompletionPort, &dwIoSize, &ulKey, &pOverlapped, INFINITE);
        DWORD dwError = bOk ? 0 : static_cast<DWORD>(WSAGetLastError());
        if (pOverlapped == nullptr) {
            // The empty completion of StopThreads, or the port itself failed.
            TvLog("NetIoThreadProcess(%d) Exit", static_cast<int>(GetCurrentThreadId()));
            return;
        }
        __atomic_store_n(plMark, ++lMark, __ATOMIC_RELEASE);  // even: in a handler
        try {
            m_dispatch.Complete(bOk, dwError, dwIoSize, ulKey, pOverlapped);
        } catch (ThreadEndUnwind&) {
            throw;  // the thread ends: swallowed, it would abort the process
        } catch (...) {
            TvLog("Exception ");
        }
        // Everything this handler reached is let go of before the mark says so.
        __atomic_store_n(plMark, ++lMark, __ATOMIC_RELEASE);
    }
}

DWORD WINAPI NetService::CheckEntry(LPVOID pParam) {
    static_cast<NetService*>(pParam)->CheckLoop();
    return 0;
}

void NetService::CheckLoop() {
    // Ended by a disconnect callback of the idle sweep (see ThreadEnd.h): the
    // sweep has handed its connections to the workers, and until the next
    // start no connection is closed for silence, no connect for its time-out,
    // no listener topped up and no memory given back.
    bool bStopped = false;
    ScopeExit ended([&] {
        if (!bStopped) TvLog("IdleCheckThread Ended Inside A Callback");
    });
    DWORD dwLastSweep = GetTickCount();
    for (;;) {
        const DWORD dwSince = GetTickCount() - dwLastSweep;
        DWORD dwWait = dwSince >= CHECK_INTERVAL ? 0 : CHECK_INTERVAL - dwSince;
        // Connects with a time-out are looked at more often than the sweep
        // runs, while there are any.
        if (m_pOutgoing->TimedConnects() && dwWait > CONNECT_CHECK_INTERVAL) {
            dwWait = CONNECT_CHECK_INTERVAL;
        }
        if (WaitForSingleObject(m_hCheckStopEvent, dwWait) == WAIT_OBJECT_0) {
            // Set by the stop, which marks the service stopping first, or by
            // the first connect with a time-out, to end a long wait.
            if (m_callbacks.Stopping()) {
                bStopped = true;
                return;
            }
            continue;
        }
        if (GetTickCount() - dwLastSweep < CHECK_INTERVAL) {
            m_pClosing->SweepConnects();
            continue;
        }
        dwLastSweep = GetTickCount();
        m_pClosing->SweepIdleConns();
        m_pListener->TopUpAccepts();
        // Records a burst took beyond what is in use now go back to the
        // system; the sweep's period is the pools' grace time.
        m_giveBack.GiveBackPeriodic(MemoryGiveBack::kWaitMs);
    }
}

namespace {

TALVORN_DWORD ToDword(int n) { return n > 0 ? static_cast<TALVORN_DWORD>(n) : 0; }

}  // namespace

void NetService::GetNetCounters(TalvornCounters* pCounters) {
    // The closes are read before the opens: every close is counted after
    // its connection's open, so the open connections reckoned from the two
    // do not go below 0 while the counts move.
    pCounters->qwTcpClosedByPeer = m_counters.Sum(NetCounters::kClosedByPeer);
    pCounters->qwTcpClosedByHost = m_counters.Sum(NetCounters::kClosedByHost);
    pCounters->qwTcpClosedIdle = m_counters.Sum(NetCounters::kClosedIdle);
    pCounters->qwTcpAccepted = m_counters.Sum(NetCounters::kAccepted);
    pCounters->qwTcpConnectedOut = m_counters.Sum(NetCounters::kConnectedOut);
    pCounters->qwTcpAdopted = m_counters.Sum(NetCounters::kAdopted);
    const uint64_t qwOpened =
        pCounters->qwTcpAccepted + pCounters->qwTcpConnectedOut + pCounters->qwTcpAdopted;
    const uint64_t qwClosed =
        pCounters->qwTcpClosedByPeer + pCounters->qwTcpClosedByHost + pCounters->qwTcpClosedIdle;
    pCounters->dwTcpConnsOpen =
        qwOpened > qwClosed ? static_cast<TALVORN_DWORD>(qwOpened - qwClosed) : 0;
    pCounters->qwTcpBytesRecv = m_counters.Sum(NetCounters::kTcpBytesRecv);
    pCounters->qwTcpBytesSent = m_counters.Sum(NetCounters::kTcpBytesSent);
    pCounters->qwUdpDatagramsRecv = m_counters.Sum(NetCounters::kUdpDatagramsRecv);
    pCounters->qwUdpDatagramsSent = m_counters.Sum(NetCounters::kUdpDatagramsSent);
    // Summed over the connections at the read rather than counted per send:
    // the sends pay nothing for it, and the total is by construction what
    // IOCP_GetConnSendBytes tells for each connection. The walk holds the
    // list's lock for one pass of loads, at a host's monitoring pace.
    pCounters->qwTcpSendPending = m_pConnList->SumSendBytes();
    int nInUse = 0;
    int nFree = 0;
    int nBlocks = 0;
    m_pCtxtPool->Tally(&nInUse, &nFree, &nBlocks);
    pCounters->dwSockCtxtInUse = ToDword(nInUse);
    pCounters->dwSockCtxtFree = ToDword(nFree);
    pCounters->dwSockCtxtBlocks = ToDword(nBlocks);
    m_pBufPool->Tally(&nInUse, &nFree, &nBlocks);
    pCounters->dwNetIoBufInUse = ToDword(nInUse);
    pCounters->dwNetIoBufFree = ToDword(nFree);
    pCounters->dwNetIoBufBlocks = ToDword(nBlocks);
}

int NetService::GetLocalAddr(SockCtxt* pSockCtxt, sockaddr_in* pLocalAddr) {
    SockAddrAny name;
    const int nResult = GetLocalName(pSockCtxt, &name);
    if (nResult != TALVORN_OK) return nResult;
    // A record of 16 bytes holds no IPv6 address: IOCP_GetLocalAddr6 does.
    if (name.sa.sa_family == AF_INET6) {
        NetError::Record(WSAEAFNOSUPPORT);
        return TALVORN_BAD_HANDLE;
    }
    *pLocalAddr = name.v4;
    return TALVORN_OK;
}

int NetService::GetPeerName(SockCtxt* pSockCtxt, SockAddrAny* pPeerName) {
    CtxtLock lock(pSockCtxt);
    if (pSockCtxt->bUsing != 1 || pSockCtxt->bySockType != SOCKTYPE_TCP ||
        pSockCtxt->byStatus != SOCKSTATUS_CONNECTED) {
        return TALVORN_BAD_HANDLE;
    }
    // A connection of IOCP_OpenTcpConn or adopted keeps no peer (its data
    // callback has none, as it always had): the socket tells it while it is
    // open, under the lock that a close takes too.
    if (pSockCtxt->remoteAddr.sa.sa_family == AF_UNSPEC) {
        SockAddrAny peer;
        int nLen = sizeof(peer);
        std::memset(&peer, 0, sizeof(peer));
        if (pSockCtxt->hSocket == INVALID_SOCKET ||
            getpeername(pSockCtxt->hSocket, &peer.sa, &nLen) != 0) {
            NetError::Record(WSAENOTCONN);
            return TALVORN_BAD_HANDLE;
        }
        UnmapSockName(&peer);
        *pPeerName = peer;
        return TALVORN_OK;
    }
    *pPeerName = pSockCtxt->remoteAddr;
    return TALVORN_OK;
}

int NetService::GetLocalName(SockCtxt* pSockCtxt, SockAddrAny* pLocalAddr) {
    CtxtLock lock(pSockCtxt);
    // An endpoint's close clears bUsing at once; a listener or connection
    // keeps it until its release. A connect in progress has no address yet
    // to speak of.
    const bool bOpen =
        pSockCtxt->bUsing == 1 &&
        (pSockCtxt->bySockType == SOCKTYPE_UDP ||
         (pSockCtxt->bySockType == SOCKTYPE_TCP && (pSockCtxt->byStatus == SOCKSTATUS_LISTEN ||
                                                    pSockCtxt->byStatus == SOCKSTATUS_CONNECTED)));
    if (!bOpen) return TALVORN_BAD_HANDLE;
    *pLocalAddr = pSockCtxt->localAddr;
    return TALVORN_OK;
}

static_assert(sizeof(TalvornCounters) == TALVORN_COUNTERS_SIZE_V1,
              "the first version of the record keeps its size");
