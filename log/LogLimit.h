// SPDX-License-Identifier: MIT
// Lines a remote peer can cause at will (one per empty or oversized datagram,
// say) written at a bounded rate: the same text at most once a second. The
// ones left out are counted, and the count goes out with the next line of
// that text, as " (N more left out)" behind it; or, as a line of its own
// with " (N left out, counted here)", when the text is pushed out of the
// table by others, or at the last flush. A flood of datagrams
// then costs a line a second, not a line each, and cannot push the older
// diagnostics out of the log's size budget.
#pragma once

#include <cstdint>

#include "log/LogFile.h"

class LogLimit {
  public:
    // The same text at most once in this many milliseconds.
    static const DWORD kWindowMs = 1000;
    // Texts remembered at once; the one seen least recently makes room.
    static const int kSlots = 16;
    // Longer texts are limited by their first this many bytes.
    static const int kTextSize = 256;

    LogLimit();
    ~LogLimit();
    LogLimit(const LogLimit&) = delete;
    LogLimit& operator=(const LogLimit&) = delete;

    // Formats the line and writes it through TvLog unless the same text was
    // written less than kWindowMs ago.
    void Write(const char* pszFormat, va_list args);
    // Writes the counts of every text with lines left out (the process's
    // last lines, or a test that wants them now).
    void Flush();
    // Flush, then forgets every text: the next line of each is written.
    void Reset();

    // The limiter of the process's peer-caused lines.
    static LogLimit* Instance();

  private:
    struct Slot {
        uint32_t dwHash;
        DWORD dwTick;     // when its text was last written
        DWORD dwLeftOut;  // lines of it left out since
        bool bUsed;
        char szText[kTextSize];
    };
    // With m_cs held: writes a slot's text with its count, and clears it.
    static void WriteCount(Slot* pSlot, bool bOccurrence);

    CRITICAL_SECTION m_cs;  // a leaf but for the log writer's, taken inside it
    Slot m_aSlots[kSlots];
};

// TvLog for a line a remote peer causes (see LogLimit).
void TvLogPeer(const char* pszFormat, ...) TV_PRINTF_FORMAT(1, 2);
