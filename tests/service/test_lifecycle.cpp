// SPDX-License-Identifier: MIT
// The service's life as the exports show it: what each export answers with
// no service and with a service whose start failed, a second start, start
// after stop, stopping twice and with connections open, unregistering a
// callback, and the number of worker threads.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "exports/Library.h"
#include "support/host_fixture.h"

using namespace tvtest;

namespace {

struct ExportRow {
    const char* pszName;
    std::function<int()> call;
    int nNoService;    // status with no service at all
    int nStartFailed;  // status with a service whose start failed
};

// A counters record of this version, as a host prepares it.
TalvornCounters MakeCounters() {
    TalvornCounters c;
    std::memset(&c, 0, sizeof(c));
    c.cbSize = sizeof(c);
    return c;
}

// Every export that looks at the service, called with arguments that would
// be acted on by a running one. pFake is a context no service ever made: an
// export that refuses must not touch it; *ppOut must stay as it was.
std::vector<ExportRow> ServiceExportRows(SockCtxt* pFake, SockCtxt** ppOut) {
    static char s_byData[8] = "payload";
    static WSABUF s_part = {sizeof(s_byData), s_byData};
    static sockaddr_in s_to = Loopback(9);
    static NetSendBuf s_sendBuf = {};
    static int32_t s_nIoCount = 0;
    static TALVORN_DWORD s_dwUnsent = 0;
    static TalvornCounters s_counters = MakeCounters();
    return {
        {"IOCP_SetTcpConnCallback", [] { return IOCP_SetTcpConnCallback(1, nullptr); }, 9, 0},
        {"IOCP_SetTcpDisCntCallback", [] { return IOCP_SetTcpDisCntCallback(1, nullptr); }, 9, 0},
        {"IOCP_SetSendCompleteCallBack", [] { return IOCP_SetSendCompleteCallBack(1, nullptr); }, 9,
         0},
        {"IOCP_SetRecvDataCallBack", [] { return IOCP_SetRecvDataCallBack(1, nullptr); }, 9, 0},
        {"IOCP_OpenTcpListen", [ppOut] { return IOCP_OpenTcpListen("127.0.0.1", 0, 4, 1, ppOut); },
         2, 2},
        {"IOCP_OpenTcpConn", [ppOut] { return IOCP_OpenTcpConn("127.0.0.1", 9, 1, ppOut); }, 2, 2},
        {"IOCP_OpenUdpListen", [ppOut] { return IOCP_OpenUdpListen("127.0.0.1", 0, 1, ppOut); }, 2,
         2},
        {"IOCP_BindTcpConn",
         [ppOut] {
             return IOCP_BindTcpConn(static_cast<TALVORN_SOCKET>(INVALID_SOCKET), 1, ppOut);
         },
         9, 9},
        {"IOCP_CloseTcpListen", [pFake] { return IOCP_CloseTcpListen(pFake); }, 9, 9},
        {"IOCP_CloseTcpConn", [pFake] { return IOCP_CloseTcpConn(pFake); }, 9, 9},
        {"IOCP_CloseUdpListen", [pFake] { return IOCP_CloseUdpListen(pFake); }, 9, 9},
        {"IOCP_GetConnIOCount", [pFake] { return IOCP_GetConnIOCount(pFake, &s_nIoCount); }, 9, 9},
        {"IOCP_GetConnSendBytes", [pFake] { return IOCP_GetConnSendBytes(pFake, &s_dwUnsent); }, 9,
         9},
        {"IOCP_GetNetCounters", [] { return IOCP_GetNetCounters(&s_counters); }, 9, 9},
        {"IOCP_AddConnReg", [pFake] { return IOCP_AddConnReg(pFake); }, 9, 9},
        {"IOCP_DelConnReg", [pFake] { return IOCP_DelConnReg(pFake); }, 9, 9},
        {"IOCP_SendTcpData", [pFake] { return IOCP_SendTcpData(pFake, &s_part, &s_part); }, 9, 9},
        {"IOCP_PauseTcpRecv", [pFake] { return IOCP_PauseTcpRecv(pFake); }, 9, 9},
        {"IOCP_ResumeTcpRecv", [pFake] { return IOCP_ResumeTcpRecv(pFake); }, 9, 9},
        {"IOCP_SendUdpData",
         [pFake] { return IOCP_SendUdpData(pFake, &s_to, s_byData, sizeof(s_byData)); }, 9, 9},
        {"IOCP_SendUdpDataEx", [pFake] { return IOCP_SendUdpDataEx(pFake, &s_to, &s_sendBuf, 4); },
         9, 9},
        {"IOCP_GetNetSendBuf", [] { return IOCP_GetNetSendBuf(&s_sendBuf); }, 9, 9},
        {"IOCP_FreeNetSendBuf", [] { return IOCP_FreeNetSendBuf(&s_sendBuf); }, 0, 0},
        {"IOCP_StartNetService (again)", [] { return IOCP_StartNetService(4, 4); }, -1, 8},
    };
}

// A context made as a listener would be, so that an export that wrongly
// acts on it would change something visible.
void MakeFakeListener(SockCtxt* p) {
    p->bUsing = 1;
    p->byStatus = SOCKSTATUS_LISTEN;
    p->bySockType = SOCKTYPE_TCP;
    p->lIoCount = 0;
}

}  // namespace

