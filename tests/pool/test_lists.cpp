// SPDX-License-Identifier: MIT
// SockCtxtList and AutoLock: unlinking at every position, a walk whose
// visitor removes what it visits, and a scoped lock that leaves exactly once.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "pool/AutoLock.h"
#include "pool/SockCtxt.h"
#include "pool/SockCtxtList.h"

namespace {

// The walk's visitor is a plain function: it finds its list and its record
// of visits here.
SockCtxtList* g_pVisitedList = nullptr;
std::vector<SockCtxt*> g_visited;
SockCtxt* g_pRemoveOnVisit = nullptr;  // null: remove every visited entry

void RecordAndRemove(void*, SockCtxt* pSockCtxt) {
    g_visited.push_back(pSockCtxt);
    if (g_pRemoveOnVisit == nullptr || g_pRemoveOnVisit == pSockCtxt) {
        g_pVisitedList->Remove(pSockCtxt);
        // A removed context may go back to its pool and be reset for another
        // use at once, which clears its links: the walk must not need them.
        pSockCtxt->Reset();
    }
}

void RecordOnly(void*, SockCtxt* pSockCtxt) { g_visited.push_back(pSockCtxt); }

// The entries from head (newest) to tail, checking both directions of links.
std::vector<SockCtxt*> Entries(SockCtxtList& list) {
    std::vector<SockCtxt*> fwd;
    for (SockCtxt* p = list.Head(); p != nullptr; p = p->pNext) fwd.push_back(p);
    std::vector<SockCtxt*> back;
    for (SockCtxt* p = list.Tail(); p != nullptr; p = p->pPrev) back.insert(back.begin(), p);
    EXPECT_EQ(fwd, back);
    if (!fwd.empty()) {
        EXPECT_EQ(fwd.front()->pPrev, nullptr);
        EXPECT_EQ(fwd.back()->pNext, nullptr);
    }
    return fwd;
}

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

class SockCtxtListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_pVisitedList = &m_list;
        g_visited.clear();
        g_pRemoveOnVisit = nullptr;
    }
    void AddThree() {
        for (SockCtxt& c : m_ctx) ASSERT_TRUE(m_list.Add(&c));
    }
    SockCtxt* A() { return &m_ctx[0]; }  // oldest
    SockCtxt* B() { return &m_ctx[1]; }
    SockCtxt* C() { return &m_ctx[2]; }  // newest

    SockCtxt m_ctx[3];
    SockCtxtList m_list;
};

}  // namespace

TEST_F(SockCtxtListTest, NewEntriesGoToTheHead) {
    AddThree();
    EXPECT_EQ(Entries(m_list), (std::vector<SockCtxt*>{C(), B(), A()}));
    m_list.ForEach(RecordOnly, nullptr);
    EXPECT_EQ(g_visited, (std::vector<SockCtxt*>{C(), B(), A()}));
    EXPECT_FALSE(m_list.Add(nullptr));
    EXPECT_FALSE(m_list.Remove(nullptr));
    EXPECT_EQ(m_list.Count(), 3);
}

TEST_F(SockCtxtListTest, RemovalAtEveryPosition) {
    struct Case {
        int nRemove;  // index into m_ctx
        std::vector<int> left;
    } cases[] = {
        {2, {1, 0}},  // the head: the second-newest becomes the head
        {0, {2, 1}},  // the tail: the tail moves to the previous entry
        {1, {2, 0}},  // the middle
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nRemove);
        SockCtxtList list;
        SockCtxt ctx[3];
        for (SockCtxt& x : ctx) list.Add(&x);
        EXPECT_TRUE(list.Remove(&ctx[c.nRemove]));
        std::vector<SockCtxt*> expected;
        for (int i : c.left) expected.push_back(&ctx[i]);
        EXPECT_EQ(Entries(list), expected);
        EXPECT_EQ(list.Head(), expected.front());
        EXPECT_EQ(list.Tail(), expected.back());
    }
}

TEST_F(SockCtxtListTest, RemovingTheOnlyEntryEmptiesTheList) {
    ASSERT_TRUE(m_list.Add(A()));
    EXPECT_EQ(m_list.Head(), A());
    EXPECT_EQ(m_list.Tail(), A());
    EXPECT_TRUE(m_list.Remove(A()));
    EXPECT_EQ(m_list.Head(), nullptr);
    EXPECT_EQ(m_list.Tail(), nullptr);
    // An emptied list takes entries again.
    ASSERT_TRUE(m_list.Add(B()));
    EXPECT_EQ(Entries(m_list), std::vector<SockCtxt*>{B()});
}

TEST_F(SockCtxtListTest, VisitorRemovingEveryEntryVisitsAll) {
    AddThree();
    m_list.ForEach(RecordAndRemove, nullptr);
    EXPECT_EQ(g_visited, (std::vector<SockCtxt*>{C(), B(), A()}));
    EXPECT_EQ(m_list.Head(), nullptr);
    EXPECT_EQ(m_list.Tail(), nullptr);
}

TEST_F(SockCtxtListTest, VisitorRemovingOneEntryContinuesWithTheNextOlder) {
    AddThree();
    g_pRemoveOnVisit = B();
    m_list.ForEach(RecordAndRemove, nullptr);
    EXPECT_EQ(g_visited, (std::vector<SockCtxt*>{C(), B(), A()}));
    EXPECT_EQ(Entries(m_list), (std::vector<SockCtxt*>{C(), A()}));
}

TEST(AutoLockScope, HoldsForTheScopeAndLeavesOnEveryWayOut) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    {
        AutoLock lock(&cs);
        EXPECT_FALSE(OtherThreadCanEnter(&cs));
        AutoLock none(nullptr);  // holds nothing; its end leaves nothing
    }
    EXPECT_TRUE(OtherThreadCanEnter(&cs));

    try {
        AutoLock lock(&cs);
        throw std::runtime_error("way out");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(OtherThreadCanEnter(&cs));
    DeleteCriticalSection(&cs);
}

TEST(AutoLockScope, UnlockThenDestructionLeavesExactlyOnce) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);  // this thread holds it once already
    {
        AutoLock lock(&cs);
        lock.Unlock();
        lock.Unlock();
        // Still held once: a second leave here would have freed it.
        EXPECT_FALSE(OtherThreadCanEnter(&cs));
    }
    EXPECT_FALSE(OtherThreadCanEnter(&cs));
    {
        AutoLock none(nullptr);
        none.Unlock();
    }
    EXPECT_FALSE(OtherThreadCanEnter(&cs));
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(OtherThreadCanEnter(&cs));
    DeleteCriticalSection(&cs);
}
