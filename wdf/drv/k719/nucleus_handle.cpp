// Nucleus handles: open, close (deferred while transmissions, object copies or synchronous
// commands are outstanding) and the final free.
#include "nucleus.h"
#include "qelacc_ctrl.h"

namespace {

constexpr ULONG kCloseMarks = NUC_ID_DELETE | NUC_MARK_DATA | NUC_MARK_REMOTE | NUC_MARK_AUTO_ANSWER | NUC_MARK_FD;

void free_chain(PVOID chain) {
    while (chain) {
        PVOID next = *static_cast<PVOID *>(chain);
        nuc_free(chain);
        chain = next;
    }
}

bool close_outstanding(const ocb *o) {
    return o->done != o->submitted || o->obj_copies != 0 || o->sync_outstanding != 0 || o->busy != 0;
}

// Everything the handle enabled in the identifier filter goes.
void disable_identifiers(PCAN_OPEN_HANDLE handle, POCB o) {
    struct Range {
        ULONG first, count;
    };
    const bool lin = (o->open_flags & CAN_MODE_LIN) != 0;
    const Range ranges[] = {
        {0, lin ? CAN_ID_LIN_MAX + 1 : CAN_ID_STD_MAX + 1},
        {CAN_EVENT_ID_FIRST, CAN_EVENT_ID_LAST - CAN_EVENT_ID_FIRST + 1},
        {CAN_ID_EXT_FLAG, CAN_ID_EXT_FLAG},
    };
    for (const Range &r : ranges) {
        if (lin && r.first == CAN_ID_EXT_FLAG) continue;
        ULONG count = r.count;
        nuc_id_range(handle, kCloseMarks, r.first, &count);
    }
}

void destroy_tx_objects(POCB o, PNUC_NODE n) {
    while (PNUC_ELEM e = nuc_list_pop(&o->obj_list)) {
        auto object = static_cast<PNUC_TX_ENTRY>(e->record);
        nuc_list_unlink(&object->elem.link);  // off the timed list when scheduled
        nuc_obj_table_remove(n, object, NUC_TABLE_TXOBJ);
        object->flags = 0;
        nuc_list_append(&o->obj_free, &object->elem);
    }
}

}  // namespace