TEST(ServiceLifecycle, ExportsWithoutAServiceRefuseAndTouchNothing) {
    ASSERT_EQ(g_pNetService, nullptr);
    IOCP_Initialize();
    SockCtxt fake;
    MakeFakeListener(&fake);
    SockCtxt* const pSentinel = &fake;
    SockCtxt* pOut = pSentinel;
    for (const ExportRow& row : ServiceExportRows(&fake, &pOut)) {
        if (row.nNoService < 0) continue;
        pOut = pSentinel;
        EXPECT_EQ(row.call(), row.nNoService) << row.pszName;
        EXPECT_EQ(pOut, pSentinel) << row.pszName << " wrote its out handle";
        EXPECT_EQ(g_pNetService, nullptr) << row.pszName;
    }
    EXPECT_EQ(fake.bUsing, 1);
    EXPECT_EQ(fake.lIoCount, 0);
    EXPECT_EQ(IOCP_StopNetService(), 0);
    IOCP_UnInitialize();
}

// A service object that exists but never started is the state a start that
// returned 4 or 7 leaves behind; neither failure can be caused from outside,
// so the test sets that state up itself.
TEST(ServiceLifecycle, AfterAFailedStartOpensGive2OthersGive9SettersWork) {
    ASSERT_EQ(g_pNetService, nullptr);
    IOCP_Initialize();
    g_pNetService = new NetService();
    ASSERT_FALSE(g_pNetService->IsStarted());
    SockCtxt fake;
    MakeFakeListener(&fake);
    SockCtxt* const pSentinel = &fake;
    SockCtxt* pOut = pSentinel;
    for (const ExportRow& row : ServiceExportRows(&fake, &pOut)) {
        pOut = pSentinel;
        EXPECT_EQ(row.call(), row.nStartFailed) << row.pszName;
        EXPECT_EQ(pOut, pSentinel) << row.pszName << " wrote its out handle";
    }
    EXPECT_EQ(fake.lIoCount, 0);
    EXPECT_EQ(fake.bUsing, 1);

    // A setter stores into the service that exists.
    Recorder rec;
    EXPECT_EQ(Recorder::Register(), 0);
    EXPECT_NE(NetServiceTestAccess::RecvDataFn(g_pNetService), nullptr);
    EXPECT_EQ(NetServiceTestAccess::RecvDataUser(g_pNetService), kRecvUser);

    // Only a stop clears the way for a new start.
    EXPECT_EQ(IOCP_StartNetService(4, 4), 8);
    EXPECT_EQ(IOCP_StopNetService(), 0);
    EXPECT_EQ(g_pNetService, nullptr);
    EXPECT_EQ(IOCP_StartNetService(4, 4), 0);
    EXPECT_EQ(IOCP_StopNetService(), 0);
    IOCP_UnInitialize();
}

