// The transmit path's entry: checks each record a handle sends and queues it, now or timed.
#include "nucleus.h"
#include "nucleus_arming.h"
#include "qelacc_ctrl.h"

namespace {

constexpr bool is_sendable_id(ULONG id) {
    return id <= CAN_ID_STD_MAX || (id >= CAN_ID_EXT_FLAG && id <= (CAN_ID_EXT_FLAG | CAN_ID_EXT_MASK)) ||
           (id >= CAN_EVENT_ID_USER_FIRST && id <= CAN_EVENT_ID_LAST);
}

constexpr bool is_event_id(ULONG id) { return id >= CAN_EVENT_ID_FIRST && id <= CAN_EVENT_ID_LAST; }

// No bit rate, listen-only, or free to send.
NTSTATUS sending_condition(PNUC_NODE n) {
    if (n->bitrate.baud_code == NUC_BAUD_NONE) return TELVO_ERROR_NO_BAUDRATE;
    if (n->bitrate.baud_code & CAN_BAUD_LISTEN_ONLY) return TELVO_ERROR_LOM;
    return STATUS_SUCCESS;
}

// Checks (and for CAN FD on a classic handle, adjusts) one record. The identifier decides first,
// then the data phase, then the net's sending condition.
NTSTATUS check_record(POCB o, PNUC_NODE n, NTSTATUS condition, PNUC_MSG msg) {
    if (o->open_flags & CAN_MODE_LIN) {
        if (msg->len != CAN_LEN_RTR || msg->id > CAN_ID_LIN_MAX) return STATUS_INVALID_PARAMETER;
        nuc_msg_trim(msg);
        return condition;
    }
    if ((msg->len & CAN_LEN_STATUS) || !is_sendable_id(msg->id)) return STATUS_INVALID_PARAMETER;
    const bool event = is_event_id(msg->id);
    if (msg->len & CAN_LEN_FD) {
        if (!(o->open_flags & CAN_MODE_FD)) {
            // A classic data frame with the same DLC: 0x10 without 0x80 would make it a remote frame.
            msg->len &= static_cast<UCHAR>(~(CAN_LEN_FD | CAN_LEN_RTR));
        } else if (!event && n->fd_regs.data == BAUD_FD_DATA_NONE) {
            return TELVO_ERROR_NO_BAUDRATE;
        }
    }
    if (!event && !NT_SUCCESS(condition)) return condition;
    // Events are commands to the board's units, which read their data whatever the length says.
    if (!event) nuc_msg_trim(msg);
    msg->len |= n->tx_len_mark;
    return STATUS_SUCCESS;
}

// The handle's transmit object for this identifier takes over the record's data outside its
// counter range and its length byte.
void update_own_object(PCAN_OPEN_HANDLE handle, PNUC_NODE n, const NUC_MSG *msg) {
    if (nuc_is_remote(msg->len)) return;
    PNUC_TX_ENTRY object = nuc_txobj_lookup(n, msg->id);
    if (!object || object->owner != handle) return;
    const ULONG start = object->range_start < sizeof msg->data ? object->range_start : sizeof msg->data;
    const ULONG end = object->range_end < sizeof msg->data ? object->range_end : sizeof msg->data;
    RtlCopyMemory(object->msg.data, msg->data, start);
    if (end < sizeof msg->data) RtlCopyMemory(object->msg.data + end, msg->data + end, sizeof msg->data - end);
    object->msg.len = msg->len;
}

}  // namespace

NTSTATUS nuc_write(PCAN_OPEN_HANDLE handle, ULONG timeout_ms, PULONG count, POCB o) {
    if (!o || o->closing) {
        *count = 0;
        return o ? STATUS_CANCELLED : STATUS_INVALID_HANDLE;
    }
    PCAN_NODE node = o->net;
    PNUC_NODE n = node->nucleus;
    const NTSTATUS condition = sending_condition(n);
    const bool timestamped = (o->open_flags & CAN_MODE_TIMESTAMPED_TX) != 0;

    NTSTATUS result = STATUS_SUCCESS;
    ULONG accepted = 0, queued = 0, timed = 0, head_changes = 0;
    for (ULONG i = 0; i < *count; ++i) {
        PNUC_TX_ENTRY entry = nuc_record<NUC_TX_ENTRY>(nuc_list_first(&o->tx_free));
        if (!entry) {
            result = TELVO_CONTR_BUSY;
            break;
        }
        entry->flags = 0;
        entry->due_offset = 0;
        result = o->callbacks->tx_get(handle, &entry->msg);
        if (!NT_SUCCESS(result)) break;
        result = check_record(o, n, condition, &entry->msg);
        if (!NT_SUCCESS(result)) break;
        const bool due_time = timestamped && entry->msg.timestamp != 0;
        // Due times are turned into timer periods through the timestamp frequency.
        if (due_time && !nuc_ticks_known(n)) {
            result = STATUS_NOT_SUPPORTED;
            break;
        }
        update_own_object(handle, n, &entry->msg);

        nuc_list_unlink(&entry->elem.link);
        if (due_time) {
            // Each entry keeps the offset it was given, so a later change of the net's offset
            // does not move it.
            entry->due_offset = n->tx_offset_ticks;
            entry->msg.timestamp -= entry->due_offset;
            head_changes += nuc_timed_insert(n, entry);
            ++timed;
        } else {
            nuc_list_append(&n->txq.head, &entry->elem);
            ++queued;
        }
        ++accepted;
    }

    o->submitted += accepted;
    *count = accepted;
    if (accepted == 0) return result;

    o->write_timeout = timeout_ms;
    if (timeout_ms != 0) {
        nuc_arming_raise(o->tx_arming, o->tx_armed_at);
        osif_timer_ops.timer_set(&o->tx_timer, timeout_ms);
    }

    if (queued != 0 && nuc_list_empty(&n->inflight.head)) qelacc_tx_kick(node);

    if (timed != 0) {
        // Counted before the arm, whose immediate tick lowers the count for what it moves on.
        o->timed_waiting += timed;
        if (head_changes != 0) {
            ULONG64 now = 0;
            qelacc_timestamp_get(node, &now);
            nuc_sched_timer_arm(node, now);
        }
    }
    return result;
}
