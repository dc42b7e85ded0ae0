#include <atomic>
#include <sched.h>

#include "ntddk.h"

namespace {
template <typename T>
std::atomic_ref<T> ref(T volatile *p) {
    return std::atomic_ref<T>(*const_cast<T *>(p));
}
}  // namespace

LONG InterlockedIncrement(LONG volatile *Addend) { return ref(Addend).fetch_add(1) + 1; }
LONG InterlockedDecrement(LONG volatile *Addend) { return ref(Addend).fetch_sub(1) - 1; }
LONG InterlockedExchange(LONG volatile *Target, LONG Value) { return ref(Target).exchange(Value); }
LONG InterlockedExchangeAdd(LONG volatile *Addend, LONG Value) { return ref(Addend).fetch_add(Value); }
LONG InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comparand) {
    ref(Destination).compare_exchange_strong(Comparand, Exchange);
    return Comparand;
}
LONG InterlockedOr(LONG volatile *Destination, LONG Value) { return ref(Destination).fetch_or(Value); }
LONG InterlockedAnd(LONG volatile *Destination, LONG Value) { return ref(Destination).fetch_and(Value); }
LONG64 InterlockedIncrement64(LONG64 volatile *Addend) { return ref(Addend).fetch_add(1) + 1; }
LONG64 InterlockedExchange64(LONG64 volatile *Target, LONG64 Value) { return ref(Target).exchange(Value); }
LONG64 InterlockedCompareExchange64(LONG64 volatile *Destination, LONG64 Exchange, LONG64 Comparand) {
    ref(Destination).compare_exchange_strong(Comparand, Exchange);
    return Comparand;
}
BOOLEAN InterlockedBitTestAndSet64(LONG64 volatile *Base, LONG64 Offset) {
    LONG64 bit = LONG64(1) << (Offset & 63);
    return (ref(Base).fetch_or(bit) & bit) != 0;
}
BOOLEAN InterlockedBitTestAndReset64(LONG64 volatile *Base, LONG64 Offset) {
    LONG64 bit = LONG64(1) << (Offset & 63);
    return (ref(Base).fetch_and(~bit) & bit) != 0;
}
PVOID InterlockedExchangePointer(PVOID volatile *Target, PVOID Value) { return ref(Target).exchange(Value); }
PVOID InterlockedCompareExchangePointer(PVOID volatile *Destination, PVOID Exchange, PVOID Comparand) {
    ref(Destination).compare_exchange_strong(Comparand, Exchange);
    return Comparand;
}
LONG64 ReadNoFence64(LONG64 const volatile *Source) {
    return std::atomic_ref<LONG64>(*const_cast<LONG64 *>(Source)).load(std::memory_order_acquire);
}
LONG ReadNoFence(LONG const volatile *Source) {
    return std::atomic_ref<LONG>(*const_cast<LONG *>(Source)).load(std::memory_order_acquire);
}

// A spinning thread may wait for one that the host has preempted; give the core away now and then.
void YieldProcessor(void) {
    thread_local unsigned spins = 0;
    if ((++spins & 63) == 0)
        sched_yield();
    else
        __builtin_ia32_pause();
}

void KeMemoryBarrier(void) { std::atomic_thread_fence(std::memory_order_seq_cst); }