class ServiceLifecycleTest : public HostTest {};

// The unload of a library whose host never stopped the service (a host that
// returns from main): the workers still write lines, peers resetting their
// connections all the while, so the writer they use must stay. The unload
// runs here in the test process, again and again under the busy workers; a
// writer freed under them is what the sanitizer builds see.
TEST_F(ServiceLifecycleTest, UnloadWithTheServiceRunningLeavesTheWriterToItsWorkers) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort, 16), nullptr);
    std::atomic<bool> bStop{false};
    std::atomic<int> nResets{0};
    std::vector<std::thread> peers;
    for (int t = 0; t < 4; ++t) {
        peers.emplace_back([&] {
            while (!bStop.load()) {
                Sock s = ConnectLoopback(wPort);
                if (!s.Valid()) continue;
                SendAll(s.Get(), "x");
                s.Abort();
                ++nResets;
            }
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return nResets.load() > 100; }));
    LogFile* pWriter = LogFile::GetInstance();
    ASSERT_NE(pWriter, nullptr);
    for (int i = 0; i < 20; ++i) {
        TvLibraryDetach();
        EXPECT_EQ(LogFile::GetInstance(), pWriter) << "the unload took the writer away";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bStop = true;
    for (std::thread& t : peers) t.join();
}

TEST_F(ServiceLifecycleTest, SecondStartGives8AndLeavesTheServiceAsItWas) {
    NetService* pSvc = Svc();
    SockCtxtPool* pCtxtPool = NetServiceTestAccess::CtxtPool(pSvc);
    NetIoBufPool* pBufPool = NetServiceTestAccess::BufPool(pSvc);
    const int nCtxtTotal = pCtxtPool->TotalCount();
    RecvDataCallBack pfnRecv = NetServiceTestAccess::RecvDataFn(pSvc);

    EXPECT_EQ(IOCP_StartNetService(3, 3), 8);
    EXPECT_EQ(g_pNetService, pSvc);
    EXPECT_EQ(NetServiceTestAccess::CtxtPool(pSvc), pCtxtPool);
    EXPECT_EQ(NetServiceTestAccess::BufPool(pSvc), pBufPool);
    EXPECT_EQ(pCtxtPool->TotalCount(), nCtxtTotal);
    EXPECT_EQ(pCtxtPool->BlockSize(), 16);
    EXPECT_EQ(NetServiceTestAccess::RecvDataFn(pSvc), pfnRecv);

    // And it still serves: data reaches the callbacks registered before.
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    ASSERT_TRUE(SendAll(acc.peer.Get(), "still here"));
    ASSERT_TRUE(rec.WaitBytesFor(acc.pSockCtxt, 10));
    EXPECT_EQ(rec.Snapshot().BytesFor(acc.pSockCtxt), "still here");
}

