// The card's hardware timer as the driver's timer provider. Every set timer of the card is on one
// list ordered by expiry; the FPGA's compare register holds the first expiry, and when the
// counter reaches it the FPGA writes a message into the overview ring, whose thread runs the
// routines of the expired timers outside every lock. A board that stopped answering sends no
// such message: then the watchdog triggers the thread when a timer comes due by the host's clock.
#include "qelacc.h"

namespace {

constexpr ULONG64 kExpiryDue = 1;  // a kept timer that fires at the next counter reading
constexpr ULONG64 kHostTicksPerMs = 10000;  // interrupt time counts 100 ns

// The two lists of a card share one shape: a {first, last} head and a link in each record.
using LinkOf = CARD_TIMER_LINK &(*)(PCARD_TIMER);
CARD_TIMER_LINK &all_link(PCARD_TIMER t) { return t->all; }
CARD_TIMER_LINK &active_link(PCARD_TIMER t) { return t->active; }

bool linked(CARD_TIMER_LIST &list, PCARD_TIMER t, LinkOf link) { return link(t).prev || list.first == t; }

void unlink(CARD_TIMER_LIST &list, PCARD_TIMER t, LinkOf link) {
    CARD_TIMER_LINK &l = link(t);
    if (l.prev)
        link(l.prev).next = l.next;
    else
        list.first = l.next;
    if (l.next)
        link(l.next).prev = l.prev;
    else
        list.last = l.prev;
    l.next = l.prev = nullptr;
}

// Inserts before `before`, or at the end when it is null.
void insert(CARD_TIMER_LIST &list, PCARD_TIMER t, PCARD_TIMER before, LinkOf link) {
    CARD_TIMER_LINK &l = link(t);
    l.next = before;
    l.prev = before ? link(before).prev : list.last;
    if (l.prev)
        link(l.prev).next = t;
    else
        list.first = t;
    if (before)
        link(before).prev = t;
    else
        list.last = t;
}

ULONG64 first_expiry(PCAN_CARD card) {
    return card->timers_active.first ? card->timers_active.first->expiry : CARD_TIMER_NO_EXPIRY;
}

// 32.32 seconds of a delay in milliseconds, less the latency the calibration measured.
ULONG64 delay_of(ULONG ms, ULONG latency) {
    ULONG64 whole = ms / 1000;
    ULONG64 fraction = (ULONG64{ms % 1000} << 32) / 1000;
    if (fraction >= latency) {
        fraction -= latency;
    } else if (whole > 0) {
        --whole;
        fraction = fraction + (1ull << 32) - latency;
    } else {
        whole = fraction = 0;
    }
    return (whole << 32) + fraction;
}

// Runs the routines of the set timers from the first on while `due` says so: each is taken off
// the list and runs outside the lock with its running flag set. Lock held on entry and return.
// Whether one was taken off.
template <typename Due>
bool run_due(PCAN_CARD card, OsifMutexGuard &lock, Due due) {
    bool took = false;
    for (PCARD_TIMER t = card->timers_active.first; t && due(t); t = card->timers_active.first) {
        unlink(card->timers_active, t, active_link);
        took = true;
        if (!t->expiry) continue;
        t->running = 1;
        lock.unlock();
        t->routine(t->argument);
        lock.lock();
        t->running = 0;
    }
    return took;
}

void sleep_1ms() {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace

const OSIF_TIMER_OPS card_timer_ops = {
    .timer_create = card_timer_create,
    .timer_destroy = card_timer_delete,
    .timer_set = card_timer_set,
    .timer_remaining = card_timer_remaining,
};

void card_timer_compare_set(PCAN_CARD card, ULONG64 value) {
    osif_spinlock_acquire(&card->timer_spinlock);
    qelacc_write(card->overview_regs, QELACC_OV_COMPARE_HIGH, static_cast<ULONG>(value >> 32));
    qelacc_write(card->overview_regs, QELACC_OV_COMPARE_LOW, static_cast<ULONG>(value));
    osif_spinlock_release(&card->timer_spinlock);
}

void card_timer_read(PCAN_CARD card, PULONG64 value) {
    osif_spinlock_acquire(&card->timer_spinlock);
    const ULONG high = qelacc_read(card->overview_regs, QELACC_OV_TIMER_HIGH);
    const ULONG low = qelacc_read(card->overview_regs, QELACC_OV_TIMER_LOW);
    osif_spinlock_release(&card->timer_spinlock);
    *value = ULONG64{high} << 32 | low;
}

void card_timer_init(PCAN_CARD card) {
    if (!card->timers_all.first) {
        // No timer exists: nothing can hold the mutex or point into the lists.
        card->timers_all = {};
        card->timers_active = {};
        ExInitializeFastMutex(&card->timer_mutex);
        osif_spinlock_init(&card->timer_spinlock);
        return;
    }
    // The nets keep the timers they made before: the records stay on the card's lists, and the
    // ones that were set come due at once, since the counter they were set against was reset.
    OsifMutexGuard lock(&card->timer_mutex);
    for (PCARD_TIMER t = card->timers_active.first; t; t = t->active.next) t->expiry = kExpiryDue;
}

void card_timer_rearm(PCAN_CARD card) {
    OsifMutexGuard lock(&card->timer_mutex);
    card_timer_compare_set(card, first_expiry(card));
}

ULONG card_timer_host_wait(PCAN_CARD card, ULONG limit) {
    OsifMutexGuard lock(&card->timer_mutex);
    PCARD_TIMER first = card->timers_active.first;
    if (!first) return limit;
    const ULONG64 now = KeQueryInterruptTime();
    if (first->host_due <= now) return 1;
    const ULONG64 wait = (first->host_due - now + kHostTicksPerMs - 1) / kHostTicksPerMs;
    return wait < limit ? static_cast<ULONG>(wait) : limit;
}

NTSTATUS card_timer_create(POSIF_TIMER timer, OSIF_ROUTINE routine, PVOID argument, PCAN_NODE node) {
    if (!node || !node->card) return STATUS_INVALID_PARAMETER;
    auto t = static_cast<PCARD_TIMER>(ExAllocatePoolWithTag(qelcan_pool_type, sizeof(CARD_TIMER), QELCAN_POOL_TAG));
    if (!t) return STATUS_NO_MEMORY;
    RtlZeroMemory(t, sizeof *t);
    timer->card_timer = t;
    t->all_owner = t;
    t->active_owner = t;
    t->card = node->card;
    t->routine = routine;
    t->argument = argument;
    OsifMutexGuard lock(&t->card->timer_mutex);
    insert(t->card->timers_all, t, nullptr, all_link);
    return STATUS_SUCCESS;
}

NTSTATUS card_timer_set(POSIF_TIMER timer, ULONG milliseconds) {
    PCARD_TIMER t = timer->card_timer;
    if (!t) return STATUS_UNSUCCESSFUL;
    PCAN_CARD card = t->card;
    if (ReadUCharAcquire(&card->board_down)) return STATUS_DEVICE_REMOVED;

    OsifMutexGuard lock(&card->timer_mutex);
    const ULONG64 delay = delay_of(milliseconds, card->calib_min);
    ULONG64 now;
    card_timer_read(card, &now);
    bool first_changed = false;
    if (linked(card->timers_active, t, active_link)) {
        first_changed = card->timers_active.first == t;
        unlink(card->timers_active, t, active_link);
    }
    t->expiry = now + delay;
    t->host_due = KeQueryInterruptTime() + ULONG64{milliseconds} * kHostTicksPerMs;
    if (milliseconds) {
        // Behind every timer with the same expiry: those set earlier expire first.
        PCARD_TIMER before = card->timers_active.first;
        while (before && before->expiry <= t->expiry) before = before->active.next;
        insert(card->timers_active, t, before, active_link);
        first_changed = first_changed || card->timers_active.first == t;
    }
    if (first_changed) card_timer_compare_set(card, first_expiry(card));
    return STATUS_SUCCESS;
}

NTSTATUS card_timer_delete(POSIF_TIMER timer) {
    PCARD_TIMER t = timer->card_timer;
    if (!t) return STATUS_UNSUCCESSFUL;
    PCAN_CARD card = t->card;
    OsifMutexGuard lock(&card->timer_mutex);
    while (t->running) {
        // Its routine runs in the overview ring's thread; a routine must not delete its own timer.
        lock.unlock();
        sleep_1ms();
        lock.lock();
    }
    if (linked(card->timers_active, t, active_link)) {
        unlink(card->timers_active, t, active_link);
        if (!ReadUCharAcquire(&card->board_down)) card_timer_compare_set(card, first_expiry(card));
    }
    unlink(card->timers_all, t, all_link);
    lock.unlock();
    ExFreePoolWithTag(t, QELCAN_POOL_TAG);
    timer->card_timer = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS card_timer_remaining(POSIF_TIMER timer, PULONG milliseconds) {
    PCARD_TIMER t = timer->card_timer;
    *milliseconds = 0;
    if (!t) return STATUS_SUCCESS;
    OsifMutexGuard lock(&t->card->timer_mutex);
    ULONG64 now;
    card_timer_read(t->card, &now);
    const ULONG64 r = t->expiry - now;
    *milliseconds = static_cast<ULONG>((r >> 32) * 1000 + (((r & 0xFFFFFFFFu) * 1000) >> 32));
    return STATUS_SUCCESS;
}

void card_overview_ring_dpc(PVOID arg) {
    auto card = static_cast<PCAN_CARD>(arg);
    BM_RING_HOST &ring = card->rings[0];
    if (!ring.counter) return;
    OsifMutexGuard lock(&card->timer_mutex);
    ULONG c = ReadULongAcquire(ring.counter);
    while ((c & BM_COUNTER_INDEX) != ring.read_index) {
        const BM_MSG *msg = &ring.ring[ring.read_index];
        qelacc_ring_advance(&ring);
        lock.unlock();
        if (msg->id == BM_MSG_ID_HW_TIMER) {
            const ULONG64 value = msg->status.timestamp;
            lock.lock();
            if (run_due(card, lock, [value](PCARD_TIMER t) { return t->expiry <= value; }))
                card_timer_compare_set(card, first_expiry(card));
            lock.unlock();
        } else if (msg->id == BM_MSG_ID_HOTPLUG) {
            // The rest of the ring is skipped; the acknowledgement below tells the FPGA.
            lock.lock();
            qelacc_ring_set_read_index(&ring, ReadULongAcquire(ring.counter) & BM_COUNTER_INDEX);
            lock.unlock();
        }
        lock.lock();
        c = ReadULongAcquire(ring.counter);
    }
    if (c != ReadULongAcquire(&ring.acked)) {
        osif_spinlock_acquire(&card->spinlock);
        qelacc_write(card->overview_regs, QELACC_OV_BM_COUNTER, c);
        WriteULongRelease(&ring.acked, c);
        qelacc_write(card->overview_regs, QELACC_OV_BM_MASK, 1);
        osif_spinlock_release(&card->spinlock);
    }
    // A board that stopped answering sends no timer message any more: its watchdog triggers this
    // procedure when a timer comes due by the host's clock.
    if (ReadULongAcquire(&card->watchdog_on) && ReadUCharAcquire(&card->board_down)) {
        const ULONG64 now = KeQueryInterruptTime();
        run_due(card, lock, [now](PCARD_TIMER t) { return t->host_due <= now; });
    }
}
