// SPDX-License-Identifier: MIT
// Recovery from shortages the host cannot see: a listener that ran out of
// buffers keeps count of the accepts it could not post, and the sweep posts
// them again; an endpoint whose receive post met an earlier port
// unreachable turns that reporting off and posts again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udp/UdpGate.h"
#include "support/host_fixture.h"
#include "support/pool_access.h"
#include "udp/udp_test_util.h"

using namespace tvtest;

namespace {

LONG DeficitOf(SockCtxt* pListen) {
    AutoLock lock(&pListen->csLock);
    return pListen->lAcceptDeficit;
}

class ReliabilityRecovery : public HostTest {
  protected:
    void TearDown() override {
        if (Svc() != nullptr) PoolTestAccess::SetGrow(NetServiceTestAccess::BufPool(Svc()), true);
        HostTest::TearDown();
    }
};

// The buffer pool runs dry (it may not grow, and the host holds every free
// buffer) when a listener opens: none of its accepts can be posted. The
// listener records them; once buffers are back, the sweep posts them, and
// the connection that waited in the backlog is served.
TEST_F(ReliabilityRecovery, ListenerShortOfBuffersIsToppedUpBySweep) {
    NetIoBufPool* pBufs = NetServiceTestAccess::BufPool(Svc());
    PoolTestAccess::SetGrow(pBufs, false);
    pBufs->ReclaimCached();  // the workers' caches too: every free buffer is taken below
    std::vector<NetSendBuf> held;
    for (;;) {
        NetSendBuf b = {};
        if (IOCP_GetNetSendBuf(&b) != 0) break;
        held.push_back(b);
    }
    ASSERT_EQ(FreeCountOf(pBufs), 0);
    const int kAccepts = 2;
    // The record the listener will get: the pool's next free one.
    const std::string failed =
        WithCtxt("PostAcceptEx(", NextOut(NetServiceTestAccess::CtxtPool(Svc())),
                 ") m_pNetIoBufPool->Alloc() Failed");
    const int nFailedBefore = CountInLog(failed);
    SockCtxt* pListen = nullptr;
    ASSERT_EQ(IOCP_OpenTcpListen("127.0.0.1", 0, kAccepts, 1, &pListen), 0);
    const uint16_t wPort = PortOf(StateOf(pListen).hSocket);
    EXPECT_EQ(DeficitOf(pListen), kAccepts);
    EXPECT_EQ(StateOf(pListen).lIoCount, 0);
    EXPECT_EQ(CountInLog(failed) - nFailedBefore, kAccepts);

    // A client waits in the backlog; a sweep while still dry posts nothing
    // and keeps the count.
    Sock peer = ConnectLoopback(wPort);
    ASSERT_TRUE(peer.Valid());
    NetServiceTestAccess::TopUpAccepts(Svc());
    EXPECT_EQ(DeficitOf(pListen), kAccepts);
    EXPECT_TRUE(rec.Snapshot().conns.empty());

    for (NetSendBuf& b : held) EXPECT_EQ(IOCP_FreeNetSendBuf(&b), 0);
    PoolTestAccess::SetGrow(pBufs, true);
    NetServiceTestAccess::TopUpAccepts(Svc());
    EXPECT_EQ(DeficitOf(pListen), 0);
    ASSERT_TRUE(rec.WaitConns(1));
    SockCtxt* pConn = rec.Snapshot().conns[0].pSockCtxt;
    ASSERT_TRUE(SendAll(peer.Get(), "back"));
    EXPECT_TRUE(rec.WaitBytesFor(pConn, 4));
    EXPECT_TRUE(WaitUntil([&] { return StateOf(pListen).lIoCount == kAccepts; }));
}

// An endpoint made by hand as the open makes one, but with no receive
// posted, so that a port unreachable finds none pending.
SockCtxt* BareEndpoint(NetService* pSvc) {
    SockCtxt* p = NetServiceTestAccess::Life(pSvc)->Take();
    if (p == nullptr) return nullptr;
    p->Reset();
    p->bySockType = SOCKTYPE_UDP;
    p->hSocket = WSASocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in addr = Loopback(0);
    if (p->hSocket == INVALID_SOCKET ||
        bind(p->hSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        !NetServiceTestAccess::Associate(pSvc, p)) {
        ADD_FAILURE() << "no endpoint socket";
        return nullptr;
    }
    {
        AutoLock lock(&p->csLock);
        p->byStatus = SOCKSTATUS_LISTEN;
        p->bUsing = 1;
        p->dwSockParam = 0xE0;
        OpenUdpGate(p);  // as the open does: posts may enter
    }
    NetServiceTestAccess::ListenList(pSvc)->Add(p);
    return p;
}

TEST_F(ReliabilityRecovery, ReceivePostMeetingAPortUnreachableTurnsReportingOffAndRetries) {
    if (IsWine()) GTEST_SKIP() << "Wine reports no ICMP port unreachable on UDP";
    const sockaddr_in closed = Loopback(udptest::ClosedPort());
    SockCtxt* p = nullptr;
    bool bRetried = false;
    // The error may still be on its way when the post comes (the post then
    // waits, and the error fails it through the port): a fresh endpoint is
    // tried again then, a bounded number of times.
    for (int nTry = 0; nTry < 20 && !bRetried; ++nTry) {
        p = BareEndpoint(Svc());
        ASSERT_NE(p, nullptr);
        const udptest::LogWatch turnedOff(
            "PostUdpRecv WSAIoctl(SOCKET:" + std::to_string(static_cast<int>(StateOf(p).hSocket)) +
            ") SIO_UDP_CONNRESET SUC");
        ASSERT_EQ(sendto(p->hSocket, "lost", 4, 0, reinterpret_cast<const sockaddr*>(&closed),
                         sizeof(closed)),
                  4);
        ASSERT_EQ(Svc()->Endpoints().PostUdpRecv(p, 1), 0);
        bRetried = turnedOff.New() == 1;
        if (!bRetried) {
            EXPECT_EQ(IOCP_CloseUdpListen(p), 0);
        }
    }
    ASSERT_TRUE(bRetried) << "no post ever met the port unreachable";
    // The failed receive was posted again: one outstanding.
    EXPECT_EQ(StateOf(p).lIoCount, 1);
    // Reporting is off: another datagram to the closed port fails nothing,
    // and the receive gets the next datagram that comes.
    ASSERT_EQ(sendto(p->hSocket, "lost", 4, 0, reinterpret_cast<const sockaddr*>(&closed),
                     sizeof(closed)),
              4);
    udptest::Peer peer;
    ASSERT_TRUE(peer.sock.Valid());
    const sockaddr_in to = SockName(p->hSocket);
    ASSERT_EQ(
        sendto(peer.sock.Get(), "here", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
        4);
    ASSERT_TRUE(rec.WaitBytesFor(p, 4));
    EXPECT_EQ(rec.Snapshot().BytesFor(p), "here");
    EXPECT_EQ(IOCP_CloseUdpListen(p), 0);
}

}  // namespace
