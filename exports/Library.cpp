// SPDX-License-Identifier: MIT
// The library's load and unload, as the entry point's process attach and
// detach run them: the log's first and last lines, and the writer's end.
#include "exports/Library.h"

#include "log/LogFile.h"
#include "log/LogLimit.h"
#include "service/NetService.h"
#include "service/ServiceGuard.h"

void TvLibraryAttach() {
    // No writer yet, and so no file: the host may still name the log's
    // folder (IOCP_SetLogDir). The line is written first, with this time,
    // wherever the log goes once its first other line comes.
    LogFile::NameModule("TALVORN");
    LogFile::HoldFirstLine(2, "IOCP Initialize");
}

void TvLibraryProcessEnding() {
    // A host that ends without a stop may be tearing down what its callbacks
    // use (an interpreter finalised, static objects destroyed) while the
    // workers still serve: from here on they raise nothing. Under the
    // lifecycle lock, so that no stop frees the service meanwhile; a start
    // or stop that holds it now is left to finish on its own (the process's
    // end must not wait, and a stop silences the callbacks itself).
    if (!TryLockServiceLifecycle()) return;
    NetService* pService = __atomic_load_n(&g_pNetService, __ATOMIC_SEQ_CST);
    if (pService != nullptr) pService->BeginStop();
    UnlockServiceLifecycle();
}

void TvLibraryDetach() {
    TvLibraryProcessEnding();
    LogLimit::Instance()->Flush();  // the counts of lines left out
    LogFile* pLog = LogFile::GetInstance();
    if (pLog != nullptr) pLog->WriteLog(2, "IOCP UnInitialize");
    // A host that ends without stopping the service leaves its workers
    // running while the process ends (on Linux even while this runs), and any
    // of them may be writing a line this very moment: the writer stays, and
    // goes with the process. Only with no service is nobody left to use it.
    if (__atomic_load_n(&g_pNetService, __ATOMIC_SEQ_CST) == nullptr) LogFile::DestroyInstance();
}
