// SPDX-License-Identifier: MIT
// The record pools: handing out in address order, growth by whole blocks,
// last-in first-out reuse, degenerate block sizes, and the closing of every
// socket still held when a pool is destroyed.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/platform.h"
#include "pool/NetIoBufPool.h"
#include "pool/SockCtxtPool.h"
#include "support/pool_access.h"

namespace {

template <typename Pool>
class PoolTest : public ::testing::Test {};

using PoolTypes = ::testing::Types<SockCtxtPool, NetIoBufPool>;
TYPED_TEST_SUITE(PoolTest, PoolTypes);

TYPED_TEST(PoolTest, HandsOutInAddressOrderAndGrowsByABlock) {
    TypeParam pool(3);
    EXPECT_EQ(pool.FreeCount(), 3);
    auto* a = pool.Alloc();
    EXPECT_EQ(pool.FreeCount(), 2);
    auto* b = pool.Alloc();
    EXPECT_EQ(pool.FreeCount(), 1);
    auto* c = pool.Alloc();
    EXPECT_EQ(pool.FreeCount(), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, a + 2);
    EXPECT_EQ(PoolTestAccess::FreeHead(pool), nullptr);
    EXPECT_EQ(PoolTestAccess::FreeTail(pool), nullptr);

    // Empty: the fourth Alloc adds a block of 3 and hands out its first record.
    auto* d = pool.Alloc();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d < a || d > c);
    EXPECT_EQ(pool.FreeCount(), 2);
    EXPECT_EQ(pool.TotalCount(), 6);
    EXPECT_EQ(pool.Alloc(), d + 1);
    EXPECT_EQ(pool.Alloc(), d + 2);
    EXPECT_EQ(pool.FreeCount(), 0);
}

TYPED_TEST(PoolTest, FreedRecordsAreReusedLastInFirstOut) {
    TypeParam pool(4);
    auto* a = pool.Alloc();
    auto* b = pool.Alloc();
    pool.Free(a);
    pool.Free(b);
    EXPECT_EQ(pool.FreeCount(), 4);
    EXPECT_EQ(pool.Alloc(), b);
    EXPECT_EQ(pool.Alloc(), a);
    pool.Free(nullptr);  // changes nothing
    EXPECT_EQ(pool.FreeCount(), 2);
    EXPECT_EQ(pool.Alloc(), a + 2);  // then the block's untouched records
}

TYPED_TEST(PoolTest, OnlyFreedRecordIsHeadAndTail) {
    TypeParam pool(1);
    auto* a = pool.Alloc();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(PoolTestAccess::FreeHead(pool), nullptr);
    pool.Free(a);
    EXPECT_EQ(PoolTestAccess::FreeHead(pool), a);
    EXPECT_EQ(PoolTestAccess::FreeTail(pool), a);
    EXPECT_EQ(pool.Alloc(), a);
    EXPECT_EQ(PoolTestAccess::FreeHead(pool), nullptr);
    EXPECT_EQ(PoolTestAccess::FreeTail(pool), nullptr);
    EXPECT_EQ(pool.FreeCount(), 0);
}

TYPED_TEST(PoolTest, BlockSizesBelowTwoStillWork) {
    // One record per block: the chaining of a block must not reach past it
    // (the sanitized builds catch a stray write).
    for (int nBlock : {1, 0, -5}) {
        SCOPED_TRACE(nBlock);
        TypeParam pool(nBlock);
        EXPECT_EQ(pool.BlockSize(), 1);
        EXPECT_EQ(pool.FreeCount(), 1);
        std::vector<decltype(pool.Alloc())> records;
        for (int i = 0; i < 5; ++i) {
            records.push_back(pool.Alloc());
            ASSERT_NE(records.back(), nullptr);
            EXPECT_EQ(pool.FreeCount(), 0);
        }
        EXPECT_EQ(std::set<decltype(pool.Alloc())>(records.begin(), records.end()).size(), 5u);
        EXPECT_EQ(pool.TotalCount(), 5);
        for (auto* p : records) pool.Free(p);
        EXPECT_EQ(pool.FreeCount(), 5);
        EXPECT_EQ(pool.Alloc(), records.back());
    }
}

