// The done-queue: the controller layer's pops of the transmit queues, its posts of finished
// entries and filled receive buffers, and the backend that drains the queue.
#include "nucleus.h"

namespace {

// Moves the oldest waiting entry to the in-flight list and hands out a pointer to the message
// inside it, not a copy. The entry stays linked there until nuc_done_put takes it off. An empty
// queue yields a null message and leaves both changed flags alone.
void pop_into(PNUC_QUEUE queue, PNUC_QUEUE inflight, PNUC_MSG *msg) {
    PNUC_ELEM e = nuc_list_pop(&queue->head);
    if (!e) {
        *msg = nullptr;
        return;
    }
    queue->changed = 1;
    nuc_list_append(&inflight->head, e);
    inflight->changed = 1;
    *msg = &static_cast<PNUC_TX_ENTRY>(e->record)->msg;
}

void run_backend(PNUC_NODE n) {
    if (n->backend) n->backend(n->backend_arg);
}

// The filled buffer is posted before a free one is taken, so a backend that drains at once can
// refill an empty free list in time for the pop. On failure the slot stays null, and the next call
// only tries to fetch a buffer.
NTSTATUS buf_swap(PCAN_NODE node, PNUC_MSG *slot, bool run) {
    PNUC_NODE n = node->nucleus;
    if (*slot) {
        PNUC_RX_ENTRY filled = nuc_rx_entry_of(*slot);
        *slot = nullptr;
        const bool was_empty = nuc_list_empty(&n->done);
        if (nuc_list_append(&n->done, &filled->elem) && was_empty && run) run_backend(n);
    }
    PNUC_ELEM e = nuc_list_pop(&n->rx_free);
    if (!e) return STATUS_INSUFFICIENT_RESOURCES;
    *slot = &static_cast<PNUC_RX_ENTRY>(e->record)->msg;
    return STATUS_SUCCESS;
}

}  // namespace

void nuc_txq_pop(PCAN_NODE node, PNUC_MSG *msg) {
    PNUC_NODE n = node->nucleus;
    pop_into(&n->txq, &n->inflight, msg);
}

void nuc_txq_ts_pop(PCAN_NODE node, PNUC_MSG *msg) {
    PNUC_NODE n = node->nucleus;
    pop_into(&n->txq_ts, &n->inflight_ts, msg);
}

NTSTATUS nuc_done_put(PCAN_NODE node, NTSTATUS status, PNUC_TX_ENTRY entry) {
    PNUC_NODE n = node->nucleus;
    // The element has one link, so it must leave its in-flight list before it joins the
    // done-queue. The entry does not say which of the two lists held it, hence both are flagged as
    // changed.
    nuc_list_unlink(&entry->elem.link);
    n->inflight.changed = 1;
    n->inflight_ts.changed = 1;
    entry->status = static_cast<ULONG>(status);
    nuc_list_append(&n->done, &entry->elem);
    return STATUS_SUCCESS;
}

NTSTATUS nuc_done_post(PCAN_NODE node, NTSTATUS status, PNUC_TX_ENTRY entry) {
    PNUC_NODE n = node->nucleus;
    // Must be read before the put. Only the post that finds the queue empty starts the backend;
    // later ones join the run.
    const bool was_empty = nuc_list_empty(&n->done);
    nuc_done_put(node, status, entry);
    if (was_empty) run_backend(n);
    return STATUS_SUCCESS;
}

NTSTATUS nuc_event_buf_swap(PCAN_NODE node, PNUC_MSG *slot) { return buf_swap(node, slot, true); }

// Does not start the backend. The caller must see to a run, since a later post that finds this
// buffer queued will not start one either.
NTSTATUS nuc_rx_buf_swap(PCAN_NODE node, PNUC_MSG *slot) { return buf_swap(node, slot, false); }

PNUC_RX_ENTRY nuc_event_buf_get(PCAN_NODE node) {
    return nuc_record<NUC_RX_ENTRY>(nuc_list_pop(&node->nucleus->rx_free));
}

void nuc_event_buf_post(PCAN_NODE node, PNUC_RX_ENTRY buffer) {
    PNUC_NODE n = node->nucleus;
    const bool was_empty = nuc_list_empty(&n->done);
    if (nuc_list_append(&n->done, &buffer->elem) && was_empty) run_backend(n);
}

void nuc_backend(PCAN_NODE node) {
    PNUC_NODE n = node->nucleus;
    // Each record is taken off before it is handled, so a backend run from inside a handler
    // (a post made by a controller call) only sees what came after.
    while (PNUC_ELEM e = nuc_list_pop(&n->done)) {
        // The kind word lies directly behind the list element in both record types, so it can be
        // read before the record's type is known. Keep that layout.
        const ULONG kind = *reinterpret_cast<const ULONG *>(e + 1);
        if (kind == NUC_KIND_RX) {
            auto buffer = static_cast<PNUC_RX_ENTRY>(e->record);
            buffer->msg.reserved = 0;
            // A null sender marks the record as coming from the bus: no handle is skipped as the
            // sender and no echo mark is set.
            nuc_rx_distribute(node, &buffer->msg, nullptr);
            buffer->msg.lost = 0;
            // The buffer becomes free only now, because distribution reads it until the last party
            // is served.
            nuc_list_append(&n->rx_free, &buffer->elem);
        } else {
            nuc_tx_done(node, static_cast<PNUC_TX_ENTRY>(e->record));
        }
    }
}
