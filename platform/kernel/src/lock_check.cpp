// The lock checker's bookkeeping: each thread's held locks, the classes and the orders seen
// (lock_check.h). The reports are written by lock_report.cpp.
#include "lock_check.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "k719sim/kernel_control.h"
#include "kernel_internal.h"
#include "lock_report.h"

namespace sim::kernel::lock_check {

const void *here() { return __builtin_return_address(0); }

}  // namespace sim::kernel::lock_check

bool sim::kernel::lock_checker_on() { return sim::kernel::lock_check::kEnabled; }

namespace sim::kernel::lock_check {

#if K719_LOCK_CHECK

namespace {

// ---- Classes ----------------------------------------------------------------------------------
ClassRecord g_classes[kMaxClasses + 1];  // index 0: no class
std::atomic<uint32_t> g_class_count{0};

// The orders seen: g_order[a][b] is the index + 1 of the record of the first time a lock of class
// b was taken while one of class a was held, or 0.
std::atomic<uint16_t> g_order[kMaxClasses + 1][kMaxClasses + 1];
OrderRecord g_orders[kMaxOrders];
uint32_t g_order_count = 0;

// Classes, orders and the spin locks' table change under it; the held-lock checks read without.
constinit std::mutex g_book;
std::mutex &book_lock() { return g_book; }

// ---- Spin locks' classes, by address ------------------------------------------------------------
// Open addressing over a table that keeps its size: a lock initialised again at the same address
// (a record freed and made again) takes its new class. Entries are never removed; a lock whose
// entry cannot be placed goes unchecked.
constexpr size_t kSpinSlots = size_t{1} << 16;
constexpr size_t kSpinProbes = 64;
struct SpinSlot {
    std::atomic<uintptr_t> lock{0};
    std::atomic<ClassId> cls{0};
};
SpinSlot g_spin[kSpinSlots];
std::atomic<bool> g_spin_full_told{false};

size_t spin_home(uintptr_t lock) { return (lock >> 3) * 0x9E3779B97F4A7C15ull >> (64 - 16); }

// ---- Threads ------------------------------------------------------------------------------------
constinit thread_local ThreadLocks t_locks;

bool spin_kind(Kind kind) { return kind != Kind::fast_mutex; }

uint32_t find(const ThreadLocks &t, const void *lock, uint32_t from) {
    for (uint32_t i = t.count; i-- > from;)
        if (t.held[i].lock.load(std::memory_order_relaxed) == lock) return i;
    return kNone;
}

void push(ThreadLocks &t, const void *lock, ClassId cls, Kind kind, const void *site) {
    if (t.count == kMaxHeld) report_too_many_held(t);
    HeldLock &h = t.held[t.count];
    h.lock.store(lock, std::memory_order_relaxed);
    h.site.store(site, std::memory_order_relaxed);
    h.seq = ++t.seq;
    h.cls = cls;
    h.kind = kind;
    h.level = KeGetCurrentIrql();
    if (spin_kind(kind)) ++t.spins;
    ++t.count;
}

void remove(ThreadLocks &t, uint32_t index) {
    if (spin_kind(t.held[index].kind)) --t.spins;
    for (uint32_t i = index; i + 1 < t.count; ++i) {
        HeldLock &to = t.held[i];
        const HeldLock &from = t.held[i + 1];
        to.lock.store(from.lock.load(std::memory_order_relaxed), std::memory_order_relaxed);
        to.site.store(from.site.load(std::memory_order_relaxed), std::memory_order_relaxed);
        to.seq = from.seq;
        to.cls = from.cls;
        to.kind = from.kind;
        to.level = from.level;
    }
    --t.count;
    t.held[t.count].lock.store(nullptr, std::memory_order_relaxed);
}

// With the book lock held: the classes from `from` to `to` along known orders, `from` first, or
// an empty path. Breadth first, so that the report shows the shortest chain.
size_t order_path(ClassId from, ClassId to, ClassId *path) {
    const uint32_t n = g_class_count.load(std::memory_order_relaxed);
    static ClassId came_from[kMaxClasses + 1];
    static ClassId queue[kMaxClasses + 1];
    for (uint32_t c = 0; c <= n; ++c) came_from[c] = 0;
    size_t head = 0, tail = 0;
    queue[tail++] = from;
    came_from[from] = from;
    while (head < tail) {
        const ClassId c = queue[head++];
        if (c == to) break;
        for (uint32_t next = 1; next <= n; ++next) {
            if (came_from[next] || !g_order[c][next].load(std::memory_order_relaxed)) continue;
            came_from[next] = c;
            queue[tail++] = static_cast<ClassId>(next);
        }
    }
    if (!came_from[to]) return 0;
    size_t length = 0;
    for (ClassId c = to;; c = came_from[c]) {
        path[length++] = c;
        if (c == from) break;
    }
    for (size_t i = 0; i < length / 2; ++i) std::swap(path[i], path[length - 1 - i]);
    return length;
}

// A lock of class `to` is taken while `t.held[index]` is held, an order not seen before: stops
// when the opposite order is known, else keeps it with the stack that took the lock.
void learn_order(ThreadLocks &t, uint32_t index, ClassId to, Kind kind, const void *site) {
    const ClassId from = t.held[index].cls;
    std::unique_lock<std::mutex> book(book_lock());
    if (g_order[from][to].load(std::memory_order_relaxed)) return;
    ClassId path[kMaxClasses + 1];
    if (const size_t length = order_path(to, from, path)) {
        const OrderRecord *chain[kMaxClasses];
        for (size_t i = 0; i + 1 < length; ++i) chain[i] = &g_orders[g_order[path[i]][path[i + 1]].load() - 1];
        book.unlock();
        report_inversion(t, index, to, kind, site, chain, length - 1);
    }
    if (g_order_count == kMaxOrders) {
        book.unlock();
        report_too_many(kMaxOrders, "orders of lock classes");
    }
    OrderRecord &r = g_orders[g_order_count++];
    r.from = from;
    r.to = to;
    r.from_site = t.held[index].site.load(std::memory_order_relaxed);
    r.to_site = site;
    record_thread_and_stack(r);
    g_order[from][to].store(static_cast<uint16_t>(g_order_count), std::memory_order_release);
}

void check_held(ThreadLocks &t, const void *lock, ClassId cls, Kind kind, const void *site) {
    if (const uint32_t again = find(t, lock, 0); again != kNone) report_same_class(t, again, lock, kind, site);
    if (!cls) return;
    for (uint32_t i = t.base; i < t.count; ++i) {
        const ClassId held = t.held[i].cls;
        if (!held) continue;
        if (held == cls) report_same_class(t, i, lock, kind, site);
        if (!g_order[held][cls].load(std::memory_order_acquire)) learn_order(t, i, cls, kind, site);
    }
}

}  // namespace

// ---- For the reports ----------------------------------------------------------------------------
const ClassRecord &class_record(ClassId cls) { return g_classes[cls <= kMaxClasses ? cls : 0]; }
ThreadLocks &this_thread() { return t_locks; }

// ---- The checks -----------------------------------------------------------------------------------
ClassId class_of(Kind kind, const void *site) {
    std::unique_lock<std::mutex> book(book_lock());
    const uint32_t n = g_class_count.load(std::memory_order_relaxed);
    for (uint32_t c = 1; c <= n; ++c)
        if (g_classes[c].site == site && g_classes[c].kind == kind) return static_cast<ClassId>(c);
    if (n == kMaxClasses) {
        book.unlock();
        report_too_many(kMaxClasses, "lock classes");
    }
    g_classes[n + 1] = ClassRecord{site, kind};
    g_class_count.store(n + 1, std::memory_order_release);
    return static_cast<ClassId>(n + 1);
}

void spin_lock_initialised(const void *lock, const void *site) {
    const ClassId cls = class_of(Kind::spin_lock, site);
    const auto key = reinterpret_cast<uintptr_t>(lock);
    std::lock_guard<std::mutex> book(book_lock());
    const size_t home = spin_home(key);
    for (size_t i = 0; i < kSpinProbes; ++i) {
        SpinSlot &s = g_spin[(home + i) % kSpinSlots];
        const uintptr_t there = s.lock.load(std::memory_order_relaxed);
        if (there != key && there != 0) continue;
        s.cls.store(cls, std::memory_order_relaxed);
        s.lock.store(key, std::memory_order_release);
        return;
    }
    if (!g_spin_full_told.exchange(true)) report_note("the spin locks' table is full: spin locks initialised from now on are not checked");
}

ClassId spin_lock_class(const void *lock) {
    const auto key = reinterpret_cast<uintptr_t>(lock);
    const size_t home = spin_home(key);
    for (size_t i = 0; i < kSpinProbes; ++i) {
        const SpinSlot &s = g_spin[(home + i) % kSpinSlots];
        const uintptr_t there = s.lock.load(std::memory_order_acquire);
        if (there == key) return s.cls.load(std::memory_order_relaxed);
        if (there == 0) return 0;
    }
    return 0;
}

void *holder_identity() { return &t_locks; }

void acquire(const void *lock, ClassId cls, Kind kind, const void *site) {
    if (cls > kMaxClasses) cls = 0;  // a mutex never initialised holds what its memory held
    ThreadLocks &t = t_locks;
    check_held(t, lock, cls, kind, site);
    push(t, lock, cls, kind, site);
}

void tried(const void *lock, ClassId cls, Kind kind, const void *site) {
    push(t_locks, lock, cls > kMaxClasses ? 0 : cls, kind, site);
}

void release(const void *lock, Kind kind, const void *site, const void *holder) {
    ThreadLocks &t = t_locks;
    const uint32_t i = find(t, lock, t.base);
    if (i == kNone) report_not_holder(t, lock, kind, site, static_cast<const ThreadLocks *>(holder));
    if (kind == Kind::fast_mutex) {
        // A fast mutex gives back the level it found: one taken after it and still held would be
        // left below the level its acquisition raised to.
        for (uint32_t later = i + 1; later < t.count; ++later)
            if (t.held[later].kind == Kind::fast_mutex) report_out_of_order(t, i, later, site);
        if (KeGetCurrentIrql() != APC_LEVEL) report_mutex_release_level(t, i, site);
    }
    remove(t, i);
}

void lowering(KIRQL level, const void *site) {
    ThreadLocks &t = t_locks;
    if (!t.spins) return;
    for (uint32_t i = 0; i < t.count; ++i)
        if (spin_kind(t.held[i].kind) && level < t.held[i].level) report_level_below_spin_lock(t, i, level, site);
}

void level_violation(const char *routine, KIRQL level, KIRQL allowed) {
    report_level_violation(t_locks, routine, level, allowed);
}

CallbackScope::CallbackScope(const Callback &callback)
    : callback_(callback), first_seq_(t_locks.seq + 1), base_(t_locks.base), level_(KeGetCurrentIrql()) {
    if (callback.own_context) t_locks.base = t_locks.count;
}

CallbackScope::~CallbackScope() {
    ThreadLocks &t = t_locks;
    for (uint32_t i = 0; i < t.count; ++i)
        if (t.held[i].seq >= first_seq_) report_held_at_return(t, i, callback_);
    if (KeGetCurrentIrql() != level_) report_level_at_return(t, callback_, level_);
    t.base = base_;
}

#else

namespace {
thread_local char t_identity;
}
void *holder_identity() { return &t_identity; }
void level_violation(const char *routine, KIRQL level, KIRQL allowed) {
    bugcheck(IRQL_NOT_LESS_OR_EQUAL, routine, level, allowed);
}

#endif

}  // namespace sim::kernel::lock_check
