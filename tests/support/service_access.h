// SPDX-License-Identifier: MIT
// NetServiceTestAccess: what the tests see inside a running service (its
// pools, lists, threads, callbacks and parts), as a friend of the classes
// that keep them private. Tests read through it; the library never uses it.
#pragma once

#include "service/ContextLife.h"
#include "service/NetService.h"

class NetServiceTestAccess {
  public:
    static SockCtxtPool* CtxtPool(NetService* p) { return p->m_pCtxtPool; }
    static ContextLife* Life(NetService* p) { return p->m_pLife; }
    static NetIoBufPool* BufPool(NetService* p) { return p->m_pBufPool; }
    static SockCtxtList* ConnList(NetService* p) { return p->m_pConnList; }
    static SockCtxtList* ListenList(NetService* p) { return p->m_pListenList; }
    static HANDLE Port(NetService* p) { return p->m_hCompletionPort; }
    static DWORD WorkerCount(NetService* p) { return p->m_nWorkerThreads; }
    static const DWORD* WorkerThreadIds(NetService* p) { return p->m_dwWorkerThreadIds; }
    static HANDLE WorkerThread(NetService* p, DWORD i) { return p->m_hWorkerThreads[i]; }
    static HANDLE CheckThread(NetService* p) { return p->m_hCheckThread; }
    static bool Stopping(NetService* p) { return p->m_callbacks.Stopping(); }
    static LONG TimedConnects(NetService* p) {
        return __atomic_load_n(&p->m_pOutgoing->m_lTimedConnects, __ATOMIC_ACQUIRE);
    }

    // The callbacks registered now.
    static TcpConnCallback TcpConnFn(NetService* p) { return p->m_callbacks.m_pfnTcpConn; }
    static TcpDisCntCallback TcpDisCntFn(NetService* p) { return p->m_callbacks.m_pfnTcpDisCnt; }
    static SendCompleteCallBack SendCompleteFn(NetService* p) {
        return p->m_callbacks.m_pfnSendComplete;
    }
    static RecvDataCallBack RecvDataFn(NetService* p) { return p->m_callbacks.m_pfnRecvData; }
    static DWORD RecvDataUser(NetService* p) { return p->m_callbacks.m_dwRecvDataUser; }

    // A list of the test's own in place of the connection list, before the
    // start (which makes one only where there is none).
    static void SetConnList(NetService* p, SockCtxtList* pList) { p->m_pConnList = pList; }
    // One visit of the idle sweep, on one connection.
    static void CheckIdleConn(NetService* p, SockCtxt* pSockCtxt) {
        TcpClosing::CheckIdleConn(p->m_pClosing, pSockCtxt);
    }

    // What the idle-check thread does, at once.
    static void SweepIdleConns(NetService* p) { p->m_pClosing->SweepIdleConns(); }
    static void TopUpAccepts(NetService* p) { p->m_pListener->TopUpAccepts(); }
    static int GiveBackMemory(NetService* p, DWORD dwWaitMs) {
        return p->m_giveBack.GiveBack(dwWaitMs);
    }
    static void SetPeriodicGiveBack(NetService* p, bool bOn) { p->m_giveBack.SetPeriodic(bOn); }

    // A completion handled as a worker handles one it took from the port.
    static void HandleCompletion(NetService* p, BOOL bOk, DWORD dwError, DWORD dwIoSize,
                                 SockCtxt* pSockCtxt, NetIoBuf* pNetIoBuf) {
        p->m_dispatch.Complete(bOk, dwError, dwIoSize, reinterpret_cast<ULONG_PTR>(pSockCtxt),
                               &pNetIoBuf->overlapped);
    }
    // Puts a socket of a context on the service's port, as an open does.
    static bool Associate(NetService* p, SockCtxt* pSockCtxt) {
        return CreateIoCompletionPort(reinterpret_cast<HANDLE>(pSockCtxt->hSocket),
                                      p->m_hCompletionPort, reinterpret_cast<ULONG_PTR>(pSockCtxt),
                                      0) != nullptr;
    }
};
