// SPDX-License-Identifier: MIT
#include "log/LogLimit.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

uint32_t Fnv1a(const char* psz) {
    uint32_t dwHash = 2166136261u;
    for (; *psz != '\0'; ++psz) {
        dwHash ^= static_cast<unsigned char>(*psz);
        dwHash *= 16777619u;
    }
    return dwHash;
}

}  // namespace

LogLimit::LogLimit() {
    InitializeCriticalSection(&m_cs);
    std::memset(m_aSlots, 0, sizeof(m_aSlots));
}

LogLimit::~LogLimit() { DeleteCriticalSection(&m_cs); }

LogLimit* LogLimit::Instance() {
    // Never destroyed: a worker may still write a line while the process
    // exits, after static destructors have run. Built in static storage
    // rather than on the heap, so that the library's unload leaves nothing
    // of it behind.
    alignas(LogLimit) static unsigned char s_abStorage[sizeof(LogLimit)];
    static LogLimit* s_pLimit = new (s_abStorage) LogLimit();
    return s_pLimit;
}

void LogLimit::WriteCount(Slot* pSlot, bool bOccurrence) {
    // The line of an occurrence carries the count of those before it left
    // out; a line that only gives the count says so.
    TvLog(bOccurrence ? "%s (%lu more left out)" : "%s (%lu left out, counted here)", pSlot->szText,
          static_cast<unsigned long>(pSlot->dwLeftOut));
    pSlot->dwLeftOut = 0;
}

void LogLimit::Write(const char* pszFormat, va_list args) {
    char szText[kTextSize];
    std::vsnprintf(szText, sizeof(szText), pszFormat, args);
    szText[sizeof(szText) - 1] = '\0';
    const uint32_t dwHash = Fnv1a(szText);
    const DWORD dwNow = GetTickCount();
    EnterCriticalSection(&m_cs);
    Slot* pSlot = nullptr;
    Slot* pOldest = nullptr;  // a free slot, else the one written longest ago
    for (Slot& slot : m_aSlots) {
        if (slot.bUsed && slot.dwHash == dwHash && std::strcmp(slot.szText, szText) == 0) {
            pSlot = &slot;
            break;
        }
        if (pOldest == nullptr || (pOldest->bUsed && !slot.bUsed)) {
            pOldest = &slot;
        } else if (pOldest->bUsed && dwNow - slot.dwTick > dwNow - pOldest->dwTick) {
            pOldest = &slot;  // unsigned differences: right across the tick count's wrap
        }
    }
    if (pSlot != nullptr) {
        if (dwNow - pSlot->dwTick < kWindowMs) {
            ++pSlot->dwLeftOut;
        } else if (pSlot->dwLeftOut > 0) {
            WriteCount(pSlot, true);
            pSlot->dwTick = dwNow;
        } else {
            TvLog("%s", szText);
            pSlot->dwTick = dwNow;
        }
    } else {
        // A text pushed out takes the count of what was left out with it.
        if (pOldest->bUsed && pOldest->dwLeftOut > 0) WriteCount(pOldest, false);
        pOldest->bUsed = true;
        pOldest->dwHash = dwHash;
        pOldest->dwTick = dwNow;
        pOldest->dwLeftOut = 0;
        std::memcpy(pOldest->szText, szText, sizeof(szText));
        TvLog("%s", szText);
    }
    LeaveCriticalSection(&m_cs);
}

void LogLimit::Flush() {
    EnterCriticalSection(&m_cs);
    for (Slot& slot : m_aSlots) {
        if (slot.bUsed && slot.dwLeftOut > 0) WriteCount(&slot, false);
    }
    LeaveCriticalSection(&m_cs);
}

void LogLimit::Reset() {
    EnterCriticalSection(&m_cs);
    for (Slot& slot : m_aSlots) {
        if (slot.bUsed && slot.dwLeftOut > 0) WriteCount(&slot, false);
        slot.bUsed = false;
    }
    LeaveCriticalSection(&m_cs);
}

void TvLogPeer(const char* pszFormat, ...) {
    LogLimit* pLimit = LogLimit::Instance();
    va_list args;
    va_start(args, pszFormat);
    if (pLimit != nullptr) pLimit->Write(pszFormat, args);
    va_end(args);
}
