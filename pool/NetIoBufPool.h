// SPDX-License-Identifier: MIT
#pragma once

#include "pool/NetIoBuf.h"
#include "pool/RecordPool.h"

// Owns every NetIoBuf; pooled buffers are chained through pNext.
class NetIoBufPool final : public RecordPool<NetIoBuf, &NetIoBuf::pNext> {
  public:
    using RecordPool::RecordPool;
};
