// SPDX-License-Identifier: MIT
#include "service/NetCounters.h"

NetCounters::NetCounters() : m_nNextSlot(0) {
    for (Slot& slot : m_slots) {
        for (std::atomic<uint64_t>& rCount : slot.qwCount) rCount.store(0);
    }
    for (std::atomic<uint64_t>& rCount : m_shared.qwCount) rCount.store(0);
}

NetCounters::~NetCounters() {}

void NetCounters::AttachThread() {
    if (t_mine.pOwner == this) return;
    // Rows are handed out once and never given back: what a thread counted
    // stays in its row after it ends, so the sums never go down.
    const int nSlot = m_nNextSlot.fetch_add(1, std::memory_order_relaxed);
    if (nSlot >= kThreadSlots) return;  // counts through the shared row
    t_mine.pOwner = this;
    t_mine.pSlot = &m_slots[nSlot];
}

void NetCounters::DetachThread() {
    if (t_mine.pOwner != this) return;
    t_mine.pOwner = nullptr;
    t_mine.pSlot = nullptr;
}

uint64_t NetCounters::Sum(Field eField) const {
    // Rows not handed out yet are 0: all of them are summed.
    uint64_t qwSum = m_shared.qwCount[eField].load(std::memory_order_relaxed);
    for (const Slot& slot : m_slots) qwSum += slot.qwCount[eField].load(std::memory_order_relaxed);
    return qwSum;
}
