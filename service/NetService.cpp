// SPDX-License-Identifier: MIT
#include "service/NetService.h"

#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "pool/AutoLock.h"

#include <cstring>
#include <new>

NetService* g_pNetService = nullptr;

NetService::NetService()
    : m_lNextWorkerMark(0),
      m_retiredPicture(),
      m_bRetiring(false),
      m_nRetired(0),
      m_lPeriodicGiveBack(1),
      m_bStarted(0),
      m_hCompletionPort(nullptr),
      m_nWorkerThreads(0),
      m_hCheckThread(nullptr),
      m_dwCheckThreadId(0),
      m_hCheckStopEvent(nullptr),
      m_pfnTcpConn(nullptr),
      m_dwTcpConnUser(0),
      m_pfnTcpDisCnt(nullptr),
      m_dwTcpDisCntUser(0),
      m_pfnSendComplete(nullptr),
      m_dwSendCompleteUser(0),
      m_pfnRecvData(nullptr),
      m_dwRecvDataUser(0),
      m_pfnTcpConnectResult(nullptr),
      m_dwTcpConnectResultUser(0),
      m_lTimedConnects(0),
      m_pListenList(nullptr),
      m_pSockCtxtPool(nullptr),
      m_pNetIoBufPool(nullptr),
      m_pConnList(nullptr),
      m_nBacklog(LISTEN_BACKLOG),
      m_lStopOutstanding(0),
      m_lStopping(0) {
    for (int i = 0; i < MAX_WORKER_THREADS; ++i) {
        m_hWorkerThreads[i] = nullptr;
        m_dwWorkerThreadIds[i] = 0;
        m_workerMarks[i].lMark = 1;
    }
    m_hCheckStopEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    InitializeCriticalSection(&m_csIdleBatch);
    InitializeCriticalSection(&m_csGiveBack);
}

NetService::~NetService() {
    StopNetService();
    if (m_hCheckStopEvent != nullptr) {
        CloseHandle(m_hCheckStopEvent);
        m_hCheckStopEvent = nullptr;
    }
    // What a failed start left behind.
    delete m_pListenList;
    m_pListenList = nullptr;
    delete m_pSockCtxtPool;
    m_pSockCtxtPool = nullptr;
    delete m_pNetIoBufPool;
    m_pNetIoBufPool = nullptr;
    delete m_pConnList;
    m_pConnList = nullptr;
    if (m_hCompletionPort != nullptr) {
        CloseHandle(m_hCompletionPort);
        m_hCompletionPort = nullptr;
    }
    DeleteCriticalSection(&m_csIdleBatch);
    DeleteCriticalSection(&m_csGiveBack);
}

DWORD NetService::WorkerCountFor(DWORD dwProcessors) {
    DWORD dwCount = 2 * dwProcessors + 2;
    return dwCount > MAX_WORKER_THREADS ? MAX_WORKER_THREADS : dwCount;
}

int NetService::StartNetService(int nSockCtxtBlock, int nNetIoBufBlock) {
    if (m_bStarted == 1) return 5;
    // A block size past its cap would allocate gigabytes at once (or wrap
    // the size of the array): refused as a start that cannot be had, before
    // anything is allocated. Sizes below 1 are raised to 1 by the pools.
    if (nSockCtxtBlock > MAX_SOCKCTXT_BLOCK || nNetIoBufBlock > MAX_NETIOBUF_BLOCK) {
        return TALVORN_NO_PORT;
    }
    // An allocation that fails here leaves the member null; the start then
    // reports the missing port (4) rather than running without a pool or list.
    if (m_pListenList == nullptr) m_pListenList = new (std::nothrow) SockCtxtList();
    if (m_pSockCtxtPool == nullptr)
        m_pSockCtxtPool = new (std::nothrow) SockCtxtPool(nSockCtxtBlock);
    if (m_pNetIoBufPool == nullptr)
        m_pNetIoBufPool = new (std::nothrow) NetIoBufPool(nNetIoBufBlock);
    if (m_pConnList == nullptr) m_pConnList = new (std::nothrow) SockCtxtList();
    if (m_pListenList == nullptr || m_pSockCtxtPool == nullptr || m_pNetIoBufPool == nullptr ||
        m_pConnList == nullptr) {
        return TALVORN_NO_PORT;
    }
    // Pools whose first block could not be had would fail every open.
    if (m_pSockCtxtPool->Capacity() == 0 || m_pNetIoBufPool->Capacity() == 0) {
        return TALVORN_NO_PORT;
    }
    if (m_hCompletionPort == nullptr) {
        m_hCompletionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    }
    if (m_hCompletionPort == nullptr) return TALVORN_NO_PORT;
    InterlockedExchange(&m_lStopping, 0);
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
    delete m_pListenList;
    m_pListenList = nullptr;
    delete m_pSockCtxtPool;
    m_pSockCtxtPool = nullptr;
    if (bAllCompleted) {
        delete m_pNetIoBufPool;  // and every accept socket still held by a buffer
    } else {
        TvLog("StopNetService Operations Not Completed, Buffers Kept(%d)",
              static_cast<int>(m_lStopOutstanding));
    }
    m_pNetIoBufPool = nullptr;
    delete m_pConnList;
    m_pConnList = nullptr;
    m_idleBatch.clear();  // contexts of the pool destroyed above
    m_bRetiring = false;  // its retired blocks went with the pools
    CloseHandle(m_hCompletionPort);
    m_hCompletionPort = nullptr;
    m_bStarted = 0;
}

