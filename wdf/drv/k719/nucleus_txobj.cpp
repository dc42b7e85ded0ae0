// Transmit objects: a stored frame per identifier of a net, owned by the handle that created it,
// which answers remote frames and is sent by the net's schedule. This file holds the command
// switch and the commands that act on one message record; the schedule is in
// nucleus_txobj_sched.cpp.
#include "nucleus.h"
#include "nucleus_txobj.h"

namespace {

constexpr ULONG kAnswerBits = NUC_TXF_AUTO_ANSWER | NUC_TXF_AUTO_ONCE;

// The length byte of a record that becomes an object's: the same rules as for a frame written
// by the handle. In-band status bits are refused; a classic handle sends classic frames (0x10
// goes with 0x80, else the frame would turn into a remote frame); without a data-phase bit rate a
// CAN FD frame is sent without bit-rate switch.
NTSTATUS object_length(POCB o, PNUC_NODE n, PNUC_MSG msg) {
    if (msg->len & CAN_LEN_STATUS) return STATUS_INVALID_PARAMETER;
    if (msg->len & CAN_LEN_FD) {
        if (!(o->open_flags & CAN_MODE_FD))
            msg->len &= static_cast<UCHAR>(~(CAN_LEN_FD | CAN_LEN_RTR));
        else if (n->fd_regs.data == BAUD_FD_DATA_NONE)
            msg->len |= CAN_LEN_RTR;
    }
    // Events are commands to the board's units, which read their data whatever the length says.
    if (msg->id < CAN_EVENT_ID_FIRST || msg->id > CAN_EVENT_ID_LAST) nuc_msg_trim(msg);
    msg->len |= n->tx_len_mark;
    return STATUS_SUCCESS;
}

// Identifiers an application may not send (events of the driver and the reserved ones) may not
// become objects either: the schedule would send them past the write path's check.
constexpr bool is_driver_event(ULONG id) { return id >= CAN_EVENT_ID_FIRST && id < CAN_EVENT_ID_USER_FIRST; }

NTSTATUS fetch(PCAN_OPEN_HANDLE handle, POCB o, PNUC_MSG msg) {
    RtlZeroMemory(msg, sizeof *msg);
    return o->callbacks->obj_get(handle, msg);
}

NTSTATUS create(PCAN_OPEN_HANDLE handle, POCB o, PNUC_NODE n) {
    NUC_MSG record;
    NTSTATUS status = fetch(handle, o, &record);
    if (!NT_SUCCESS(status)) return status;
    status = object_length(o, n, &record);
    if (!NT_SUCCESS(status)) return status;
    if (is_driver_event(record.id)) return STATUS_INVALID_PARAMETER;
    if (nuc_txobj_lookup(n, record.id)) return TELVO_ID_ALREADY_ENABLED;

    PNUC_TX_ENTRY object = nuc_obj_entry_alloc(o);
    if (!object) return STATUS_INSUFFICIENT_RESOURCES;
    object->msg = record;
    object->msg.lost = 0;
    object->msg.reserved = 0;
    object->msg.ctrl = 0;
    object->msg.timestamp = 0;  // the due time
    object->msg.reserved2 = 0;
    object->flags = NUC_TXF_OBJECT;
    // Copies of an object destroyed before they finish must not count against one created later
    // under the same identifier.
    if (++n->txobj_serial == 0) ++n->txobj_serial;
    object->serial = n->txobj_serial;

    status = nuc_obj_table_insert(n, object, NUC_TABLE_TXOBJ);
    if (NT_SUCCESS(status)) {
        ULONG one = 1;
        status = nuc_id_range(handle, NUC_MARK_AUTO_ANSWER, record.id, &one);
        if (!NT_SUCCESS(status)) nuc_obj_table_remove(n, object, NUC_TABLE_TXOBJ);
    }
    if (!NT_SUCCESS(status)) {
        object->flags = 0;
        nuc_list_append(&o->obj_free, &object->elem);
        return status;
    }
    nuc_list_append(&o->obj_list, &object->obj_elem);
    return STATUS_SUCCESS;
}

NTSTATUS arm(PCAN_OPEN_HANDLE handle, POCB o, PNUC_NODE n, ULONG bits) {
    NUC_MSG record;
    const NTSTATUS status = fetch(handle, o, &record);
    if (!NT_SUCCESS(status)) return status;
    PNUC_TX_ENTRY object = nuc_txobj_lookup(n, record.id);
    if (!object) return TELVO_ID_NOT_ENABLED;
    if (bits == 0) {
        object->flags &= ~kAnswerBits;
        return STATUS_SUCCESS;
    }
    // A remote frame cannot answer a remote frame.
    if (nuc_is_remote(object->msg.len)) return STATUS_INVALID_PARAMETER;
    object->flags |= bits;
    return STATUS_SUCCESS;
}

NTSTATUS update(PCAN_OPEN_HANDLE handle, POCB o, PNUC_NODE n) {
    NUC_MSG record;
    NTSTATUS status = fetch(handle, o, &record);
    if (!NT_SUCCESS(status)) return status;
    PNUC_TX_ENTRY object = nuc_txobj_lookup(n, record.id);
    if (!object) return TELVO_ID_NOT_ENABLED;
    status = object_length(o, n, &record);
    if (!NT_SUCCESS(status)) return status;
    if (nuc_is_remote(record.len) != nuc_is_remote(object->msg.len)) return STATUS_INVALID_PARAMETER;

    // The counter bytes stay as the schedule left them.
    constexpr ULONG size = sizeof record.data;
    const ULONG start = object->range_start < size ? object->range_start : size;
    const ULONG end = object->range_end < size ? (object->range_end > start ? object->range_end : start) : size;
    RtlCopyMemory(object->msg.data, record.data, start);
    RtlCopyMemory(object->msg.data + end, record.data + end, size - end);
    object->msg.len = record.len;
    if (object->flags & NUC_TXF_AUTO_ONCE) object->flags |= NUC_TXF_AUTO_ANSWER;
    return STATUS_SUCCESS;
}

NTSTATUS destroy(PCAN_OPEN_HANDLE handle, POCB o, PNUC_NODE n) {
    NUC_MSG record;
    NTSTATUS status = fetch(handle, o, &record);
    if (!NT_SUCCESS(status)) return status;
    PNUC_TX_ENTRY object = nuc_txobj_lookup(n, record.id);
    if (!object) return TELVO_ID_NOT_ENABLED;
    if (object->owner != handle) return STATUS_INVALID_PARAMETER;
    ULONG one = 1;
    status = nuc_id_range(handle, NUC_ID_DELETE | NUC_MARK_AUTO_ANSWER, record.id, &one);
    if (!NT_SUCCESS(status)) return status;

    nuc_list_unlink(&object->elem.link);  // off the timed list when it runs
    nuc_obj_table_remove(n, object, NUC_TABLE_TXOBJ);
    nuc_list_unlink(&object->obj_elem.link);
    object->flags = 0;
    nuc_list_append(&o->obj_free, &object->elem);
    return STATUS_SUCCESS;
}

NTSTATUS one_record(PCAN_OPEN_HANDLE handle, POCB o, PNUC_NODE n, ULONG command) {
    switch (command) {
    case NUC_TXOBJ_CMD_CREATE:
        return create(handle, o, n);
    case NUC_TXOBJ_CMD_ANSWER_ON:
        return arm(handle, o, n, NUC_TXF_AUTO_ANSWER);
    case NUC_TXOBJ_CMD_ANSWER_OFF:
        return arm(handle, o, n, 0);
    case NUC_TXOBJ_CMD_ANSWER_ONCE:
        return arm(handle, o, n, kAnswerBits);
    case NUC_TXOBJ_CMD_UPDATE:
        return update(handle, o, n);
    case NUC_TXOBJ_CMD_DESTROY:
        return destroy(handle, o, n);
    case NUC_TXOBJ_CMD_SCHEDULE:
        return nuc_txobj_schedule_set(handle, o, n);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Commands that let objects make copies grow the pool here, outside the paths that take them.
bool arms_copies(ULONG command) {
    return command == NUC_TXOBJ_CMD_ANSWER_ON || command == NUC_TXOBJ_CMD_ANSWER_ONCE ||
           command == NUC_TXOBJ_CMD_UPDATE;
}

}  // namespace

void nuc_txobj_copy_done(PNUC_NODE n, PNUC_TX_ENTRY copy) {
    if (copy->serial == 0) return;
    PNUC_TX_ENTRY object = nuc_txobj_lookup(n, copy->msg.id);
    if (object && object->serial == copy->serial && object->copies > 0) --object->copies;
}

void nuc_txobj_reserve_copies(POCB o) {
    ULONG active = 0;
    for (PNUC_ELEM e = nuc_list_first(&o->obj_list); e; e = nuc_list_next(&o->obj_list, e))
        if (nuc_record<NUC_TX_ENTRY>(e)->flags & (NUC_TXF_AUTO_ANSWER | NUC_TXF_SCHED_SET)) ++active;
    if (active == 0) return;
    const ULONG wanted = active * NUC_TXOBJ_COPY_RESERVE;
    // Without memory the copies that find no entry are skipped, as the paths that take them allow.
    nuc_obj_reserve(o, wanted > NUC_TXOBJ_RESERVE_MIN ? wanted : NUC_TXOBJ_RESERVE_MIN);
}

NTSTATUS nuc_txobj_ioctl(PCAN_OPEN_HANDLE handle, ULONG command, PULONG count) {
    POCB o = handle->ocb;
    const ULONG asked = count ? *count : 1;
    if (!o || !o->net || !o->net->nucleus) {
        if (count) *count = 0;
        return STATUS_INVALID_HANDLE;
    }
    if (o->closing) {
        if (count) *count = 0;
        return STATUS_CANCELLED;
    }
    PCAN_NODE node = o->net;
    PNUC_NODE n = node->nucleus;

    NTSTATUS status = STATUS_SUCCESS;
    ULONG done = 0;
    if (command == NUC_TXOBJ_CMD_START) {
        status = nuc_txobj_sched_start(handle, o, node);
    } else if (command == NUC_TXOBJ_CMD_STOP) {
        status = nuc_txobj_sched_stop(handle, o, n);
    } else {
        for (; done < asked; ++done) {
            status = one_record(handle, o, n, command);
            if (!NT_SUCCESS(status)) break;
        }
    }
    if (arms_copies(command)) nuc_txobj_reserve_copies(o);
    if (!NT_SUCCESS(status) && count) *count = done;
    return status;
}
