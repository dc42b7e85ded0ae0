#include <atomic>
#include <chrono>
#include <thread>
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

namespace {
template <typename T>
T load(T const volatile *p, std::memory_order o) {
    return std::atomic_ref<T>(*const_cast<T *>(p)).load(o);
}
template <typename T>
void store(T volatile *p, T v, std::memory_order o) {
    std::atomic_ref<T>(*const_cast<T *>(p)).store(v, o);
}
}  // namespace

UCHAR ReadUCharAcquire(UCHAR const volatile *Source) { return load(Source, std::memory_order_acquire); }
void WriteUCharRelease(UCHAR volatile *Destination, UCHAR Value) { store(Destination, Value, std::memory_order_release); }
ULONG ReadULongAcquire(ULONG const volatile *Source) { return load(Source, std::memory_order_acquire); }
ULONG ReadULongNoFence(ULONG const volatile *Source) { return load(Source, std::memory_order_relaxed); }
void WriteULongRelease(ULONG volatile *Destination, ULONG Value) { store(Destination, Value, std::memory_order_release); }
void WriteULongNoFence(ULONG volatile *Destination, ULONG Value) { store(Destination, Value, std::memory_order_relaxed); }
LONG ReadAcquire(LONG const volatile *Source) { return load(Source, std::memory_order_acquire); }
void WriteRelease(LONG volatile *Destination, LONG Value) { store(Destination, Value, std::memory_order_release); }
PVOID ReadPointerAcquire(PVOID const volatile *Source) { return load(Source, std::memory_order_acquire); }
void WritePointerRelease(PVOID volatile *Destination, PVOID Value) { store(Destination, Value, std::memory_order_release); }

// A spinning thread may wait for one that the host has preempted; give the core away now and then,
// and after long spinning sleep a moment: a thread that runs ahead of ordinary threads (see
// thread_priority.h) gives its core to none of them by yielding, and the one it waits for may be
// one of them, preempted on this core.
void YieldProcessor(void) {
    thread_local unsigned spins = 0;
    ++spins;
    if ((spins & 1023) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    } else if ((spins & 63) == 0) {
        sched_yield();
    } else {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// A full barrier as a read-modify-write on a shared word, which every sanitizer understands.
void KeMemoryBarrier(void) {
    static std::atomic<int> word{0};
    word.fetch_add(0, std::memory_order_seq_cst);
}
