// Events and waits without a global lock. Each object keeps its signal state and its waiters
// under a lock byte of its own; a waiter parks on a futex word of its own, which the object that
// satisfies it sets to its index. Setting an event that nobody waits for takes the object's lock
// for a store. A setter's last touch of the object is the release of its lock, which a waiter
// takes before it returns: an object that lives in the waiter's frame may go as soon as the wait
// returns.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "k719sim/futex_word.h"
#include "k719sim/handed_work.h"
#include "kernel_internal.h"

struct KWAIT_LINK {
    KWAIT_LINK *next;
    KWAIT_LINK *prev;
    DISPATCHER_HEADER *object;
    struct Waiter *waiter;
    ULONG index;
    bool linked;
};

struct Waiter {
    // -1 while waiting; the index of the object that satisfied the wait; or kTimedOut. It belongs
    // to the thread, not to one wait: a setter wakes it after releasing the object's lock, when the
    // wait may have returned already, and a late wake only makes a later wait look again.
    std::atomic<int32_t> &word;
    KWAIT_LINK links[MAXIMUM_WAIT_OBJECTS];
};

namespace sim::kernel {
namespace {

constexpr int32_t kWaiting = -1;
constexpr int32_t kTimedOut = INT32_MAX;

thread_local std::atomic<int32_t> t_wait_word{kWaiting};

// Waiters to wake once the object's lock is released.
struct Wakes {
    static constexpr size_t kMax = 16;
    std::atomic<int32_t> *words[kMax];
    size_t count = 0;
};

std::atomic_ref<LONG> state_of(DISPATCHER_HEADER *h) { return std::atomic_ref<LONG>(h->SignalState); }

// The object's lock byte; held only for a few list operations and a futex wake.
class HeaderLock {
public:
    explicit HeaderLock(DISPATCHER_HEADER *h) : lock_(h->Lock) {
        while (lock_.exchange(1, std::memory_order_acquire) != 0) {
            while (lock_.load(std::memory_order_relaxed) != 0) YieldProcessor();  // the holder may have lost its processor
        }
    }
    ~HeaderLock() { lock_.store(0, std::memory_order_release); }
    HeaderLock(const HeaderLock &) = delete;
    HeaderLock &operator=(const HeaderLock &) = delete;

private:
    std::atomic_ref<UCHAR> lock_;
};

void futex_wake(std::atomic<int32_t> *word) { sim::futex_wake(*word, 1); }

// Sleeps while the word holds kWaiting, at most until the deadline when one is given.
void futex_wait(std::atomic<int32_t> *word, const std::chrono::steady_clock::time_point *deadline) {
    uint64_t timeout_ns = UINT64_MAX;
    if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        timeout_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    }
    sim::futex_wait(*word, kWaiting, timeout_ns);
}

bool is_synchronization(const DISPATCHER_HEADER *h) { return h->Type == SynchronizationEvent; }

// Takes the object's signal for a waiter: a synchronization event is reset by the wait that it
// satisfies, a notification event or a thread stays signalled.
bool try_consume(DISPATCHER_HEADER *h) {
    auto state = state_of(h);
    LONG s = state.load(std::memory_order_acquire);
    if (!is_synchronization(h)) return s > 0;
    while (s > 0) {
        if (state.compare_exchange_weak(s, 0, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
    }
    return false;
}

void link(DISPATCHER_HEADER *h, KWAIT_LINK *l) {
    l->next = nullptr;
    l->prev = h->WaitListTail;
    if (h->WaitListTail)
        h->WaitListTail->next = l;
    else
        h->WaitListHead = l;
    h->WaitListTail = l;
    l->linked = true;
}

void unlink(KWAIT_LINK *l) {
    if (!l->linked) return;
    DISPATCHER_HEADER *h = l->object;
    if (l->prev)
        l->prev->next = l->next;
    else
        h->WaitListHead = l->next;
    if (l->next)
        l->next->prev = l->prev;
    else
        h->WaitListTail = l->prev;
    l->next = l->prev = nullptr;
    l->linked = false;
}

// With the object's lock held: while the object is signalled, its waiters take the signal in
// the order they came (a synchronization event satisfies one, a notification object all). A
// waiter that another object satisfied meanwhile leaves the list. The waiters told are woken
// after the lock is released (more than `wakes` holds are woken at once).
void hand_over(DISPATCHER_HEADER *h, Wakes &wakes) {
    auto state = state_of(h);
    KWAIT_LINK *l = h->WaitListHead;
    while (l && state.load(std::memory_order_acquire) > 0) {
        KWAIT_LINK *next = l->next;
        Waiter *w = l->waiter;
        if (w->word.load(std::memory_order_acquire) == kWaiting) {
            int32_t expected = kWaiting;
            if (w->word.compare_exchange_strong(expected, static_cast<int32_t>(l->index), std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
                try_consume(h);
                unlink(l);
                if (wakes.count < Wakes::kMax)
                    wakes.words[wakes.count++] = &w->word;
                else
                    futex_wake(&w->word);
                l = next;
                continue;
            }
        }
        unlink(l);  // satisfied by another object of its wait
        l = next;
    }
}

LONG signal_object(DISPATCHER_HEADER *h) {
    Wakes wakes;
    LONG previous;
    {
        HeaderLock guard(h);
        previous = state_of(h).exchange(1, std::memory_order_acq_rel);
        if (h->WaitListHead) hand_over(h, wakes);
    }
    for (size_t i = 0; i < wakes.count; ++i) futex_wake(wakes.words[i]);
    return previous;
}

// Deadline of a platform timeout; false when the wait has no limit.
bool deadline_of(PLARGE_INTEGER timeout, std::chrono::steady_clock::time_point &deadline) {
    if (!timeout) return false;
    LONGLONG t = timeout->QuadPart;
    if (t > 0) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        t = now.QuadPart - t;  // absolute time: make it relative (negative)
        if (t > 0) t = 0;
    }
    deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(-t * 100);
    return true;
}

NTSTATUS wait_any(ULONG count, DISPATCHER_HEADER *const *objects, PLARGE_INTEGER timeout) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) bugcheck(0x0000000C, "too many wait objects", count);
    const bool poll = timeout && timeout->QuadPart == 0;
    require_irql_at_most(poll ? DISPATCH_LEVEL : APC_LEVEL, "KeWaitForSingleObject");
    // Before a thread may sleep, the hardware's work it caused runs (it may be what the wait is for).
    if (!poll) sim::run_handed_work();
    for (ULONG i = 0; i < count; ++i) {
        HeaderLock guard(objects[i]);
        if (try_consume(objects[i])) return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
    }
    if (poll) return STATUS_TIMEOUT;

    std::chrono::steady_clock::time_point deadline;
    const bool limited = deadline_of(timeout, deadline);
    Waiter w{t_wait_word, {}};
    w.word.store(kWaiting, std::memory_order_relaxed);
    ULONG linked = 0;
    for (ULONG i = 0; i < count && w.word.load(std::memory_order_acquire) == kWaiting; ++i) {
        DISPATCHER_HEADER *h = objects[i];
        KWAIT_LINK *l = &w.links[i];
        l->object = h;
        l->waiter = &w;
        l->index = i;
        l->linked = false;
        HeaderLock guard(h);
        linked = i + 1;
        if (w.word.load(std::memory_order_acquire) != kWaiting) break;  // an earlier object came
        if (state_of(h).load(std::memory_order_acquire) > 0) {
            // Signalled since the first look: taken unless an earlier object came first.
            int32_t expected = kWaiting;
            if (w.word.compare_exchange_strong(expected, static_cast<int32_t>(i), std::memory_order_acq_rel,
                                               std::memory_order_acquire))
                try_consume(h);
            break;
        }
        link(h, l);
    }
    while (w.word.load(std::memory_order_acquire) == kWaiting) {
        if (limited && std::chrono::steady_clock::now() >= deadline) {
            int32_t expected = kWaiting;
            w.word.compare_exchange_strong(expected, kTimedOut, std::memory_order_acq_rel, std::memory_order_acquire);
            break;
        }
        futex_wait(&w.word, limited ? &deadline : nullptr);
    }
    for (ULONG i = 0; i < linked; ++i) {
        HeaderLock guard(w.links[i].object);
        unlink(&w.links[i]);
    }
    const int32_t result = w.word.load(std::memory_order_acquire);
    return result == kTimedOut ? STATUS_TIMEOUT : STATUS_WAIT_0 + static_cast<NTSTATUS>(result);
}

}  // namespace

