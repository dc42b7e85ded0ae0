// Ending a handle's transmission or its pending read early (cancel, close, timeouts, errors).
#include "nucleus.h"
#include "qelacc_ctrl.h"

namespace {

bool owned_by(PNUC_ELEM e, PCAN_OPEN_HANDLE handle) { return nuc_record<NUC_TX_ENTRY>(e)->owner == handle; }

// Timed entries of the handle leave the timed list unsent and unechoed.
bool remove_timed(PCAN_OPEN_HANDLE handle, POCB o, PNUC_NODE n) {
    bool took = false;
    PNUC_LIST head = &n->timed.head;
    for (PNUC_ELEM e = nuc_list_last(head); e;) {
        PNUC_ELEM before = nuc_list_prev(head, e);
        auto t = nuc_record<NUC_TX_ENTRY>(e);
        if (t->owner == handle && !(t->flags & NUC_TXF_OBJECT)) {
            nuc_list_unlink(&t->elem.link);
            nuc_list_append(&o->tx_free, &t->elem);
            if (o->timed_waiting) --o->timed_waiting;
            if (o->submitted) --o->submitted;
            took = true;
        }
        e = before;
    }
    return took;
}

void remove_queued_entry(PCAN_OPEN_HANDLE handle, POCB o, PCAN_NODE node, PNUC_TX_ENTRY t, NTSTATUS status) {
    nuc_list_unlink(&t->elem.link);
    if (t->flags & NUC_TXF_OBJECT) {
        if (o->obj_copies) --o->obj_copies;
        nuc_txobj_copy_done(node->nucleus, t);
        t->flags = 0;
        nuc_list_append(&o->obj_free, &t->elem);
        return;
    }
    if (o->open_flags & CAN_MODE_LOCAL_ECHO) {
        t->msg.id = static_cast<ULONG>(status);
        t->msg.len |= NUC_LEN_STATUS_RECORD;
        t->msg.lost = 0;
        qelacc_timestamp_get(node, &t->msg.timestamp);
        nuc_fifo_put(handle, &t->msg);
    }
    nuc_list_append(&o->tx_free, &t->elem);
    if (o->submitted) --o->submitted;
}

// Walks a transmit queue from the tail; starts again when a call-out popped or posted.
void remove_queued(PCAN_OPEN_HANDLE handle, POCB o, PCAN_NODE node, PNUC_QUEUE queue, NTSTATUS status) {
    PNUC_LIST head = &queue->head;
    queue->changed = 0;
    for (PNUC_ELEM e = nuc_list_last(head); e;) {
        PNUC_ELEM before = nuc_list_prev(head, e);
        if (owned_by(e, handle)) remove_queued_entry(handle, o, node, nuc_record<NUC_TX_ENTRY>(e), status);
        if (queue->changed) {
            queue->changed = 0;
            e = nuc_list_last(head);
        } else {
            e = before;
        }
    }
}

// Asks the controller to abort every in-flight entry of the handle. Aborted entries may come
// back at once through the done-queue, which changes the lists under the walk.
NTSTATUS abort_in_flight(PCAN_OPEN_HANDLE handle, PCAN_NODE node, PNUC_NODE n, NTSTATUS status) {
    NTSTATUS result = STATUS_SUCCESS;
restart:
    n->inflight.changed = 0;
    n->inflight_ts.changed = 0;
    for (PNUC_QUEUE queue : {&n->inflight, &n->inflight_ts}) {
        PNUC_LIST head = &queue->head;
        for (PNUC_ELEM e = nuc_list_last(head); e;) {
            PNUC_ELEM before = nuc_list_prev(head, e);
            if (owned_by(e, handle)) result = qelacc_tx_abort(node, nuc_record<NUC_TX_ENTRY>(e), status);
            if (n->inflight_ts.changed || (queue == &n->inflight_ts && n->inflight.changed)) goto restart;
            if (n->inflight.changed) {
                n->inflight.changed = 0;
                e = nuc_list_last(head);
            } else {
                e = before;
            }
        }
    }
    return result;
}

}  // namespace

NTSTATUS nuc_tx_abort(PCAN_OPEN_HANDLE handle, NTSTATUS status) {
    POCB o = handle->ocb;
    if (!o || o->tx_abort_running) return STATUS_SUCCESS;
    PCAN_NODE node = o->net;
    PNUC_NODE n = node->nucleus;
    o->tx_abort_running = 1;
    nuc_handle_hold(o);

    NTSTATUS result = STATUS_SUCCESS;
    bool took = false;
    if (o->timed_waiting) took = remove_timed(handle, o, n);

    // Only a write that is outstanding is completed; object copies alone complete no write.
    const bool outstanding = o->done != o->submitted;
    if (outstanding || o->obj_copies != 0) {
        remove_queued(handle, o, node, &n->txq_ts, status);
        remove_queued(handle, o, node, &n->txq, status);
        // Copies in flight are aborted too: a copy that the bus never takes would keep the
        // handle's close waiting for ever.
        if (o->done != o->submitted || o->obj_copies != 0) result = abort_in_flight(handle, node, n, status);
    }

    if ((took || outstanding) && o->done == o->submitted) {
        if (o->write_timeout != 0) {
            o->write_timeout = 0;
            nuc_tx_timer_cancel(o);
        }
        const ULONG sent = o->sent;
        o->done = o->sent = o->submitted = 0;
        o->callbacks->write_done(handle, status, sent);
    }

    o->tx_abort_running = 0;
    nuc_handle_unhold(handle, o);
    return result;
}

NTSTATUS nuc_rx_abort(PCAN_OPEN_HANDLE handle, NTSTATUS status) {
    POCB o = handle->ocb;
    if (!o || !o->read_pending) return STATUS_SUCCESS;
    o->read_pending = 0;
    if (o->read_timeout != 0) {
        o->read_timeout = 0;
        osif_timer_ops.timer_set(&o->rx_timer, 0);
    }
    o->callbacks->read_done(handle, status, 0);
    return STATUS_SUCCESS;
}
