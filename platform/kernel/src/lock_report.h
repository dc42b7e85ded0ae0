// What the lock checker keeps (lock_check.cpp) and the reports it stops the machine with
// (lock_report.cpp).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

#include "lock_check.h"

#if K719_LOCK_CHECK

namespace sim::kernel::lock_check {

constexpr uint32_t kMaxHeld = 32;      // locks one thread holds at once
constexpr uint32_t kMaxClasses = 512;  // lines that initialise locks, in one process
constexpr uint32_t kMaxOrders = 4096;  // pairs of classes seen taken one inside the other
constexpr uint32_t kNone = ~0u;
constexpr int kStackDepth = 16;

struct ClassRecord {
    const void *site = nullptr;  // the call that initialised its locks
    Kind kind = Kind::fast_mutex;
};

// One lock a thread holds. The lock and its site are read by the report of another thread that
// releases the lock.
struct HeldLock {
    std::atomic<const void *> lock{nullptr};
    std::atomic<const void *> site{nullptr};  // the call that took it
    uint64_t seq = 0;                         // the thread's count of acquisitions when taken
    ClassId cls = 0;
    Kind kind = Kind::fast_mutex;
    // The level when taken: a spin lock's after its raise, which the level must not go below
    // while the lock is held; a fast mutex's before.
    KIRQL level = PASSIVE_LEVEL;
};

// The held locks of one thread, oldest first. A callback that the platform runs in whatever
// thread (own_context) sees only the entries from `base` on.
struct ThreadLocks {
    HeldLock held[kMaxHeld];
    uint32_t count = 0;
    uint32_t base = 0;
    uint64_t seq = 0;
    uint32_t spins = 0;  // held spin locks and interrupt locks
};

// The first time a lock of class `to` was taken while one of class `from` was held.
struct OrderRecord {
    ClassId from = 0;
    ClassId to = 0;
    const void *from_site = nullptr;
    const void *to_site = nullptr;
    pid_t thread = 0;
    char thread_name[16] = {};
    void *stack[kStackDepth] = {};
    int depth = 0;
};

const ClassRecord &class_record(ClassId cls);
ThreadLocks &this_thread();

// Fills in the thread and the stack that took the lock.
void record_thread_and_stack(OrderRecord &record);

// Each report writes what it found to stderr and stops the machine.
[[noreturn]] void report_inversion(const ThreadLocks &t, uint32_t held, ClassId taken, Kind kind, const void *site,
                                   const OrderRecord *const *chain, size_t links);
[[noreturn]] void report_same_class(const ThreadLocks &t, uint32_t held, const void *lock, Kind kind,
                                    const void *site);
[[noreturn]] void report_not_holder(const ThreadLocks &t, const void *lock, Kind kind, const void *site,
                                    const ThreadLocks *holder);
[[noreturn]] void report_out_of_order(const ThreadLocks &t, uint32_t released, uint32_t later, const void *site);
[[noreturn]] void report_mutex_release_level(const ThreadLocks &t, uint32_t released, const void *site);
[[noreturn]] void report_level_below_spin_lock(const ThreadLocks &t, uint32_t held, KIRQL level, const void *site);
[[noreturn]] void report_level_violation(const ThreadLocks &t, const char *routine, KIRQL level, KIRQL allowed);
[[noreturn]] void report_held_at_return(const ThreadLocks &t, uint32_t held, const Callback &callback);
[[noreturn]] void report_level_at_return(const ThreadLocks &t, const Callback &callback, KIRQL called_at);
[[noreturn]] void report_too_many_held(const ThreadLocks &t);
[[noreturn]] void report_too_many(uint32_t limit, const char *what);
// A remark that does not stop the machine.
void report_note(const char *text);

}  // namespace sim::kernel::lock_check

#endif