NTSTATUS nuc_handle_open(PCAN_OPEN_HANDLE handle, PCAN_NODE node, PCNUC_HANDLE_CALLBACKS callbacks, ULONG open_flags,
                         ULONG txq_size, ULONG rxq_size) {
    PNUC_NODE n = node->nucleus;
    if (!n || !callbacks) return STATUS_INVALID_PARAMETER;
    const bool lin_net = (node->features & CAN_FEATURE_LIN) != 0;
    if (open_flags & CAN_MODE_LIN) {
        if (!lin_net) return TELVO_NO_LIN_CAPABILITY;
    } else {
        if (lin_net) return TELVO_NO_CAN_CAPABILITY;
        if ((open_flags & CAN_MODE_FD) && !(node->features & CAN_FEATURE_FD)) return STATUS_NOT_SUPPORTED;
    }
    if (txq_size == 0 || txq_size > NUC_QUEUE_SIZE_MAX || rxq_size == 0 || rxq_size > NUC_QUEUE_SIZE_MAX)
        return STATUS_INVALID_PARAMETER;

    const SIZE_T size = sizeof(ocb) + SIZE_T{txq_size} * sizeof(NUC_TX_ENTRY) + SIZE_T{rxq_size} * sizeof(NUC_RX_ENTRY);
    auto o = static_cast<POCB>(nuc_alloc(size));
    if (!o) return STATUS_NO_MEMORY;
    RtlZeroMemory(o, size);

    NTSTATUS status = osif_timer_ops.timer_create(&o->tx_timer, nuc_tx_timeout_cb, handle, node);
    if (!NT_SUCCESS(status)) {
        nuc_free(o);
        return status;
    }
    status = osif_timer_ops.timer_create(&o->rx_timer, nuc_rx_timeout_cb, handle, node);
    if (!NT_SUCCESS(status)) {
        osif_timer_ops.timer_destroy(&o->tx_timer);
        nuc_free(o);
        return status;
    }

    o->elem.record = o;
    o->net = node;
    o->owner = handle;
    o->callbacks = callbacks;
    o->open_flags = open_flags;
    o->txq_size = txq_size;
    o->rxq_size = rxq_size;
    for (PNUC_LIST list : {&o->tx_free, &o->obj_list, &o->obj_free, &o->fifo_free, &o->fifo_filled}) nuc_list_init(list);
    o->tx_entries = reinterpret_cast<PNUC_TX_ENTRY>(o + 1);
    o->rx_entries = reinterpret_cast<PNUC_RX_ENTRY>(o->tx_entries + txq_size);
    for (ULONG i = 0; i < txq_size; ++i) {
        PNUC_TX_ENTRY t = &o->tx_entries[i];
        t->kind = NUC_KIND_TX;
        t->owner = handle;
        t->elem.record = t;
        t->obj_elem.record = t;
        nuc_list_append(&o->tx_free, &t->elem);
    }
    for (ULONG i = 0; i < rxq_size; ++i) {
        PNUC_RX_ENTRY r = &o->rx_entries[i];
        r->kind = NUC_KIND_RX;
        r->elem.record = r;
        nuc_list_append(&o->fifo_free, &r->elem);
    }

    auto holder = static_cast<PNUC_CTRL_HOLDER>(nuc_alloc(sizeof(NUC_CTRL_HOLDER)));
    if (!holder) {
        osif_timer_ops.timer_destroy(&o->rx_timer);
        osif_timer_ops.timer_destroy(&o->tx_timer);
        nuc_free(o);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    holder->ctrl = node->ctrl;
    handle->holder = holder;
    qelacc_ctrl_open(node, open_flags);

    nuc_list_append(&n->handles, &o->elem);
    handle->ocb = o;

    if (n->ts_freq == 0) {
        ULONG64 freq = 0;
        ULONG len = sizeof freq;
        if (NT_SUCCESS(qelacc_ctrl_ioctl(node, nullptr, nullptr, QELACC_CMD_GET_TS_FREQ, nullptr, 0, &freq, &len)) &&
            len == sizeof freq)
            n->ts_freq = freq;
        n->tx_offset_ms = nuc_has_ts_fifo(node) ? node->time_offset : 0;
        n->tx_offset_ticks = ULONG64{n->tx_offset_ms} * n->ts_freq / 1000;
    }

    ++n->open_count;
    return STATUS_SUCCESS;
}

NTSTATUS nuc_handle_close(PCAN_OPEN_HANDLE handle) {
    POCB o = handle->ocb;
    if (!o) return STATUS_INVALID_HANDLE;
    if (o->closing) return STATUS_DEVICE_BUSY;  // a close already waits for its last completion
    PCAN_NODE node = o->net;
    PNUC_NODE n = node->nucleus;

    nuc_handle_hold(o);
    disable_identifiers(handle, o);

    osif_timer_ops.timer_set(&o->rx_timer, 0);
    nuc_tx_timer_cancel(o);

    if (n->sched_owner == handle) nuc_txobj_ioctl(handle, NUC_TXOBJ_CMD_STOP, nullptr);
    destroy_tx_objects(o, n);

    nuc_tx_abort(handle, STATUS_CANCELLED);
    nuc_rx_abort(handle, STATUS_CANCELLED);
    nuc_sync_abort(handle, STATUS_CANCELLED);

    // From here requests are refused; whoever brings the last count down finishes the close.
    o->closing = 1;
    --o->busy;
    if (nuc_close_try_finish(handle)) return STATUS_SUCCESS;
    return STATUS_DEVICE_BUSY;
}

void nuc_handle_hold(POCB o) { ++o->busy; }

void nuc_handle_unhold(PCAN_OPEN_HANDLE handle, POCB o) {
    if (--o->busy == 0) nuc_close_try_finish(handle);
}

BOOLEAN nuc_close_try_finish(PCAN_OPEN_HANDLE handle) {
    POCB o = handle->ocb;
    if (!o || !o->closing || close_outstanding(o)) return FALSE;
    PCNUC_HANDLE_CALLBACKS callbacks = o->callbacks;
    // The free releases the net mutex for a moment; nothing may finish this close again meanwhile.
    o->busy = 1;
    nuc_handle_free(handle);
    callbacks->close_done(handle);
    return TRUE;
}

void nuc_handle_free(PCAN_OPEN_HANDLE handle) {
    POCB o = handle->ocb;
    if (!o) return;
    PCAN_NODE node = o->net;
    PNUC_NODE n = node->nucleus;

    // The caller's hold is let go here: destroy waits for a running timer routine, and the
    // routines take the net mutex.
    ExReleaseFastMutex(&node->mutex);
    osif_timer_ops.timer_destroy(&o->rx_timer);
    osif_timer_ops.timer_destroy(&o->tx_timer);
    ExAcquireFastMutex(&node->mutex);

    if (--n->open_count == 0) {
        if (node->mode & QELCAN_MODE_SMART_DISCONNECT) nuc_baud_reset(node);
        while (PNUC_ELEM e = nuc_list_pop(&n->rxobj_used)) {
            auto object = static_cast<PNUC_RX_ENTRY>(e->record);
            ULONG count = 1;
            nuc_id_range(handle, NUC_ID_DELETE | NUC_MARK_OBJECT, object->msg.id, &count);
            nuc_obj_table_remove(n, object, NUC_TABLE_RXOBJ);
            nuc_list_append(&n->rxobj_free, &object->elem);
        }
        // Nothing of the net is left in the filter now; its nodes go back to the pool.
        nuc_filter_release(n);
    }

    qelacc_ctrl_close(node, handle);

    if (handle->holder) nuc_free(handle->holder);
    handle->holder = nullptr;

    nuc_list_unlink(&o->elem.link);
    free_chain(o->obj_chunks);
    handle->ocb = nullptr;
    nuc_free(o);
}

void nuc_sync_pending(PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion) {
    POCB o = handle ? handle->ocb : nullptr;
    if (!o || !completion || completion->pending) return;
    completion->pending = TRUE;
    completion->next = o->sync_kept;
    o->sync_kept = completion;
    ++o->sync_outstanding;
}

namespace {

// Takes a kept record off the handle's list; false when it is not listed.
bool unlist(POCB o, PNUC_COMPLETION completion) {
    for (PNUC_COMPLETION *at = &o->sync_kept; *at; at = &(*at)->next) {
        if (*at != completion) continue;
        *at = completion->next;
        completion->next = nullptr;
        completion->pending = FALSE;
        if (o->sync_outstanding > 0) --o->sync_outstanding;
        return true;
    }
    return false;
}

}  // namespace

void nuc_sync_done(PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, NTSTATUS status) {
    POCB o = handle->ocb;
    if (!o || !unlist(o, completion)) return;
    o->callbacks->sync_done(handle, completion, nullptr, status);
    nuc_close_try_finish(handle);
}

void nuc_sync_abort(PCAN_OPEN_HANDLE handle, NTSTATUS status) {
    POCB o = handle->ocb;
    if (!o) return;
    nuc_handle_hold(o);
    while (PNUC_COMPLETION kept = o->sync_kept) {
        unlist(o, kept);
        o->callbacks->sync_done(handle, kept, nullptr, status);
    }
    nuc_handle_unhold(handle, o);
}
