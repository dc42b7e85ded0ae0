// Fast mutexes and kernel spin locks.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "kernel_internal.h"

using namespace sim::kernel;

namespace {
thread_local char t_identity;
PVOID self() { return &t_identity; }

// A release wakes a waiter only when one marked the mutex as waited for: an uncontended
// acquire and release stay in user space.
constexpr LONG kFree = 0, kHeld = 1, kHeldWaited = 2;
std::atomic_ref<LONG> count_of(PFAST_MUTEX m) { return std::atomic_ref<LONG>(m->Count); }
static_assert(sizeof(LONG) == sizeof(int32_t));
void park_while_waited(PFAST_MUTEX m) {
    syscall(SYS_futex, &m->Count, FUTEX_WAIT_PRIVATE, kHeldWaited, nullptr, nullptr, 0);
}
void wake_one_waiter(PFAST_MUTEX m) { syscall(SYS_futex, &m->Count, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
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
    LONG seen = kFree;
    if (!count.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
        // Taken: mark it as waited for, so that its release wakes a waiter, and park until free.
        if (seen != kHeldWaited) seen = count.exchange(kHeldWaited, std::memory_order_acquire);
        while (seen != kFree) {
            park_while_waited(FastMutex);
            seen = count.exchange(kHeldWaited, std::memory_order_acquire);
        }
    }
    owner_of(FastMutex).store(self(), std::memory_order_relaxed);
    FastMutex->OldIrql = old;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    require_irql_at_most(APC_LEVEL, "ExTryToAcquireFastMutex");
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    LONG seen = kFree;  // a held mutex keeps its mark of waiters
    if (!count_of(FastMutex).compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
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
    if (count.exchange(kFree, std::memory_order_release) == kHeldWaited) wake_one_waiter(FastMutex);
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
