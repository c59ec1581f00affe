// SPDX-License-Identifier: MIT
#pragma once

#include "pool/RecordPool.h"
#include "pool/SockCtxt.h"

// Owns every SockCtxt; pooled contexts are chained through pPrev.
class SockCtxtPool final : public RecordPool<SockCtxt, &SockCtxt::pPrev> {
  public:
    using RecordPool::RecordPool;
};