TEST_F(ServiceLifecycleTest, StartAfterStopBuildsAFreshServiceWithNoCallbacks) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted acc;
    ASSERT_TRUE(AcceptVia(wPort, &acc));
    CloseEverything();
    StopService();
    ASSERT_EQ(g_pNetService, nullptr);

    ASSERT_EQ(IOCP_StartNetService(5, 7), 0);
    NetService* pSvc = Svc();
    EXPECT_EQ(NetServiceTestAccess::TcpConnFn(pSvc), nullptr);
    EXPECT_EQ(NetServiceTestAccess::TcpDisCntFn(pSvc), nullptr);
    EXPECT_EQ(NetServiceTestAccess::SendCompleteFn(pSvc), nullptr);
    EXPECT_EQ(NetServiceTestAccess::RecvDataFn(pSvc), nullptr);
    ServiceCounts c = Counts();
    EXPECT_EQ(c.nCtxtTotal, 5);
    EXPECT_EQ(c.nCtxtFree, 5);
    EXPECT_EQ(c.nBufTotal, 7);
    EXPECT_EQ(c.nBufFree, 7);
    EXPECT_EQ(c.nConns, 0);
    EXPECT_EQ(c.nListens, 0);

    // The new service works once the host registers again.
    rec.Clear();
    rec.Install();
    ASSERT_EQ(Recorder::Register(), 0);
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted acc2;
    ASSERT_TRUE(AcceptVia(wPort, &acc2));
    EXPECT_EQ(rec.Snapshot().conns.size(), 1u);
}

TEST_F(ServiceLifecycleTest, StopTwiceGives0Both) {
    EXPECT_EQ(IOCP_StopNetService(), 0);
    EXPECT_EQ(g_pNetService, nullptr);
    EXPECT_EQ(IOCP_StopNetService(), 0);
    EXPECT_EQ(g_pNetService, nullptr);
}

// A suite of its own: it stops the service with operations outstanding.
class ServiceStop : public HostTest {};

TEST_F(ServiceStop, WithConnectionsOpenRaisesNoDisconnectAndEndsThem) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);
    Accepted a, b;
    ASSERT_TRUE(AcceptVia(wPort, &a));
    ASSERT_TRUE(AcceptVia(wPort, &b));
    Sock server;
    SockCtxt* pOut = nullptr;
    ASSERT_TRUE(ConnectOut(7, &server, &pOut));
    // Data still in flight toward the library while it stops.
    ASSERT_TRUE(SendAll(a.peer.Get(), Pattern(20000, 1)));

    StopService();
    EXPECT_TRUE(rec.Snapshot().diss.empty());
    EXPECT_NE(WaitPeerEnd(a.peer.Get()), PeerEnd::kStillOpen);
    EXPECT_NE(WaitPeerEnd(b.peer.Get()), PeerEnd::kStillOpen);
    EXPECT_NE(WaitPeerEnd(server.Get()), PeerEnd::kStillOpen);
}