namespace {

// Sweep visitor of the stop: no other thread runs any more.
void CloseForStop(NetService* pService, SockCtxt* pSockCtxt) {
    AutoLock lock(&pSockCtxt->csLock);
    NetService::CloseSocketOf(pSockCtxt);
    pService->m_lStopOutstanding += LoadAcquire(pSockCtxt->lIoCount);
}

}  // namespace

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
            // resume or a close, which counts as one): its buffer is free.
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
    m_lNextWorkerMark = 0;  // the workers of a stop before have all ended
    for (DWORD i = 0; i < m_nWorkerThreads; ++i) {
        m_hWorkerThreads[i] =
            CreateThread(nullptr, 0, WorkerEntry, this, 0, &m_dwWorkerThreadIds[i]);
        if (m_hWorkerThreads[i] == nullptr) return 7;
    }
    ResetEvent(m_hCheckStopEvent);
    m_hCheckThread = CreateThread(nullptr, 0, CheckEntry, this, 0, &m_dwCheckThreadId);
    if (m_hCheckThread == nullptr) return 7;
    return 0;
}

void NetService::StopThreads() {
    // From here on nothing reaches the host: not the idle check's sweep that
    // may be running, nor the completions the workers go on handling while
    // the idle-check thread is being ended, nor those still queued behind.
    // A stop raises no callback.
    InterlockedExchange(&m_lStopping, 1);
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

int NetService::AssociateSock(SockCtxt* pSockCtxt) {
    HANDLE h = CreateIoCompletionPort(reinterpret_cast<HANDLE>(pSockCtxt->hSocket),
                                      m_hCompletionPort, reinterpret_cast<ULONG_PTR>(pSockCtxt), 0);
    return h != nullptr ? 0 : 1;
}

// A setter stores the function first and the user value second, without a
// lock: a callback raised meanwhile on another thread may pair the new
// function with the old user value. Both are atomic stores, as the raising
// threads read them without a lock.
int NetService::SetTcpConnCallback(DWORD dwUser, TcpConnCallback pfn) {
    StoreRelaxed(m_pfnTcpConn, pfn);
    StoreRelaxed(m_dwTcpConnUser, dwUser);
    return 0;
}

int NetService::SetTcpDisCntCallback(DWORD dwUser, TcpDisCntCallback pfn) {
    StoreRelaxed(m_pfnTcpDisCnt, pfn);
    StoreRelaxed(m_dwTcpDisCntUser, dwUser);
    return 0;
}

int NetService::SetSendCompleteCallBack(DWORD dwUser, SendCompleteCallBack pfn) {
    StoreRelaxed(m_pfnSendComplete, pfn);
    StoreRelaxed(m_dwSendCompleteUser, dwUser);
    return 0;
}

int NetService::SetRecvDataCallBack(DWORD dwUser, RecvDataCallBack pfn) {
    StoreRelaxed(m_pfnRecvData, pfn);
    StoreRelaxed(m_dwRecvDataUser, dwUser);
    return 0;
}

int NetService::SetTcpConnectResultCallback(DWORD dwUser, TcpConnectResultCallback pfn) {
    StoreRelaxed(m_pfnTcpConnectResult, pfn);
    StoreRelaxed(m_dwTcpConnectResultUser, dwUser);
    return 0;
}
