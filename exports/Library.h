// SPDX-License-Identifier: MIT
// The library's load and unload (exports/Library.cpp), called by the entry
// point with process attach and detach.
#pragma once

// The log's first line, held until the writer is made.
void TvLibraryAttach();
// Its last line; the writer is destroyed unless a service still runs.
void TvLibraryDetach();
// The process is ending with the service running: no callback reaches the
// host from now on (its code and data may be torn down already).
void TvLibraryProcessEnding();
