// SPDX-License-Identifier: MIT
#include "service/Dispatch.h"

#include <cstring>

#include "log/LogFile.h"
#include "log/LogLimit.h"
#include "pool/Assert.h"
#include "pool/AtomicField.h"

CompletionDispatch::CompletionDispatch() { std::memset(m_routes, 0, sizeof(m_routes)); }

CompletionDispatch::~CompletionDispatch() {}

void CompletionDispatch::Route(BYTE bySockType, int nOperator, void* pOwner, CompletionFn pfn) {
    TV_ASSERT(bySockType < kTypes && nOperator >= 0 && nOperator < kOperators);
    m_routes[bySockType][nOperator] = Entry{pOwner, pfn};
}

void CompletionDispatch::Complete(BOOL bOk, DWORD dwError, DWORD dwIoSize, ULONG_PTR ulKey,
                                  OVERLAPPED* pOverlapped) {
    Completion c;
    c.bOk = bOk;
    c.dwError = dwError;
    c.dwIoSize = dwIoSize;
    c.pSockCtxt = reinterpret_cast<SockCtxt*>(ulKey);
    c.pNetIoBuf = reinterpret_cast<NetIoBuf*>(pOverlapped);
    c.nOperator = c.pNetIoBuf->nOperator;
    c.lSerial = c.pNetIoBuf->lCtxtSerial;
    const BYTE byType = c.pSockCtxt->bySockType;
    const SOCKET hSocketNow = LoadRelaxed(c.pSockCtxt->hSocket);
    c.nSocket = static_cast<int>(hSocketNow);
    // A receive or send of a socket the library has closed already fails
    // because of that close, and is not logged: a connection that ends with
    // a long send queue, or an endpoint closed with its receives posted,
    // would otherwise write one line per operation, and the log writes
    // would hold up the workers (and so the accepts and every other
    // connection) while they drain. Whatever ended the connection was
    // logged while its socket was still open.
    c.bQuiet = c.nOperator != ACCEPT_POSTED && hSocketNow == INVALID_SOCKET;
    // A connect has a course of its own, success or failure: the host hears
    // of either through its result callback, never as a failure line here.
    if (!bOk && !c.bQuiet && c.nOperator != CONNECT_POSTED) {
        // What fails on an endpoint a remote peer chooses (an oversized
        // datagram, an ICMP answer): its lines are written at a bounded rate.
        void (*const pfnLog)(const char*, ...) = byType == SOCKTYPE_UDP ? TvLogPeer : TvLog;
        pfnLog("NetIoThreadProcess GQCS Failed(SockCtxt:" TV_PTR
               ", SOCKET:%d, OPERATOR:%d, ERROR:%d)",
               reinterpret_cast<uintptr_t>(c.pSockCtxt), c.nSocket, c.nOperator,
               static_cast<int>(dwError));
    }
    const bool bKnown = byType < kTypes && c.nOperator >= 0 && c.nOperator < kOperators &&
                        m_routes[byType][c.nOperator].pfn != nullptr;
    TV_ASSERT(bKnown);
    if (!bKnown) return;  // no operation of that kind is ever posted
    const Entry& entry = m_routes[byType][c.nOperator];
    entry.pfn(entry.pOwner, c);
}
