// SPDX-License-Identifier: MIT
#include "service/HostCallbacks.h"

#include "log/LogFile.h"
#include "pool/AtomicField.h"
#include "service/CallbackScope.h"
#include "service/SockAddr.h"
#include "service/ThreadEnd.h"

namespace {

// Raises one callback: marked as inside a callback (a stop from inside it is
// refused); what it throws is logged and dropped, but the unwind of a thread
// the callback ended goes on up the stack, whose frames give back what they
// hold (see ThreadEnd.h).
template <typename Call>
void Raise(Call call) {
    // Declared outside the try block, so the thread still counts as inside a callback while a
    // handler below writes its log line.
    CallbackScope scope;
    try {
        call();
    } catch (ThreadEndUnwind&) {
        // This handler has to come before the catch-all, which would otherwise take the unwind and
        // end it here instead of letting it reach the callers' frames.
        TvLog("Callback Ended Its Thread(%d)", static_cast<int>(GetCurrentThreadId()));
        throw;
    } catch (...) {
        TvLog("Exception ");
    }
}

}  // namespace

// Every function pointer starts null, which the raising methods take as not registered, so an
// event before its setter runs is dropped without a log line.
HostCallbacks::HostCallbacks()
    : m_pfnTcpConn(nullptr),
      m_dwTcpConnUser(0),
      m_pfnTcpDisCnt(nullptr),
      m_dwTcpDisCntUser(0),
      m_pfnSendComplete(nullptr),
      m_dwSendCompleteUser(0),
      m_pfnRecvData(nullptr),
      m_dwRecvDataUser(0),
      m_pfnTcpConnectResult(nullptr),
      m_dwTcpConnectResultUser(0),
      m_pfnTcpConn6(nullptr),
      m_dwTcpConn6User(0),
      m_pfnRecvData6(nullptr),
      m_dwRecvData6User(0),
      m_lStopping(0) {}

HostCallbacks::~HostCallbacks() {}

// A null pfn unregisters the callback. This holds for every setter here, since each raise tests
// the pointer it loaded before calling it.
void HostCallbacks::SetTcpConn(DWORD dwUser, TcpConnCallback pfn) {
    StoreRelaxed(m_pfnTcpConn, pfn);
    StoreRelaxed(m_dwTcpConnUser, dwUser);
}

void HostCallbacks::SetTcpDisCnt(DWORD dwUser, TcpDisCntCallback pfn) {
    StoreRelaxed(m_pfnTcpDisCnt, pfn);
    StoreRelaxed(m_dwTcpDisCntUser, dwUser);
}

void HostCallbacks::SetSendComplete(DWORD dwUser, SendCompleteCallBack pfn) {
    StoreRelaxed(m_pfnSendComplete, pfn);
    StoreRelaxed(m_dwSendCompleteUser, dwUser);
}

void HostCallbacks::SetRecvData(DWORD dwUser, RecvDataCallBack pfn) {
    StoreRelaxed(m_pfnRecvData, pfn);
    StoreRelaxed(m_dwRecvDataUser, dwUser);
}

// While this form is set, the one from SetTcpConn stays stored but is passed over; setting this
// one to null brings it back with its own user value.
void HostCallbacks::SetTcpConn6(DWORD dwUser, TcpConnCallback6 pfn) {
    StoreRelaxed(m_pfnTcpConn6, pfn);
    StoreRelaxed(m_dwTcpConn6User, dwUser);
}

void HostCallbacks::SetRecvData6(DWORD dwUser, RecvDataCallBack6 pfn) {
    StoreRelaxed(m_pfnRecvData6, pfn);
    StoreRelaxed(m_dwRecvData6User, dwUser);
}

void HostCallbacks::SetTcpConnectResult(DWORD dwUser, TcpConnectResultCallback pfn) {
    StoreRelaxed(m_pfnTcpConnectResult, pfn);
    StoreRelaxed(m_dwTcpConnectResultUser, dwUser);
}

// The answer holds for the moment of the load: a callback that got past this test before BeginStop
// still runs to its end.
bool HostCallbacks::Stopping() const {
    // A load, not a read-modify-write: every callback asks, and a locked
    // instruction would pull this line (and the callbacks beside it) away
    // from every other worker each time.
    return LoadAcquire(m_lStopping) != 0;
}