// Trim gives back whole blocks of free records and nothing else: the blocks
// that hold a handed-out record stay, with their free records still to be
// had, and handed-out records are untouched. Run with a small block (heap
// memory) and a large one (a region of pages of its own).
TYPED_TEST(PoolTest, TrimGivesBackOnlyWholeFreeBlocks) {
    for (int n : {4, 512}) {
        SCOPED_TRACE(n);
        TypeParam pool(n);
        std::vector<decltype(pool.Alloc())> records;
        for (int i = 0; i < 10 * n; ++i) records.push_back(pool.Alloc());
        ASSERT_EQ(pool.TotalCount(), 10 * n);
        // One record stays out in the first block and one in the eighth.
        auto* pFirst = records[0];
        auto* pEighth = records[static_cast<size_t>(7 * n)];
        for (auto* p : records) {
            if (p != pFirst && p != pEighth) pool.Free(p);
        }
        EXPECT_EQ(pool.Trim(), 8 * n);
        EXPECT_EQ(pool.TotalCount(), 2 * n);
        EXPECT_EQ(pool.FreeCount(), 2 * n - 2);
        pFirst->Reset();  // still the pool's memory (the sanitized builds check)
        pEighth->Reset();
        std::set<decltype(pool.Alloc())> again;
        for (int i = 0; i < 2 * n - 2; ++i) {
            auto* p = pool.Alloc();
            const bool bInKept = (p > pFirst && p < pFirst + n) || (p > pEighth && p < pEighth + n);
            EXPECT_TRUE(bInKept) << "record " << i << " lies outside the kept blocks";
            again.insert(p);
        }
        EXPECT_EQ(again.size(), static_cast<size_t>(2 * n - 2));
        EXPECT_EQ(pool.FreeCount(), 0);
        EXPECT_EQ(pool.Trim(), 0);
        EXPECT_EQ(pool.TotalCount(), 2 * n);
    }
}

// The pool keeps as many free records as are handed out, and one block at
// least: a load that stays keeps its reserve, and an idle pool keeps a block.
TYPED_TEST(PoolTest, TrimKeepsAReserveAsLargeAsTheUse) {
    const int n = 4;
    TypeParam pool(n);
    std::vector<decltype(pool.Alloc())> records;
    for (int i = 0; i < 4 * n; ++i) records.push_back(pool.Alloc());
    for (int i = 2 * n; i < 4 * n; ++i) pool.Free(records[static_cast<size_t>(i)]);
    // Two whole blocks free, two in use: the free ones are the reserve.
    EXPECT_EQ(pool.Trim(), 0);
    EXPECT_EQ(pool.TotalCount(), 4 * n);
    for (int i = n; i < 2 * n; ++i) pool.Free(records[static_cast<size_t>(i)]);
    // Three blocks free, one in use: one block's worth beyond the use stays.
    EXPECT_EQ(pool.Trim(), 2 * n);
    EXPECT_EQ(pool.TotalCount(), 2 * n);
    EXPECT_EQ(pool.FreeCount(), n);
    for (int i = 0; i < n; ++i) pool.Free(records[static_cast<size_t>(i)]);
    EXPECT_EQ(pool.Trim(), n);
    EXPECT_EQ(pool.TotalCount(), n);
    EXPECT_EQ(pool.Trim(), 0) << "an idle pool keeps one block";
    // And grows again as before, by a block in address order.
    std::vector<decltype(pool.Alloc())> grown;
    for (int i = 0; i < n + 2; ++i) grown.push_back(pool.Alloc());
    EXPECT_EQ(grown[static_cast<size_t>(n + 1)], grown[static_cast<size_t>(n)] + 1);
    EXPECT_EQ(pool.TotalCount(), 2 * n);
}

class PoolSockets : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA wsaData = {};
        ASSERT_EQ(WSAStartup(2, &wsaData), 0);
    }
    void TearDown() override { WSACleanup(); }

    static SOCKET NewSocket() {
        SOCKET s = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        EXPECT_NE(s, INVALID_SOCKET);
        return s;
    }
    static bool IsOpen(SOCKET s) {
        int nType = 0;
        int nLen = sizeof(nType);
        return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&nType), &nLen) == 0;
    }
    static void ExpectClosed(SOCKET s) {
        int nType = 0;
        int nLen = sizeof(nType);
        EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&nType), &nLen),
                  SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    }
};

TEST_F(PoolSockets, DestroyingTheContextPoolClosesSocketsOfRecordsHandedOutOrFree) {
    SockCtxtPool* pPool = new SockCtxtPool(2);
    SockCtxt* pHeld = pPool->Alloc();
    SockCtxt* pFreed = pPool->Alloc();
    SockCtxt* pGrown = pPool->Alloc();  // in a second block
    pHeld->hSocket = NewSocket();
    pFreed->hSocket = NewSocket();
    pGrown->hSocket = NewSocket();
    SOCKET sockets[] = {pHeld->hSocket, pFreed->hSocket, pGrown->hSocket};
    pPool->Free(pFreed);
    for (SOCKET s : sockets) ASSERT_TRUE(IsOpen(s));
    delete pPool;
    for (SOCKET s : sockets) ExpectClosed(s);
}

TEST_F(PoolSockets, DestroyingTheBufferPoolClosesHeldAcceptSockets) {
    NetIoBufPool* pPool = new NetIoBufPool(2);
    NetIoBuf* pBuf = pPool->Alloc();
    pBuf->hAcceptSocket = NewSocket();
    SOCKET s = pBuf->hAcceptSocket;
    ASSERT_TRUE(IsOpen(s));
    delete pPool;
    ExpectClosed(s);
}

}  // namespace