// Each row unregisters one callback and then brings about the event it
// would report; a later event of the same connection proves that the first
// one has been handled.
TEST_F(ServiceLifecycleTest, NullSetterUnregistersThatCallback) {
    uint16_t wPort = 0;
    ASSERT_NE(OpenListener(&wPort), nullptr);

    {
        SCOPED_TRACE("data");
        Accepted acc;
        ASSERT_TRUE(AcceptVia(wPort, &acc));
        ASSERT_EQ(IOCP_SetRecvDataCallBack(kRecvUser, nullptr), 0);
        ASSERT_TRUE(SendAll(acc.peer.Get(), "unheard"));
        acc.peer.Close();  // received after the data: the data was handled first
        ASSERT_TRUE(rec.WaitDisFor(acc.pSockCtxt));
        EXPECT_TRUE(rec.Snapshot().recvs.empty());
        ASSERT_EQ(Recorder::Register(), 0);
    }
    {
        SCOPED_TRACE("send complete");
        rec.Clear();
        Accepted acc;
        ASSERT_TRUE(AcceptVia(wPort, &acc));
        ASSERT_EQ(IOCP_SetSendCompleteCallBack(kSendUser, nullptr), 0);
        const std::string msg = Pattern(3000, 2);
        ASSERT_EQ(SendTcp(acc.pSockCtxt, msg), 0);
        std::string got;
        ASSERT_TRUE(RecvExactly(acc.peer.Get(), msg.size(), &got));
        EXPECT_EQ(got, msg);
        // The three sends have completed once only the receive is counted.
        ASSERT_TRUE(WaitUntil([&] { return StateOf(acc.pSockCtxt).lIoCount == 1; }));
        EXPECT_EQ(rec.Snapshot().SendsFor(acc.pSockCtxt), 0);
        ASSERT_EQ(Recorder::Register(), 0);
    }
    {
        SCOPED_TRACE("disconnect");
        rec.Clear();
        Accepted acc;
        ASSERT_TRUE(AcceptVia(wPort, &acc));
        ASSERT_EQ(IOCP_SetTcpDisCntCallback(kDisUser, nullptr), 0);
        const LONG lSerial = StateOf(acc.pSockCtxt).lUseSerial;
        acc.peer.Close();
        // The library marks the host as told even when no callback is set
        // (the release follows the telling; nothing reuses the record here).
        ASSERT_TRUE(WaitUntil([&] { return ReleasedSince(acc.pSockCtxt, lSerial); }));
        EXPECT_EQ(StateOf(acc.pSockCtxt).bDisconnNotified, 1);
        // By the connection's value: the handle may be the record of the
        // connection before, whose end can still be on its way.
        EXPECT_EQ(rec.Snapshot().DisForParam(acc.dwParam), 0);
        ASSERT_EQ(Recorder::Register(), 0);
    }
    {
        SCOPED_TRACE("connect");
        ASSERT_EQ(IOCP_SetTcpConnCallback(kConnUser, nullptr), 0);
        rec.Clear();
        Sock peer = ConnectLoopback(wPort);
        ASSERT_TRUE(peer.Valid());
        ASSERT_TRUE(SendAll(peer.Get(), "x"));
        ASSERT_TRUE(rec.Wait([](const Events& e) { return !e.recvs.empty(); }));
        Events e = rec.Snapshot();
        EXPECT_TRUE(e.conns.empty());
        // Without a callback nobody set the connection's value.
        EXPECT_EQ(e.recvs[0].dwSockParam, 0u);
    }
}

TEST(ServiceWorkers, TwicePerProcessorPlusTwoAtMost32) {
    struct Row {
        DWORD dwProcessors;
        DWORD dwWorkers;
    } rows[] = {{1, 4}, {2, 6}, {14, 30}, {15, 32}, {16, 32}, {64, 32}};
    for (const Row& r : rows) {
        EXPECT_EQ(NetService::WorkerCountFor(r.dwProcessors), r.dwWorkers)
            << r.dwProcessors << " processors";
    }
}

TEST_F(ServiceLifecycleTest, RunsTheWorkerCountOfThisMachine) {
    SYSTEM_INFO si;
    std::memset(&si, 0, sizeof(si));
    GetSystemInfo(&si);
    NetService* pSvc = Svc();
    ASSERT_EQ(NetServiceTestAccess::WorkerCount(pSvc),
              NetService::WorkerCountFor(si.dwNumberOfProcessors));
    for (DWORD i = 0; i < MAX_WORKER_THREADS; ++i) {
        EXPECT_EQ(NetServiceTestAccess::WorkerThread(pSvc, i) != nullptr,
                  i < NetServiceTestAccess::WorkerCount(pSvc))
            << i;
    }
    EXPECT_NE(NetServiceTestAccess::CheckThread(pSvc), nullptr);
}

#if !defined(_WIN32)
// A host started under "taskset -c N" gets the workers of one processor, not
// those of every processor online.
TEST_F(ServiceLifecycleTest, WorkersFollowTheProcessorsTheHostMayRunOn) {
    StopService();
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    int nFirst = 0;
    while (nFirst < CPU_SETSIZE && !CPU_ISSET(nFirst, &saved)) ++nFirst;
    ASSERT_LT(nFirst, CPU_SETSIZE);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(nFirst, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const int nStart = IOCP_StartNetService(4, 4);
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    ASSERT_EQ(nStart, 0);
    EXPECT_EQ(NetServiceTestAccess::WorkerCount(Svc()), 4u);
}
#endif
