// SPDX-License-Identifier: MIT
// Kernel objects of the posix layer. A HANDLE (other than a socket, which
// carries its descriptor) points to a TvObject; CloseHandle and
// WaitForSingleObject dispatch on it.
#pragma once

#include "platform/posix/winapi.h"

enum TvObjectType : uint32_t {
    TV_OBJ_EVENT = 0x45564e54,   // 'EVNT'
    TV_OBJ_THREAD = 0x54485244,  // 'THRD'
    TV_OBJ_PORT = 0x504f5254,    // 'PORT'
    TV_OBJ_FILE = 0x46494c45,    // 'FILE'
    TV_OBJ_FIND = 0x46494e44,    // 'FIND'
};

struct TvObject {
    explicit TvObject(TvObjectType t) : type(t) {}
    virtual ~TvObject() { type = 0; }
    TvObject(const TvObject&) = delete;
    TvObject& operator=(const TvObject&) = delete;

    // Waits until the object is signalled (events, threads); objects that
    // cannot be waited on fail with ERROR_INVALID_HANDLE.
    virtual DWORD Wait(DWORD dwMilliseconds);

    // CloseHandle: releases the handle's hold on the object. The default
    // deletes it; objects that other threads may still be using (a running
    // thread, a port with waiters) override this to defer their deletion.
    virtual BOOL Close();

    uint32_t type;
};

// The object behind a handle if it is one of ours of that type, else null
// (with ERROR_INVALID_HANDLE set).
TvObject* TvObjectFromHandle(HANDLE h);
template <typename T>
T* TvObjectAs(HANDLE h, TvObjectType t) {
    TvObject* p = TvObjectFromHandle(h);
    return (p != nullptr && p->type == t) ? static_cast<T*>(p) : nullptr;
}
