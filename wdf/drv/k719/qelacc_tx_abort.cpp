// The abort of one in-flight transmit entry, for a cancelled or timed-out write.
#include "nucleus.h"
#include "nucleus_list.h"
#include "qelacc.h"
#include "qelacc_units.h"

namespace {

void complete_now(PCAN_NODE node, PNUC_TX_ENTRY entry, NTSTATUS status) {
    qelacc_timestamp_get(node, &entry->msg.timestamp);
    nuc_done_post(node, status, entry);
}

LONG find_slot(const TX_FIFO &f, const NUC_MSG *msg) {
    for (ULONG k = 0; k < TX_FIFO_SLOTS; ++k) {
        const LONG i = static_cast<LONG>((static_cast<ULONG>(f.read_index) + k) % TX_FIFO_SLOTS);
        if (f.entries[i] == msg) return i;
    }
    return -1;
}

// The entry leaves the FIFO slot that holds it: the slot is done and the next reclaim frees it.
void leave_slot(PCTRL_NODE ctrl, const NUC_MSG *msg, NTSTATUS status) {
    for (TX_FIFO *f : {&ctrl->fifo, &ctrl->fifo_ts}) {
        if (f->count == 0) continue;
        const LONG i = find_slot(*f, msg);
        if (i < 0) continue;
        f->entries[i] = nullptr;
        f->abort[i] = TX_SLOT_PENDING;
        if (f->status[i] == TX_SLOT_PENDING) f->status[i] = static_cast<ULONG>(status);
        return;
    }
}

// Whether the controller holds the entry: in a slot of either FIFO, or as a LIN net's transfer.
bool held(PCAN_NODE node, PCTRL_NODE ctrl, const NUC_MSG *msg) {
    if (node->features & CAN_FEATURE_LIN) return ctrl->lin_pending == msg;
    for (const TX_FIFO *f : {&ctrl->fifo, &ctrl->fifo_ts})
        if (f->count != 0 && find_slot(*f, msg) >= 0) return true;
    return false;
}

}  // namespace

void qelacc_tx_release_unheld(PCAN_NODE node, PCAN_OPEN_HANDLE owner, NTSTATUS status) {
    PNUC_NODE n = node->nucleus;
    PCTRL_NODE ctrl = node->ctrl;
    if (!n || !ctrl) return;
    bool released = false;
    for (PNUC_QUEUE queue : {&n->inflight, &n->inflight_ts}) {
        PNUC_LIST head = &queue->head;
        for (PNUC_ELEM e = nuc_list_first(head); e;) {
            PNUC_ELEM next = nuc_list_next(head, e);
            auto entry = nuc_record<NUC_TX_ENTRY>(e);
            if (entry->owner == owner && !held(node, ctrl, &entry->msg)) {
                qelacc_timestamp_get(node, &entry->msg.timestamp);
                nuc_done_put(node, status, entry);
                released = true;
            }
            e = next;
        }
    }
    if (released && n->backend) n->backend(n->backend_arg);
}

NTSTATUS qelacc_tx_abort(PCAN_NODE node, PNUC_TX_ENTRY entry, NTSTATUS status) {
    if (node->card && ReadUCharAcquire(&node->card->board_down)) {
        // The board reports nothing any more. The entry completes now and leaves its slot, so
        // that nothing the board might report later names an entry that is gone.
        if (node->ctrl && !(node->features & CAN_FEATURE_LIN)) leave_slot(node->ctrl, &entry->msg, status);
        complete_now(node, entry, status);
        return STATUS_SUCCESS;
    }
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return STATUS_SUCCESS;
    if (node->features & CAN_FEATURE_LIN) {
        // The entry stays the pending frame; the core reports the cancelled transfer.
        lin_tx_cancel(node);
        return STATUS_SUCCESS;
    }

    const bool timestamped = entry->msg.timestamp != 0;
    TX_FIFO &f = timestamped ? ctrl->fifo_ts : ctrl->fifo;
    if (f.count == 0) return STATUS_SUCCESS;
    const LONG i = find_slot(f, &entry->msg);
    if (i < 0) return STATUS_SUCCESS;
    // A slot that is done or has its abort requested is already finishing.
    if (f.status[i] != TX_SLOT_PENDING || f.abort[i] != TX_SLOT_PENDING) return STATUS_SUCCESS;
    f.abort[i] = static_cast<ULONG>(status);
    qelacc_write(ctrl->core_regs, timestamped ? QELACC_CAN_TS_ABORT : QELACC_CAN_TX_ABORT, 1u << i);

    if (!ctrl->listen_only) return STATUS_SUCCESS;  // completes through the core's abort message
    // A core that only listens sends nothing, so the entry completes now.
    complete_now(node, entry, status);
    f.entries[i] = nullptr;
    f.abort[i] = TX_SLOT_PENDING;
    if (i == f.read_index) {
        f.status[i] = TX_SLOT_PENDING;
        --f.count;
        f.read_index = (f.read_index + 1) % static_cast<LONG>(TX_FIFO_SLOTS);
    } else {
        f.status[i] = static_cast<ULONG>(status);  // freed by the next reclaim at the read index
    }
    return STATUS_SUCCESS;
}
