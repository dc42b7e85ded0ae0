// The arming counts of a handle's two timers. A timer routine notes the count as it expires,
// before it waits for the net mutex, and acts only when no newer arming came meanwhile; the
// count is therefore read without the mutex and raised (under it) atomically.
#pragma once

#include <atomic>

#include "nucleus_node.h"

inline void nuc_arming_raise(ULONG &arming, ULONG64 &armed_at) {
    std::atomic_ref<ULONG>(arming).fetch_add(1, std::memory_order_relaxed);
    armed_at = KeQueryInterruptTime();
}

// The expiry of an earlier arming can reach the mutex just after the next arming, before its
// routine has noted the count. An expiry acts only once at least half of the current arming's
// timeout has passed: a stale expiry arrives right after the arming, a due one near its end
// (a provider on another clock may fire a little early, never by half the timeout).
inline bool nuc_arming_due(ULONG64 armed_at, ULONG timeout_ms) {
    ULONG64 elapsed = KeQueryInterruptTime() - armed_at;  // 100 ns units
    return elapsed * 2 >= static_cast<ULONG64>(timeout_ms) * 10000;
}
inline ULONG nuc_arming_read(ULONG &arming) { return std::atomic_ref<ULONG>(arming).load(std::memory_order_relaxed); }
