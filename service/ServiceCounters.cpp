// SPDX-License-Identifier: MIT
// The service's counters as the host reads them (IOCP_GetNetCounters).
#include "service/NetService.h"

namespace {

TALVORN_DWORD ToDword(int n) { return n > 0 ? static_cast<TALVORN_DWORD>(n) : 0; }

}  // namespace

void NetService::GetNetCounters(TalvornCounters* pCounters) {
    // The closes are read before the opens: every close is counted after
    // its connection's open, so the open connections reckoned from the two
    // do not go below 0 while the counts move.
    pCounters->qwTcpClosedByPeer = m_counters.Sum(NetCounters::kClosedByPeer);
    pCounters->qwTcpClosedByHost = m_counters.Sum(NetCounters::kClosedByHost);
    pCounters->qwTcpClosedIdle = m_counters.Sum(NetCounters::kClosedIdle);
    pCounters->qwTcpAccepted = m_counters.Sum(NetCounters::kAccepted);
    pCounters->qwTcpConnectedOut = m_counters.Sum(NetCounters::kConnectedOut);
    pCounters->qwTcpAdopted = m_counters.Sum(NetCounters::kAdopted);
    const uint64_t qwOpened =
        pCounters->qwTcpAccepted + pCounters->qwTcpConnectedOut + pCounters->qwTcpAdopted;
    const uint64_t qwClosed =
        pCounters->qwTcpClosedByPeer + pCounters->qwTcpClosedByHost + pCounters->qwTcpClosedIdle;
    pCounters->dwTcpConnsOpen =
        qwOpened > qwClosed ? static_cast<TALVORN_DWORD>(qwOpened - qwClosed) : 0;
    pCounters->qwTcpBytesRecv = m_counters.Sum(NetCounters::kTcpBytesRecv);
    pCounters->qwTcpBytesSent = m_counters.Sum(NetCounters::kTcpBytesSent);
    pCounters->qwUdpDatagramsRecv = m_counters.Sum(NetCounters::kUdpDatagramsRecv);
    pCounters->qwUdpDatagramsSent = m_counters.Sum(NetCounters::kUdpDatagramsSent);
    // Summed over the connections at the read rather than counted per send:
    // the sends pay nothing for it, and the total is by construction what
    // IOCP_GetConnSendBytes tells for each connection. The walk holds the
    // list's lock for one pass of loads, at a host's monitoring pace.
    pCounters->qwTcpSendPending = m_pConnList->SumSendBytes();
    int nInUse = 0;
    int nFree = 0;
    int nBlocks = 0;
    m_pSockCtxtPool->Tally(&nInUse, &nFree, &nBlocks);
    pCounters->dwSockCtxtInUse = ToDword(nInUse);
    pCounters->dwSockCtxtFree = ToDword(nFree);
    pCounters->dwSockCtxtBlocks = ToDword(nBlocks);
    m_pNetIoBufPool->Tally(&nInUse, &nFree, &nBlocks);
    pCounters->dwNetIoBufInUse = ToDword(nInUse);
    pCounters->dwNetIoBufFree = ToDword(nFree);
    pCounters->dwNetIoBufBlocks = ToDword(nBlocks);
}

static_assert(sizeof(TalvornCounters) == TALVORN_COUNTERS_SIZE_V1,
              "the first version of the record keeps its size");
