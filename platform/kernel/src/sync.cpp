// Fast mutexes and kernel spin locks.
#include <atomic>

#include "kernel_internal.h"

using namespace sim::kernel;

namespace {
thread_local char t_identity;
PVOID self() { return &t_identity; }

std::atomic_ref<LONG> count_of(PFAST_MUTEX m) { return std::atomic_ref<LONG>(m->Count); }
std::atomic_ref<PVOID> owner_of(PFAST_MUTEX m) { return std::atomic_ref<PVOID>(m->Owner); }
}  // namespace

void ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Count = 0;
    FastMutex->Waiters = 0;
    FastMutex->Owner = nullptr;
    FastMutex->OldIrql = 0;
}

void ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    require_irql_at_most(APC_LEVEL, "ExAcquireFastMutex");
    if (owner_of(FastMutex).load(std::memory_order_relaxed) == self())
        bugcheck(DEADLOCK_DETECTED, "fast mutex acquired twice by one thread", reinterpret_cast<ULONG_PTR>(FastMutex));
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    auto count = count_of(FastMutex);
    while (count.exchange(1, std::memory_order_acquire) != 0) count.wait(1, std::memory_order_relaxed);
    owner_of(FastMutex).store(self(), std::memory_order_relaxed);
    FastMutex->OldIrql = old;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    require_irql_at_most(APC_LEVEL, "ExTryToAcquireFastMutex");
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    if (count_of(FastMutex).exchange(1, std::memory_order_acquire) != 0) {
        KeLowerIrql(old);
        return FALSE;
    }
    owner_of(FastMutex).store(self(), std::memory_order_relaxed);
    FastMutex->OldIrql = old;
    return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    if (owner_of(FastMutex).load(std::memory_order_relaxed) != self())
        bugcheck(DEADLOCK_DETECTED, "fast mutex released by a thread that does not hold it",
                 reinterpret_cast<ULONG_PTR>(FastMutex));
    KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    owner_of(FastMutex).store(nullptr, std::memory_order_relaxed);
    auto count = count_of(FastMutex);
    count.store(0, std::memory_order_release);
    count.notify_one();
    KeLowerIrql(old);
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) bugcheck(IRQL_NOT_LESS_OR_EQUAL, "spin lock below dispatch level");
    std::atomic_ref<ULONG_PTR> word(*SpinLock);
    while (word.exchange(1, std::memory_order_acquire) != 0) {
        while (word.load(std::memory_order_relaxed) != 0) YieldProcessor();
    }
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    std::atomic_ref<ULONG_PTR> word(*SpinLock);
    if (word.exchange(0, std::memory_order_release) == 0)
        bugcheck(SPIN_LOCK_NOT_OWNED, "releasing a spin lock that is not held", reinterpret_cast<ULONG_PTR>(SpinLock));
}

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    require_irql_at_most(DISPATCH_LEVEL, "KeAcquireSpinLock");
    KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    KIRQL old;
    KeAcquireSpinLock(SpinLock, &old);
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    KeReleaseSpinLockFromDpcLevel(SpinLock);
    KeLowerIrql(NewIrql);
}
