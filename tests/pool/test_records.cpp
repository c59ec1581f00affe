// SPDX-License-Identifier: MIT
// The two records: what Reset keeps and what it restores, and the fixed tie
// between a buffer's WSABUF and its data area.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "pool/NetIoBuf.h"
#include "pool/NetIoBufPool.h"
#include "pool/SockCtxt.h"

namespace {

// A critical section lets its owner enter again, so a try on the calling thread would succeed even
// while the lock is held. The try therefore runs on a second thread, which leaves again at once if
// it got in. The join comes before bEntered is read, so the result is settled and the lock is as
// it was.
bool OtherThreadCanEnter(CRITICAL_SECTION* pcs) {
    bool bEntered = false;
    std::thread t([&] {
        if (TryEnterCriticalSection(pcs)) {
            bEntered = true;
            LeaveCriticalSection(pcs);
        }
    });
    t.join();
    return bEntered;
}

// Compares raw bytes, so padding inside a struct counts too; a length of 0 gives true.
bool IsZero(const void* p, size_t n) {
    const unsigned char* pb = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (pb[i] != 0) return false;
    }
    return true;
}

}  // namespace

TEST(Records, SockCtxtResetKeepsIoCountAndHostValue) {
    SockCtxt ctx;
    SockCtxt other;
    EXPECT_EQ(ctx.hSocket, INVALID_SOCKET);
    EXPECT_EQ(ctx.bySockType, SOCKTYPE_TCP);
    EXPECT_EQ(ctx.byStatus, SOCKSTATUS_IDLE);
    EXPECT_EQ(ctx.lIoCount, 0);
    EXPECT_EQ(ctx.dwSockParam, 0u);

    // A context as it is after a use.
    ctx.bySockType = SOCKTYPE_UDP;
    ctx.bUsing = 1;
    ctx.bDisconnNotified = 1;
    ctx.byStatus = SOCKSTATUS_CLOSED;
    // Nonzero fills, and values unlike the fresh ones, make a field that Reset passed over show up
    // in the checks below.
    std::memset(&ctx.localAddr, 0x5A, sizeof(ctx.localAddr));
    std::memset(&ctx.remoteAddr, 0xA5, sizeof(ctx.remoteAddr));
    ctx.lIoCount = 2;
    ctx.dwLastRecvTick = 12345;
    ctx.dwSockParam = 7;
    ctx.pNext = &other;
    ctx.pPrev = &other;

    // Reset does not touch the lock: held before, it is still held after.
    EnterCriticalSection(&ctx.csLock);
    ctx.Reset();
    EXPECT_FALSE(OtherThreadCanEnter(&ctx.csLock));
    LeaveCriticalSection(&ctx.csLock);
    // One leave is enough to let the other thread in, so Reset added no second hold either.
    EXPECT_TRUE(OtherThreadCanEnter(&ctx.csLock));

    EXPECT_EQ(ctx.lIoCount, 2);
    EXPECT_EQ(ctx.dwSockParam, 7u);
    EXPECT_EQ(ctx.hSocket, INVALID_SOCKET);
    EXPECT_EQ(ctx.bySockType, SOCKTYPE_TCP);
    EXPECT_EQ(ctx.bUsing, 0);
    EXPECT_EQ(ctx.bDisconnNotified, 0);
    EXPECT_EQ(ctx.byStatus, SOCKSTATUS_IDLE);
    EXPECT_TRUE(IsZero(&ctx.localAddr, sizeof(ctx.localAddr)));
    EXPECT_TRUE(IsZero(&ctx.remoteAddr, sizeof(ctx.remoteAddr)));
    EXPECT_EQ(ctx.dwLastRecvTick, 0u);
    EXPECT_EQ(ctx.pNext, nullptr);
    EXPECT_EQ(ctx.pPrev, nullptr);
}

TEST(Records, NetIoBufFreshAndResetDifferInLengthAndOwner) {
    NetIoBuf buf;
    EXPECT_EQ(buf.wsaBuf.len, 0u);
    EXPECT_EQ(buf.wsaBuf.buf, reinterpret_cast<char*>(buf.byData));
    EXPECT_EQ(buf.wDataSize, 1472);
    EXPECT_EQ(buf.nOperator, RECV_POSTED);
    EXPECT_EQ(buf.hAcceptSocket, INVALID_SOCKET);
    EXPECT_EQ(buf.nFromLen, static_cast<int>(sizeof(buf.fromAddr)));  // either family
    EXPECT_EQ(buf.pSockCtxt, nullptr);
    // The OVERLAPPED a completion delivers is the buffer's own address.
    EXPECT_EQ(reinterpret_cast<NetIoBuf*>(&buf.overlapped), &buf);

    // A buffer as it is after carrying a UDP send.
    SockCtxt ctx;
    NetIoBuf next;
    std::memset(&buf.overlapped, 0x11, sizeof(buf.overlapped));
    buf.wsaBuf.len = 99;
    std::memset(buf.byData, 0x22, sizeof(buf.byData));
    buf.nOperator = SEND_POSTED;
    buf.bySockType = SOCKTYPE_UDP;
    std::memset(&buf.fromAddr, 0x33, sizeof(buf.fromAddr));
    buf.nFromLen = 3;
    buf.dwBytes = 44;
    buf.dwFlags = 5;
    buf.pSockCtxt = &ctx;
    buf.pNext = &next;

    buf.Reset();
    EXPECT_EQ(buf.wsaBuf.len, 1472u);
    EXPECT_EQ(buf.wsaBuf.buf, reinterpret_cast<char*>(buf.byData));
    EXPECT_EQ(buf.pSockCtxt, &ctx);  // kept
    EXPECT_TRUE(IsZero(&buf.overlapped, sizeof(buf.overlapped)));
    EXPECT_TRUE(IsZero(buf.byData, sizeof(buf.byData)));
    EXPECT_TRUE(IsZero(&buf.fromAddr, sizeof(buf.fromAddr)));
    EXPECT_EQ(buf.wDataSize, 1472);
    EXPECT_EQ(buf.nOperator, RECV_POSTED);
    EXPECT_EQ(buf.bySockType, SOCKTYPE_TCP);
    EXPECT_EQ(buf.hAcceptSocket, INVALID_SOCKET);
    EXPECT_EQ(buf.nFromLen, static_cast<int>(sizeof(buf.fromAddr)));  // either family
    EXPECT_EQ(buf.dwBytes, 0u);
    EXPECT_EQ(buf.dwFlags, 0u);
    EXPECT_EQ(buf.pNext, nullptr);
}

TEST(Records, EveryPooledBufferPointsAtItsOwnDataArea) {
    NetIoBufPool pool(4);
    // Six buffers from blocks of four: the last two come from a second block, so the check also
    // covers records added by growth.
    NetIoBuf* bufs[6];
    for (NetIoBuf*& p : bufs) {
        p = pool.Alloc();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->wsaBuf.buf, reinterpret_cast<char*>(p->byData));
    }
    for (NetIoBuf* p : bufs) {
        p->Reset();
        EXPECT_EQ(p->wsaBuf.buf, reinterpret_cast<char*>(p->byData));
        pool.Free(p);
    }
    // The pool reuses the last freed record first, so this is bufs[5], after both a Reset and a
    // trip through the free list.
    NetIoBuf* pAgain = pool.Alloc();
    EXPECT_EQ(pAgain->wsaBuf.buf, reinterpret_cast<char*>(pAgain->byData));
}
