// SPDX-License-Identifier: MIT
// NetCounters: the service's running counts (connections opened and closed,
// bytes and datagrams moved), as IOCP_GetNetCounters hands them to the host.
//
// Every worker thread writes a slot of its own, a cache-line-aligned row of
// counts that no other thread writes, so counting on the hot paths costs a
// plain load and store and shares no cache line between workers. Threads
// without a slot (the host's own, the idle-check thread) add to one shared
// row with atomic adds: their operations are the rare ones (opens, closes,
// idle sweeps). A read sums every row; the fields are read one by one while
// the service runs, each exact once it is quiet.
#pragma once

#include <atomic>
#include <cstdint>

class NetCounters {
  public:
    enum Field {
        kAccepted,      // connections accepted by a listener
        kConnectedOut,  // outgoing connections that became connected
        kAdopted,       // sockets the host connected and handed over
        kClosedByPeer,  // ended by the peer (close, reset) or by a failure on it
        kClosedByHost,  // closed with IOCP_CloseTcpConn
        kClosedIdle,    // closed by the idle check
        kTcpBytesRecv,
        kTcpBytesSent,
        kUdpDatagramsRecv,
        kUdpDatagramsSent,
        kFieldCount
    };
    // Rows for worker threads; a thread beyond them adds to the shared row.
    static const int kThreadSlots = 32;

    NetCounters();
    virtual ~NetCounters();
    NetCounters(const NetCounters&) = delete;
    NetCounters& operator=(const NetCounters&) = delete;

    // The calling thread gets a row of its own until DetachThread (a worker,
    // for its whole run). A thread counts for one service at a time.
    void AttachThread();
    void DetachThread();

    void Add(Field eField, uint64_t qwDelta) {
        Slot* pSlot = t_mine.pOwner == this ? t_mine.pSlot : nullptr;
        if (pSlot != nullptr) {
            // Only this thread writes its row: no read-modify-write needed,
            // and the atomic store keeps the reader's racy load well-defined.
            std::atomic<uint64_t>& rCount = pSlot->qwCount[eField];
            rCount.store(rCount.load(std::memory_order_relaxed) + qwDelta,
                         std::memory_order_relaxed);
        } else {
            m_shared.qwCount[eField].fetch_add(qwDelta, std::memory_order_relaxed);
        }
    }

    // The field summed over every row.
    uint64_t Sum(Field eField) const;

  private:
    struct alignas(64) Slot {
        std::atomic<uint64_t> qwCount[kFieldCount];
    };
    struct Mine {
        const NetCounters* pOwner;
        Slot* pSlot;
    };
    static inline thread_local Mine t_mine = {nullptr, nullptr};

    Slot m_slots[kThreadSlots];
    Slot m_shared;
    std::atomic<int> m_nNextSlot;
};
