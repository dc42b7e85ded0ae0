// The timed list: due order, the node timer for its head, and the tick that releases due entries.
#include <limits>

#include "nucleus.h"
#include "qelacc_ctrl.h"

namespace {

// Due time first, with the order taken from the sign of the 64-bit difference so that it
// survives a wrap of the counter; then the identifier.
bool precedes(const NUC_TX_ENTRY *a, const NUC_TX_ENTRY *b) {
    const auto d = static_cast<LONG64>(a->msg.timestamp - b->msg.timestamp);
    if (d != 0) return d < 0;
    return a->msg.id < b->msg.id;
}

ULONG perf_shift() {
    const LONG s = qelcan_perf_shift;
    return s <= 0 ? 0u : (s > 63 ? 63u : static_cast<ULONG>(s));
}

// The whole shifted frequency: cut to 32 bits, a frequency the shift does not bring below 2^32
// would time every due entry by a wrong divisor.
ULONG64 divisor(PNUC_NODE n) { return n->ts_freq >> perf_shift(); }

ULONG clamp_ms(ULONG64 ms) {
    return ms > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max() : static_cast<ULONG>(ms);
}

// Milliseconds to the head's due time; 0 when it is due.
ULONG64 ms_to_head(PNUC_NODE n, const NUC_TX_ENTRY *head, ULONG64 now) {
    auto d = static_cast<LONG64>(head->msg.timestamp - now);
    if (d <= 0) return 0;
    // Without a known frequency the due check still works on timestamps: look again soon.
    if (!nuc_ticks_known(n)) return 1;
    return nuc_ticks_to_ms(n, static_cast<ULONG64>(d));
}

}  // namespace

bool nuc_ticks_known(PNUC_NODE nucleus) { return divisor(nucleus) != 0; }

ULONG64 nuc_ticks_to_ms(PNUC_NODE nucleus, ULONG64 ticks) {
    const ULONG64 div = divisor(nucleus);
    if (div == 0) return 0;
    // A due time so far ahead that the product overflows waits as long as a timer can.
    if (ticks > (std::numeric_limits<ULONG64>::max() - nucleus->ts_freq) / 1000) return std::numeric_limits<ULONG64>::max();
    return ((ticks * 1000 + nucleus->ts_freq - 1) / div) >> perf_shift();
}

ULONG nuc_timed_insert(PNUC_NODE nucleus, PNUC_TX_ENTRY entry) {
    if (nuc_link_on_list(&entry->elem.link)) return 0;
    PNUC_LIST head = &nucleus->timed.head;
    PNUC_ELEM e = nuc_list_first(head);
    while (e && !precedes(entry, nuc_record<NUC_TX_ENTRY>(e))) e = nuc_list_next(head, e);
    nuc_list_insert_before(e ? &e->link : head, &entry->elem);
    return head->next == &entry->elem.link ? 1u : 0u;
}

ULONG nuc_timed_insert_tail(PNUC_NODE nucleus, PNUC_TX_ENTRY entry) {
    if (nuc_link_on_list(&entry->elem.link)) return 0;
    PNUC_LIST head = &nucleus->timed.head;
    PNUC_ELEM e = nuc_list_last(head);
    while (e && precedes(entry, nuc_record<NUC_TX_ENTRY>(e))) e = nuc_list_prev(head, e);
    nuc_list_insert_after(e ? &e->link : head, &entry->elem);
    return head->next == &entry->elem.link ? 1u : 0u;
}

void nuc_sched_timer_arm(PCAN_NODE node, ULONG64 now) {
    PNUC_NODE n = node->nucleus;
    PNUC_TX_ENTRY head = nuc_record<NUC_TX_ENTRY>(nuc_list_first(&n->timed.head));
    if (!head) return;
    const ULONG64 ms = ms_to_head(n, head, now);
    if (ms == 0)
        nuc_tx_schedule(node);
    else
        osif_timer_ops.timer_set(&n->node_timer, clamp_ms(ms));
}

void nuc_tx_schedule(PCAN_NODE node) {
    PNUC_NODE n = node->nucleus;
    if (!n) return;
    ULONG64 now = 0;
    qelacc_timestamp_get(node, &now);

    bool to_timestamped = false;
    while (PNUC_TX_ENTRY t = nuc_record<NUC_TX_ENTRY>(nuc_list_first(&n->timed.head))) {
        if (static_cast<LONG64>(t->msg.timestamp - now) > 0) break;
        nuc_list_unlink(&t->elem.link);
        if (!(t->flags & NUC_TXF_OBJECT)) {
            // The timestamped FIFO sends it at its own time, the offset after it was released.
            if (t->due_offset != 0) {
                t->msg.timestamp += t->due_offset;
                nuc_list_append(&n->txq_ts.head, &t->elem);
                to_timestamped = true;
            } else {
                nuc_list_append(&n->txq.head, &t->elem);
            }
            POCB o = t->owner ? t->owner->ocb : nullptr;
            if (o && o->timed_waiting) --o->timed_waiting;
        } else if (t->flags & NUC_TXF_RUNNING) {
            nuc_txobj_tick(node, t, now);
        }
    }

    if (PNUC_TX_ENTRY head = nuc_record<NUC_TX_ENTRY>(nuc_list_first(&n->timed.head))) {
        const ULONG64 ms = ms_to_head(n, head, now);
        osif_timer_ops.timer_set(&n->node_timer, ms == 0 ? 1u : clamp_ms(ms));
    }
    if (nuc_list_empty(&n->inflight.head) || n->tx_offset_ticks != 0 || to_timestamped) qelacc_tx_kick(node);
}
