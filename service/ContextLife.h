// SPDX-License-Identifier: MIT
// ContextLife: the one owner of a socket context's life.
//
// A context is held while anything may still reach it through its address:
// each operation outstanding, from its post to the end of its completion's
// handling; each short hold while the host is called about it (so that the
// handle it is given stands for that connection until it returns); each
// reference the host took (IOCP_AddConnReg); and an accepted connection's
// connect callback. It goes back to its pool once it is closed (its socket
// closed; an endpoint's close begun) and nothing holds it, through the one
// release, Endgame, which checks that this is so. A context whose open failed
// before it was published goes back through the same Endgame.
//
// Every change of the outstanding count (lIoCount, interlocked) and of the
// host's references (lHostRefs, under csLock) is made here. The release test
// reads both under the context's csLock, so that a release and a new hold
// taken under that lock cannot cross.
#pragma once

#include "platform/platform.h"
#include "pool/NetIoBufPool.h"
#include "pool/SockCtxtList.h"
#include "pool/SockCtxtPool.h"

class ContextLife {
  public:
    ContextLife(SockCtxtPool* pCtxtPool, NetIoBufPool* pBufPool, SockCtxtList* pListenList,
                SockCtxtList* pConnList);
    virtual ~ContextLife();
    ContextLife(const ContextLife&) = delete;
    ContextLife& operator=(const ContextLife&) = delete;

    // ---- the outstanding count
    // Taken before an operation is posted (its completion may be handled on
    // another thread before the post returns), or for a short hold.
    static void Hold(SockCtxt* pSockCtxt);
    // Gives one back; what is left (never below 0).
    static LONG Drop(SockCtxt* pSockCtxt);
    // Gives one back and releases the use lSerial when that was the last
    // hold of a closed context (the end of every completion's handling).
    void DropAndRelease(SockCtxt* pSockCtxt, LONG lSerial);

    // ---- the host's references, with csLock held
    // False when the count is at its limit (nothing taken).
    static bool AddHostRef(SockCtxt* pSockCtxt);
    // False when the host holds none (nothing dropped); *pbLast tells
    // whether that was its last.
    static bool DropHostRef(SockCtxt* pSockCtxt, bool* pbLast);

    // Nothing holds the context: no operation, no host reference, no connect
    // callback running. With csLock held.
    static bool Unheld(const SockCtxt* pSockCtxt);
    // Cancels what is outstanding on the context's socket and closes it, if
    // it has one: every operation still outstanding completes with failure.
    // With csLock held once the context is published. True when this call
    // closed it.
    static bool CloseSocketOf(SockCtxt* pSockCtxt);

    // ---- the use
    // A record for a new use, straight from the pool (not reset); null, with
    // WSAENOBUFS as the thread's last error, when the pool has none.
    SockCtxt* Take();

    // ---- the release
    // Releases the use lSerial if it is closed and nothing holds it; true
    // when this call did. Takes csLock; called without it.
    bool TryRelease(SockCtxt* pSockCtxt, LONG lSerial);
    // A context taken from the pool whose open failed before it was
    // published (in no list, never given to the host): its socket is closed
    // and it goes back.
    void Abandon(SockCtxt* pSockCtxt);

  private:
    // The list a closed, unheld context is released from; null when its
    // state is not one to release from. With csLock held.
    SockCtxtList* ListOf(const SockCtxt* pSockCtxt) const;
    // With csLock held: the use ends (bUsing 0, dwSockParam 0, byStatus
    // SOCKSTATUS_CLOSED, a new use serial, a receive kept for a pause back to
    // its pool).
    void MarkReleased(SockCtxt* pSockCtxt);
    // The one release: out of its list (if in one) and back to the pool,
    // after csLock was left (no list or pool lock is taken under a context's
    // lock).
    void Endgame(SockCtxt* pSockCtxt, SockCtxtList* pList);

    SockCtxtPool* m_pCtxtPool;
    NetIoBufPool* m_pBufPool;
    SockCtxtList* m_pListenList;
    SockCtxtList* m_pConnList;
};
