// Finishing a transmit entry: echo to the sender, offer to the other handles of the net, error
// echo, and completion of the write.
#include "nucleus.h"

namespace {

void finish_copy(PCAN_NODE node, PCAN_OPEN_HANDLE owner, POCB o, PNUC_TX_ENTRY copy) {
    if (copy->status == 0) {
        nuc_rx_distribute(node, &copy->msg, owner);
        if (o->open_flags & CAN_MODE_LOCAL_ECHO) nuc_fifo_put(owner, &copy->msg);
    }
    if (o->obj_copies) --o->obj_copies;
    nuc_txobj_copy_done(node->nucleus, copy);
    copy->flags = 0;
    nuc_list_append(&o->obj_free, &copy->elem);
}

void finish_entry(PCAN_NODE node, PCAN_OPEN_HANDLE owner, POCB o, PNUC_TX_ENTRY entry) {
    const NTSTATUS status = static_cast<NTSTATUS>(entry->status);
    const bool echo = (o->open_flags & CAN_MODE_LOCAL_ECHO) != 0;
    bool abort_completes = false;  // an abort of this handle completes the write instead

    if (status != STATUS_SUCCESS) {
        ++o->done;
        if (echo) {
            entry->msg.id = static_cast<ULONG>(status);
            entry->msg.len |= NUC_LEN_STATUS_RECORD;
            nuc_fifo_put(owner, &entry->msg);
        } else if (o->done < o->submitted) {
            abort_completes = true;
            nuc_tx_abort(owner, status);
        }
    } else {
        nuc_rx_distribute(node, &entry->msg, owner);
        if (echo) {
            entry->msg.len |= CAN_LEN_ECHO;
            nuc_fifo_put(owner, &entry->msg);
        }
        ++o->done;
        ++o->sent;
    }
    // Inside a running abort of this handle, the abort completes the write when it ends.
    if (o->tx_abort_running) abort_completes = true;

    if (o->done == o->submitted) {
        if (o->write_timeout != 0) {
            o->write_timeout = 0;
            nuc_tx_timer_cancel(o);
        }
        if (!abort_completes) {
            const ULONG sent = o->sent;
            o->done = o->sent = o->submitted = 0;
            o->callbacks->write_done(owner, status, sent);
        }
    }
    nuc_list_append(&o->tx_free, &entry->elem);
}

}  // namespace

void nuc_tx_done(PCAN_NODE node, PNUC_TX_ENTRY entry) {
    PCAN_OPEN_HANDLE owner = entry->owner;
    POCB o = owner ? owner->ocb : nullptr;
    if (!o) return;
    nuc_handle_hold(o);

    entry->msg.len &= static_cast<UCHAR>(~CAN_LEN_ECHO);
    entry->msg.lost = 0;
    if (entry->flags & NUC_TXF_OBJECT)
        finish_copy(node, owner, o, entry);
    else
        finish_entry(node, owner, o, entry);

    // A closing handle whose last entry this was is freed here, once no walk holds it.
    nuc_handle_unhold(owner, o);
}