// The host writes its value for the connection straight through pdwSockParam. With no callback
// registered or a stop begun, nothing is written, so the caller must set the variable beforehand.
void HostCallbacks::RaiseTcpConn(const SockAddrAny* pLocal, const SockAddrAny* pRemote,
                                 SockCtxt* pSockCtxt, DWORD dwListenParam, DWORD* pdwSockParam) {
    TcpConnCallback6 pfn6 = LoadRelaxed(m_pfnTcpConn6);
    if (pfn6 != nullptr) {
        if (Stopping()) return;
        // Both converted addresses live in this frame, so the pointers the host gets are good only
        // until its callback returns.
        TalvornAddr local;
        TalvornAddr remote;
        AddrFromSockName(*pLocal, &local);
        AddrFromSockName(*pRemote, &remote);
        Raise([&] {
            pfn6(&local, &remote, pSockCtxt, dwListenParam, pdwSockParam,
                 LoadRelaxed(m_dwTcpConn6User));
        });
        // Without this return a host that registered both forms would hear of one connection
        // twice.
        return;
    }
    TcpConnCallback pfn = LoadRelaxed(m_pfnTcpConn);
    if (pfn == nullptr || Stopping()) return;
    Raise([&] {
        pfn(&pLocal->v4, &pRemote->v4, pSockCtxt, dwListenParam, pdwSockParam,
            LoadRelaxed(m_dwTcpConnUser));
    });
}

void HostCallbacks::RaiseTcpDisCnt(SockCtxt* pSockCtxt, DWORD dwSockParam) {
    TcpDisCntCallback pfn = LoadRelaxed(m_pfnTcpDisCnt);
    if (pfn == nullptr || Stopping()) return;
    Raise([&] { pfn(pSockCtxt, dwSockParam, LoadRelaxed(m_dwTcpDisCntUser)); });
}

void HostCallbacks::RaiseSendComplete(SockCtxt* pSockCtxt, DWORD dwSockParam) {
    SendCompleteCallBack pfn = LoadRelaxed(m_pfnSendComplete);
    if (pfn == nullptr || Stopping()) return;
    Raise([&] { pfn(pSockCtxt, dwSockParam, LoadRelaxed(m_dwSendCompleteUser)); });
}

// The host gets pData itself, not a copy, so the caller must keep the buffer until this returns.
// For example, after SetRecvData(7, a) and SetRecvData6(9, b), data goes to b with 9; after
// SetRecvData6(0, nullptr) it goes to a with 7.
void HostCallbacks::RaiseRecvData(BYTE bySockType, const BYTE* pData, DWORD dwLen,
                                  const SockAddrAny* pPeer, SockCtxt* pSockCtxt,
                                  DWORD dwSockParam) {
    RecvDataCallBack6 pfn6 = LoadRelaxed(m_pfnRecvData6);
    if (pfn6 != nullptr) {
        // Tested before the conversion, so a stop skips that work too, and it does not fall back
        // to the IPv4 form.
        if (Stopping()) return;
        TalvornAddr peer;
        AddrFromSockName(*pPeer, &peer);
        Raise([&] {
            pfn6(bySockType, pData, dwLen, &peer, pSockCtxt, dwSockParam,
                 LoadRelaxed(m_dwRecvData6User));
        });
        return;
    }
    RecvDataCallBack pfn = LoadRelaxed(m_pfnRecvData);
    if (pfn == nullptr || Stopping()) return;
    Raise([&] {
        pfn(bySockType, pData, dwLen, &pPeer->v4, pSockCtxt, dwSockParam,
            LoadRelaxed(m_dwRecvDataUser));
    });
}

// dwError reaches the host unchanged and is not logged here, so without a registered callback the
// result of the connect is dropped silently.
void HostCallbacks::RaiseTcpConnectResult(SockCtxt* pSockCtxt, DWORD dwSockParam, DWORD dwError) {
    TcpConnectResultCallback pfn = LoadRelaxed(m_pfnTcpConnectResult);
    if (pfn == nullptr || Stopping()) return;
    Raise([&] { pfn(pSockCtxt, dwSockParam, dwError, LoadRelaxed(m_dwTcpConnectResultUser)); });
}