void signal_dispatcher_object(DISPATCHER_HEADER *header) { signal_object(header); }

}  // namespace sim::kernel

using namespace sim::kernel;

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Event->Header.Type = static_cast<UCHAR>(Type);
    Event->Header.Lock = 0;
    Event->Header.Reserved = 0;
    Event->Header.SignalState = State ? 1 : 0;
    Event->Header.WaitListHead = nullptr;
    Event->Header.WaitListTail = nullptr;
}

LONG KeSetEvent(PRKEVENT Event, LONG, BOOLEAN) {
    require_irql_at_most(DISPATCH_LEVEL, "KeSetEvent");
    return signal_object(&Event->Header);
}

LONG KeResetEvent(PRKEVENT Event) {
    HeaderLock guard(&Event->Header);
    return state_of(&Event->Header).exchange(0, std::memory_order_acq_rel);
}

void KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event) { return state_of(&Event->Header).load(std::memory_order_acquire); }

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
    DISPATCHER_HEADER *h = static_cast<DISPATCHER_HEADER *>(Object);
    return wait_any(1, &h, Timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray) {
    if (WaitType != WaitAny) bugcheck(0x0000000C, "only waits for any object are supported");
    if (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray) bugcheck(0x0000000C, "wait blocks missing", Count);
    DISPATCHER_HEADER *objects[MAXIMUM_WAIT_OBJECTS];
    if (Count > MAXIMUM_WAIT_OBJECTS) bugcheck(0x0000000C, "too many wait objects", Count);
    for (ULONG i = 0; i < Count; ++i) objects[i] = static_cast<DISPATCHER_HEADER *>(Object[i]);
    return wait_any(Count, objects, Timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    require_irql_at_most(APC_LEVEL, "KeDelayExecutionThread");
    sim::run_handed_work();
    LONGLONG t = Interval ? Interval->QuadPart : 0;
    if (t < 0) std::this_thread::sleep_for(std::chrono::nanoseconds(-t * 100));
    return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG MicroSeconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
    while (std::chrono::steady_clock::now() < end) {
    }
}
