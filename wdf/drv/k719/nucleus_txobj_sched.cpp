// The net's schedule of transmit objects: setting an object's schedule, starting and stopping the
// schedule of one handle, and what a running object does when it comes due (its copy, its
// counter, its next due time).
#include <limits>

#include "nucleus.h"
#include "nucleus_txobj.h"
#include "qelacc_ctrl.h"

namespace {

// A late object makes up at most this many periods at one tick; the periods beyond are skipped
// (without copies or counter steps), so a start time far in the past cannot hold the net mutex
// for millions of periods.
constexpr ULONG64 kCatchUpMax = 256;
// The walk of the ordered insertion looks at the queue's change marker after this many entries.
constexpr ULONG kWalkCheck = 257;

ULONG counter_mode(ULONG flags) { return (flags & CAN_SCHED_COUNTER_MODE_MASK) >> CAN_SCHED_COUNTER_MODE_SHIFT; }

// Bytes of the counter: modes 1-3 count up, 4-6 down, with 8, 16 and 32 bits; others none.
ULONG counter_width(ULONG mode) {
    switch (mode) {
    case 1:
    case 4:
        return 1;
    case 2:
    case 5:
        return 2;
    case 3:
    case 6:
        return 4;
    default:
        return 0;
    }
}

ULONG width_mask(ULONG width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

ULONG read_le(const UCHAR *p, ULONG width) {
    ULONG value = 0;
    for (ULONG i = 0; i < width; ++i) value |= ULONG{p[i]} << (8 * i);
    return value;
}

void write_le(UCHAR *p, ULONG width, ULONG value) {
    for (ULONG i = 0; i < width; ++i) p[i] = static_cast<UCHAR>(value >> (8 * i));
}

// The counter bytes of an object with counter mode; null when it has none.
UCHAR *counter_bytes(PNUC_TX_ENTRY object, ULONG &width) {
    width = counter_width(counter_mode(object->flags));
    if (width == 0 || object->range_start + width > sizeof object->msg.data) return nullptr;
    return object->msg.data + object->range_start;
}

void counter_step(PNUC_TX_ENTRY object) {
    ULONG width;
    UCHAR *at = counter_bytes(object, width);
    if (!at) return;
    const ULONG mask = width_mask(width);
    ULONG value = read_le(at, width);
    if (value == (object->counter_end & mask))
        value = object->counter_start;
    else if (counter_mode(object->flags) >= 4)
        value -= 1;
    else
        value += 1;
    write_le(at, width, value & mask);
}

// Scheduled copies stay at the front of the transmit queue in ascending identifier order; a copy
// goes after the copies with the same identifier that are already there.
void txq_insert_copy(PNUC_NODE n, PNUC_TX_ENTRY copy) {
    PNUC_QUEUE queue = &n->txq;
    PNUC_LIST head = &queue->head;
    PNUC_ELEM e;
restart:
    queue->changed = 0;
    e = nuc_list_first(head);
    for (ULONG passed = 0; e; e = nuc_list_next(head, e)) {
        auto t = nuc_record<NUC_TX_ENTRY>(e);
        if (!(t->flags & NUC_TXF_RUNNING) || t->msg.id > copy->msg.id) break;
        if (++passed % kWalkCheck == 0 && queue->changed) goto restart;
    }
    nuc_list_insert_before(e ? &e->link : head, &copy->elem);
}

void queue_copy(PNUC_NODE n, POCB o, PNUC_TX_ENTRY object) {
    PNUC_TX_ENTRY copy = nuc_obj_entry_take(o);
    if (!copy) return;  // skipped for this period; the schedule goes on
    ++object->copies;
    copy->msg = object->msg;
    copy->flags = object->flags;
    copy->owner = object->owner;
    copy->serial = object->serial;
    if (n->tx_offset_ticks != 0) {
        // The timestamped FIFO sends it at its due time, the offset after it was released.
        copy->msg.timestamp += n->tx_offset_ticks;
        nuc_list_append(&n->txq_ts.head, &copy->elem);
    } else {
        txq_insert_copy(n, copy);
    }
    ++o->obj_copies;
}

}  // namespace

void nuc_txobj_counter_store(PNUC_TX_ENTRY object) {
    const ULONG width = counter_width(counter_mode(object->flags));
    if (width == 0) {
        // No counter: every data byte is the application's again.
        object->range_start = object->range_end = 0;
        return;
    }
    // 16- and 32-bit counters sit on an even and a 4-byte position.
    const ULONG position = ((object->flags & CAN_SCHED_COUNTER_POS_MASK) >> CAN_SCHED_COUNTER_POS_SHIFT) & ~(width - 1);
    object->range_start = position;
    object->range_end = position + width;
    write_le(object->msg.data + position, width, object->counter_start & width_mask(width));
}

NTSTATUS nuc_txobj_schedule_set(PCAN_OPEN_HANDLE handle, POCB o, PNUC_NODE n) {
    CanTxSchedule schedule{};
    const NTSTATUS status = o->callbacks->sched_get(handle, &schedule);
    if (!NT_SUCCESS(status)) return status;
    PNUC_TX_ENTRY object = nuc_txobj_lookup(n, schedule.id);
    if (!object) return TELVO_ID_NOT_ENABLED;

    // While a schedule runs only the pause bit of a scheduled object may change.
    if (n->sched_owner) {
        if (!(object->flags & NUC_TXF_SCHED_SET)) return TELVO_CONTR_BUSY;
        object->flags = (object->flags & ~ULONG{CAN_SCHED_PAUSE}) | (schedule.mode & CAN_SCHED_PAUSE);
        return STATUS_SUCCESS;
    }
    if (nuc_is_remote(object->msg.len) && (schedule.mode & CAN_SCHED_COUNTER_MODE_MASK))
        return STATUS_INVALID_PARAMETER;
    if (schedule.interval != 0 && schedule.interval < (n->ts_freq >> 15)) return STATUS_INVALID_PARAMETER;
    // Due times are ordered by the sign of their difference: a longer period would run backwards.
    if (schedule.interval > static_cast<ULONG64>(std::numeric_limits<LONG64>::max())) return STATUS_INVALID_PARAMETER;

    object->flags = (object->flags & ~NUC_TXF_MODE_MASK) | (schedule.mode & NUC_TXF_MODE_MASK) | NUC_TXF_SCHED_SET;
    object->msg.timestamp = schedule.start - n->tx_offset_ticks;
    object->interval = schedule.interval;
    object->counter_start = schedule.counter_start;
    object->counter_end = schedule.counter_end;
    nuc_txobj_counter_store(object);
    return STATUS_SUCCESS;
}

NTSTATUS nuc_txobj_sched_start(PCAN_OPEN_HANDLE handle, POCB o, PCAN_NODE node) {
    PNUC_NODE n = node->nucleus;
    if (n->sched_owner) return TELVO_CONTR_BUSY;
    n->sched_owner = handle;
    // The first tick may come at once: its copies find their entries already there.
    nuc_txobj_reserve_copies(o);

    ULONG64 now = 0;
    qelacc_timestamp_get(node, &now);
    ULONG heads = 0;
    for (PNUC_ELEM e = nuc_list_first(&o->obj_list); e; e = nuc_list_next(&o->obj_list, e)) {
        auto object = nuc_record<NUC_TX_ENTRY>(e);
        if (!(object->flags & NUC_TXF_SCHED_SET)) continue;
        object->flags |= NUC_TXF_RUNNING;
        if (!(object->flags & CAN_SCHED_ABSOLUTE)) object->msg.timestamp += now;
        heads += nuc_timed_insert_tail(n, object);
    }
    if (heads != 0) nuc_sched_timer_arm(node, now);
    return STATUS_SUCCESS;
}

NTSTATUS nuc_txobj_sched_stop(PCAN_OPEN_HANDLE handle, POCB o, PNUC_NODE n) {
    if (n->sched_owner != handle) return STATUS_INVALID_PARAMETER;
    n->sched_owner = nullptr;
    // Copies already queued are sent; the objects must be scheduled again before the next start.
    for (PNUC_ELEM e = nuc_list_first(&o->obj_list); e; e = nuc_list_next(&o->obj_list, e)) {
        auto object = nuc_record<NUC_TX_ENTRY>(e);
        object->flags &= ~(NUC_TXF_RUNNING | NUC_TXF_SCHED_SET);
        nuc_list_unlink(&object->elem.link);
    }
    return STATUS_SUCCESS;
}

void nuc_txobj_tick(PCAN_NODE node, PNUC_TX_ENTRY object, ULONG64 now) {
    PNUC_NODE n = node->nucleus;
    if (!(object->flags & NUC_TXF_RUNNING)) return;
    POCB o = object->owner ? object->owner->ocb : nullptr;
    if (!o) {
        object->flags &= ~NUC_TXF_RUNNING;
        return;
    }

    // Pause and the copy limit skip only the copy: the due time and the counter move on.
    if (!(object->flags & CAN_SCHED_PAUSE) && object->copies < NUC_TXOBJ_COPIES_MAX) queue_copy(n, o, object);
    if (object->interval == 0) {
        object->flags &= ~NUC_TXF_RUNNING;
        return;
    }
    object->msg.timestamp += object->interval;
    counter_step(object);

    const auto behind = static_cast<LONG64>(now - object->msg.timestamp);
    if (behind >= 0) {
        const ULONG64 periods = static_cast<ULONG64>(behind) / object->interval;
        if (periods >= kCatchUpMax) object->msg.timestamp += periods * object->interval;
    }
    nuc_timed_insert(n, object);
}
