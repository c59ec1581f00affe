// SPDX-License-Identifier: MIT
// Reads and writes of record members that other threads touch without a
// common lock (the Windows API gives these plain fields): done as atomic
// accesses, so every build, the thread-sanitized one included, sees them as
// the intended lock-free exchanges they are. They compile to plain moves.
#pragma once

template <typename T>
inline T LoadRelaxed(const volatile T& rField) {
    return __atomic_load_n(&rField, __ATOMIC_RELAXED);
}

template <typename T>
inline T LoadAcquire(const volatile T& rField) {
    return __atomic_load_n(&rField, __ATOMIC_ACQUIRE);
}

template <typename T, typename V>
inline void StoreRelaxed(volatile T& rField, V value) {
    __atomic_store_n(&rField, static_cast<T>(value), __ATOMIC_RELAXED);
}
