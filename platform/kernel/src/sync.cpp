// Fast mutexes and kernel spin locks, each taken and released under the lock checker's eye
// (lock_check.h), which sees the driver's call as the site.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kernel_internal.h"
#include "lock_check.h"

using namespace sim::kernel;
using sim::kernel::lock_check::Kind;

namespace {
PVOID self() { return lock_check::holder_identity(); }

// The mutex word is the holder's host thread number, with the host's mark of waiters, so that
// the host lends a waiter's priority to the holder: a thread that runs ahead of ordinary threads
// (a ring's thread) must not wait behind an application thread holding the mutex while other
// ordinary threads keep that one off its core. An uncontended acquire and release stay in user
// space.
constexpr LONG kFree = 0;
std::atomic_ref<LONG> count_of(PFAST_MUTEX m) { return std::atomic_ref<LONG>(m->Count); }
static_assert(sizeof(LONG) == sizeof(int32_t));
LONG host_thread() {
    thread_local const LONG tid = static_cast<LONG>(gettid());
    return tid;
}
void lock_lending_priority(PFAST_MUTEX m) {
    while (syscall(SYS_futex, &m->Count, FUTEX_LOCK_PI_PRIVATE, 0, nullptr, nullptr, 0) != 0) {
        if (errno != EINTR && errno != EAGAIN)
            bugcheck(DEADLOCK_DETECTED, "fast mutex cannot be waited for", reinterpret_cast<ULONG_PTR>(m), errno);
    }
    // Pairs with the releaser's publication below: the host handed the mutex over, which the
    // sanitizers do not see.
    (void)count_of(m).load(std::memory_order_acquire);
}
void unlock_waking_a_waiter(PFAST_MUTEX m) {
    count_of(m).fetch_or(0, std::memory_order_release);
    syscall(SYS_futex, &m->Count, FUTEX_UNLOCK_PI_PRIVATE, 0, nullptr, nullptr, 0);
}
std::atomic_ref<PVOID> owner_of(PFAST_MUTEX m) { return std::atomic_ref<PVOID>(m->Owner); }
lock_check::ClassId class_of(PFAST_MUTEX m) { return static_cast<lock_check::ClassId>(m->Class); }

void acquire_spin_lock(PKSPIN_LOCK SpinLock, const void *site) {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) bugcheck(IRQL_NOT_LESS_OR_EQUAL, "spin lock below dispatch level");
    lock_check::acquire(SpinLock, lock_check::spin_lock_class(SpinLock), Kind::spin_lock, site);
    std::atomic_ref<ULONG_PTR> word(*SpinLock);
    while (word.exchange(1, std::memory_order_acquire) != 0) {
        while (word.load(std::memory_order_relaxed) != 0) YieldProcessor();
    }
}

void release_spin_lock(PKSPIN_LOCK SpinLock, const void *site) {
    lock_check::release(SpinLock, Kind::spin_lock, site);
    std::atomic_ref<ULONG_PTR> word(*SpinLock);
    if (word.exchange(0, std::memory_order_release) == 0)
        bugcheck(SPIN_LOCK_NOT_OWNED, "releasing a spin lock that is not held", reinterpret_cast<ULONG_PTR>(SpinLock));
}
}  // namespace

void ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Count = kFree;
    FastMutex->Class = lock_check::class_of(Kind::fast_mutex, __builtin_return_address(0));
    FastMutex->Owner = nullptr;
    FastMutex->OldIrql = 0;
}

void ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    require_irql_at_most(APC_LEVEL, "ExAcquireFastMutex");
    if (owner_of(FastMutex).load(std::memory_order_relaxed) == self())
        bugcheck(DEADLOCK_DETECTED, "fast mutex acquired twice by one thread", reinterpret_cast<ULONG_PTR>(FastMutex));
    lock_check::acquire(FastMutex, class_of(FastMutex), Kind::fast_mutex, __builtin_return_address(0));
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    LONG seen = kFree;
    if (!count_of(FastMutex).compare_exchange_strong(seen, host_thread(), std::memory_order_acquire,
                                                     std::memory_order_relaxed))
        lock_lending_priority(FastMutex);
    owner_of(FastMutex).store(self(), std::memory_order_relaxed);
    FastMutex->OldIrql = old;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    require_irql_at_most(APC_LEVEL, "ExTryToAcquireFastMutex");
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    LONG seen = kFree;  // a held mutex keeps its mark of waiters
    if (!count_of(FastMutex).compare_exchange_strong(seen, host_thread(), std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
        KeLowerIrql(old);
        return FALSE;
    }
    owner_of(FastMutex).store(self(), std::memory_order_relaxed);
    FastMutex->OldIrql = old;
    lock_check::tried(FastMutex, class_of(FastMutex), Kind::fast_mutex, __builtin_return_address(0));
    return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    lock_check::release(FastMutex, Kind::fast_mutex, __builtin_return_address(0),
                        owner_of(FastMutex).load(std::memory_order_relaxed));
    if (owner_of(FastMutex).load(std::memory_order_relaxed) != self())
        bugcheck(DEADLOCK_DETECTED, "fast mutex released by a thread that does not hold it",
                 reinterpret_cast<ULONG_PTR>(FastMutex));
    KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    owner_of(FastMutex).store(nullptr, std::memory_order_relaxed);
    LONG held = host_thread();  // without the mark: nobody waits
    if (!count_of(FastMutex).compare_exchange_strong(held, kFree, std::memory_order_release, std::memory_order_relaxed))
        unlock_waking_a_waiter(FastMutex);
    KeLowerIrql(old);
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
    lock_check::spin_lock_initialised(SpinLock, __builtin_return_address(0));
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) { acquire_spin_lock(SpinLock, __builtin_return_address(0)); }

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) { release_spin_lock(SpinLock, __builtin_return_address(0)); }

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    require_irql_at_most(DISPATCH_LEVEL, "KeAcquireSpinLock");
    KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
    acquire_spin_lock(SpinLock, __builtin_return_address(0));
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    require_irql_at_most(DISPATCH_LEVEL, "KeAcquireSpinLockRaiseToDpc");
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    acquire_spin_lock(SpinLock, __builtin_return_address(0));
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    release_spin_lock(SpinLock, __builtin_return_address(0));
    KeLowerIrql(NewIrql);
}
