// The receive side of a handle as the interface layer sees it: reads and takes from the receive
// FIFO (one read pending at most), and the object-mode take from the net's receive objects.
#include "nucleus.h"
#include "nucleus_arming.h"

namespace {

constexpr UCHAR kNothingYet = CAN_LEN_ECHO;  // length byte of a receive object that never received

// A new receive object for `id`: in the table, registered in the filter and on the net's list.
NTSTATUS create_object(PCAN_OPEN_HANDLE handle, PNUC_NODE n, ULONG id, PNUC_RX_ENTRY *out) {
    PNUC_RX_ENTRY object = nuc_rxobj_alloc(n);
    if (!object) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(&object->msg, sizeof object->msg);
    object->msg.id = id;
    object->msg.len = kNothingYet;

    NTSTATUS status = nuc_obj_table_insert(n, object, NUC_TABLE_RXOBJ);
    if (NT_SUCCESS(status)) {
        ULONG one = 1;
        status = nuc_id_range(handle, NUC_MARK_OBJECT, id, &one);
        if (!NT_SUCCESS(status)) nuc_obj_table_remove(n, object, NUC_TABLE_RXOBJ);
    }
    if (!NT_SUCCESS(status)) {
        nuc_list_push_front(&n->rxobj_free, &object->elem);
        return status;
    }
    nuc_list_append(&n->rxobj_used, &object->elem);
    *out = object;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS nuc_take(PCAN_OPEN_HANDLE handle, ULONG timeout_ms, PULONG count, POCB o) {
    if (!o || o->closing) {
        *count = 0;
        return o ? STATUS_CANCELLED : STATUS_INVALID_HANDLE;
    }
    if (o->read_pending) {
        *count = 0;
        return TELVO_PENDING_READ;
    }
    PCNUC_HANDLE_CALLBACKS cb = o->callbacks;
    if (*count == 0) {
        cb->read_done(handle, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }

    ULONG delivered = 0;
    NTSTATUS status = STATUS_SUCCESS;
    bool tried = false;
    while (delivered < *count) {
        PNUC_RX_ENTRY entry = nuc_record<NUC_RX_ENTRY>(nuc_list_first(&o->fifo_filled));
        if (!entry) break;
        tried = true;
        status = cb->rx_put(handle, &entry->msg);
        // A record the buffer did not take stays in the FIFO.
        if (status != STATUS_SUCCESS) break;
        nuc_list_unlink(&entry->elem.link);
        nuc_list_append(&o->fifo_free, &entry->elem);
        ++delivered;
    }

    // A failed copy completes the read as well, so it never waits beside records it could not take.
    if (tried) {
        *count = delivered;
        cb->read_done(handle, status, delivered);
        return status;
    }

    *count = 0;
    o->read_pending = 1;
    o->read_timeout = timeout_ms;
    if (timeout_ms != 0) {
        nuc_arming_raise(o->rx_arming, o->rx_armed_at);
        osif_timer_ops.timer_set(&o->rx_timer, timeout_ms);
    }
    return STATUS_SUCCESS;
}

NTSTATUS nuc_take_object(PCAN_OPEN_HANDLE handle, PULONG count, ULONG first_id, POCB o) {
    if (!o || o->closing) {
        *count = 0;
        return o ? STATUS_CANCELLED : STATUS_INVALID_HANDLE;
    }
    PNUC_NODE n = o->net->nucleus;
    PCNUC_HANDLE_CALLBACKS cb = o->callbacks;
    const ULONG asked = *count;
    ULONG id = first_id;

    for (ULONG i = 0; i < asked; ++i) {
        NTSTATUS status = STATUS_SUCCESS;
        if (!nuc_id_range_valid(o->open_flags, id, 1)) status = STATUS_INVALID_PARAMETER;
        PNUC_RX_ENTRY object = NT_SUCCESS(status) ? nuc_rxobj_lookup(n, id) : nullptr;
        if (NT_SUCCESS(status) && !object) status = create_object(handle, n, id, &object);
        if (NT_SUCCESS(status)) {
            ULONG next = 0;
            status = cb->take_put(handle, &object->msg, i + 1 < asked ? &next : nullptr);
            id = next;
        }
        if (status != STATUS_SUCCESS) {
            *count = i;
            return status;
        }
    }
    return STATUS_SUCCESS;
}
