// SPDX-License-Identifier: MIT
// Handles of the posix layer: a HANDLE is the address of a TvObject, except
// for sockets, whose handle value is their descriptor (below the socket
// layer's limit of descriptors, and never a valid heap address).
#include "platform/posix/handle.h"

#include "platform/posix/errors.h"
#include "platform/posix/socket_slot.h"

namespace {

// Every value a socket handle can take lies below this.
const uintptr_t kFirstObjectAddress = static_cast<uintptr_t>(kTvMaxSockets);

bool IsKnownType(uint32_t t) {
    switch (t) {
        case TV_OBJ_EVENT:
        case TV_OBJ_THREAD:
        case TV_OBJ_PORT:
        case TV_OBJ_FILE:
        case TV_OBJ_FIND:
            return true;
        default:
            return false;
    }
}

}  // namespace

DWORD TvObject::Wait(DWORD) {
    TvSetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

BOOL TvObject::Close() {
    delete this;
    return TRUE;
}

TvObject* TvObjectFromHandle(HANDLE h) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    // A closed object has its tag cleared by the destructor, so a handle used
    // after CloseHandle is usually caught here too (under ASan it is reported
    // as the use after free that it is).
    if (h == nullptr || h == INVALID_HANDLE_VALUE || v < kFirstObjectAddress ||
        v % alignof(TvObject) != 0 || !IsKnownType(static_cast<TvObject*>(h)->type)) {
        TvSetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<TvObject*>(h);
}

BOOL CloseHandle(HANDLE hObject) {
    // INVALID_HANDLE_VALUE is also the pseudo handle of the current process,
    // whose closing Windows accepts and ignores.
    if (hObject == INVALID_HANDLE_VALUE) return TRUE;
    TvObject* p = TvObjectFromHandle(hObject);
    if (p == nullptr) return FALSE;
    return p->Close();
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    TvObject* p = TvObjectFromHandle(hHandle);
    if (p == nullptr) return WAIT_FAILED;
    return p->Wait(dwMilliseconds);
}
