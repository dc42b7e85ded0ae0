// The arming counts of a handle's two timers. A timer routine notes the count as it expires,
// before it waits for the net mutex, and acts only when no newer arming came meanwhile; the
// count is therefore read without the mutex and raised (under it) atomically.
#pragma once

#include <atomic>

#include "nucleus_node.h"

inline void nuc_arming_raise(ULONG &arming) {
    std::atomic_ref<ULONG>(arming).fetch_add(1, std::memory_order_relaxed);
}
inline ULONG nuc_arming_read(ULONG &arming) { return std::atomic_ref<ULONG>(arming).load(std::memory_order_relaxed); }
