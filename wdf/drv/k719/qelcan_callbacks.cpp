// The handle callbacks: the nucleus takes records out of write and transmit-object requests,
// puts records into read and take requests and completes the pending requests through them. All
// run with the net mutex held. The copies stay inside the request's buffer: a slot that would
// pass its end refuses the record.
#include <cstring>

#include "qelcan_dispatch_internal.h"

namespace {

constexpr ULONG kFrame = sizeof(CanFrame);    // 16
constexpr ULONG kFrameT = sizeof(CanFrameT);  // 24
constexpr ULONG kFrameX = sizeof(CanFrameX);  // 80
constexpr ULONG kTimestampT = offsetof(CanFrameT, timestamp);

// A record of the request into a message: 16- and 24-byte records carry no data past byte 8,
// and the rest of the message is cleared so that nothing of an earlier frame goes out with it.
NTSTATUS record_to_msg(const UCHAR *src, ULONG size, PNUC_MSG msg) {
    RtlZeroMemory(msg, sizeof(*msg));
    switch (size) {
        case kFrame:
            std::memcpy(msg, src, kFrame);
            return STATUS_SUCCESS;
        case kFrameT:
            std::memcpy(msg, src, kFrame);
            std::memcpy(&msg->timestamp, src + kTimestampT, sizeof(msg->timestamp));
            return STATUS_SUCCESS;
        case kFrameX:
            std::memcpy(msg, src, kFrameX);  // the record's timestamp lands on the message's
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

void msg_to_record(const NUC_MSG *msg, ULONG size, UCHAR *dst) {
    if (size == kFrameT) {
        std::memcpy(dst, msg, kFrame);
        std::memcpy(dst + kTimestampT, &msg->timestamp, sizeof(msg->timestamp));
    } else {
        std::memcpy(dst, msg, size);  // 16, or 80 with the timestamp at 72
    }
}

bool record_fits(ULONG offset, ULONG size, ULONG length) { return size != 0 && offset <= length && size <= length - offset; }

// Completes a pending read or write unless its cancel routine is about to run: unmarking then
// reports the cancel, and without the routine's mark the routine has not run yet and completes
// the request itself (with the bytes set here).
void complete_pending(WDFREQUEST request, ULONG state, NTSTATUS status, ULONG_PTR bytes) {
    WdfRequestSetInformation(request, bytes);
    const NTSTATUS unmark = WdfRequestUnmarkCancelable(request);
    if (unmark == STATUS_CANCELLED && !(state & QELCAN_STATE_CANCELLED)) return;
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? bytes : 0);
}

}  // namespace

ULONG qelcan_status_record_code(ULONG status) {
    switch (status) {
        case 0xC0000002u: return 1;     // STATUS_NOT_IMPLEMENTED
        case 0xC0000008u: return 6;     // STATUS_INVALID_HANDLE
        case 0xC000000Du: return 87;    // STATUS_INVALID_PARAMETER
        case 0xC000009Au: return 1450;  // STATUS_INSUFFICIENT_RESOURCES
        case 0xC00000BBu: return 50;    // STATUS_NOT_SUPPORTED
        case 0xC0000120u: return 995;   // STATUS_CANCELLED
        case 0xC00002B6u: return 21;    // STATUS_DEVICE_REMOVED
        default: return status;
    }
}

NTSTATUS qelcan_cb_close_notify(PCAN_OPEN_HANDLE h) {
    // The card's open count is lowered by the waiting cleanup, which may take the card mutex.
    KeSetEvent(&h->close_event, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS qelcan_cb_write_complete(PCAN_OPEN_HANDLE h, NTSTATUS status, ULONG sent) {
    if ((h->write_state & QELCAN_WRITE_PENDING) && h->write_request) {
        // A write that sent part of its frames before a timeout or an error succeeds with them.
        const LONG n = static_cast<LONG>(sent - h->write_base);
        ULONG_PTR bytes = 0;
        if (n > 0) {
            bytes = qelcan_sent_bytes(h->write_request, static_cast<ULONG>(n), h->write_rec_size);
            status = STATUS_SUCCESS;
        }
        complete_pending(h->write_request, h->write_state, status, bytes);
    }
    if (h->write_state & QELCAN_WRITE_OBJECTS) {
        // A transmit-object request is using the request and its buffer; it only learns that the
        // earlier sends are done (their count went back to 0).
        return STATUS_SUCCESS;
    }
    h->write_state = QELCAN_WRITE_IDLE;
    h->write_request = nullptr;
    h->write_buffer = nullptr;
    h->write_length = 0;
    h->write_base = 0;
    return STATUS_SUCCESS;
}

NTSTATUS qelcan_cb_tx_get(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    if (!h->write_buffer || !record_fits(h->write_offset, h->write_rec_size, h->write_length))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status =
        record_to_msg(static_cast<const UCHAR *>(h->write_buffer) + h->write_offset, h->write_rec_size, msg);
    if (NT_SUCCESS(status)) h->write_offset += h->write_rec_size;
    return status;
}

NTSTATUS qelcan_cb_tx_get2(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    if (!h->write_buffer || !record_fits(h->object_offset, h->object_rec_size, h->write_length))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status =
        record_to_msg(static_cast<const UCHAR *>(h->write_buffer) + h->object_offset, h->object_rec_size, msg);
    if (NT_SUCCESS(status)) h->object_offset += h->object_rec_size;
    return status;
}

NTSTATUS qelcan_cb_rec32_get(PCAN_OPEN_HANDLE h, CanTxSchedule *schedule) {
    if (!h->write_buffer || !record_fits(h->object_offset, sizeof(CanTxSchedule), h->write_length))
        return STATUS_INVALID_PARAMETER;
    std::memcpy(schedule, static_cast<const UCHAR *>(h->write_buffer) + h->object_offset, sizeof(CanTxSchedule));
    h->object_offset += sizeof(CanTxSchedule);
    return STATUS_SUCCESS;
}

NTSTATUS qelcan_cb_read_complete(PCAN_OPEN_HANDLE h, NTSTATUS status, ULONG count) {
    if ((h->read_state & QELCAN_READ_PENDING) && h->read_request)
        complete_pending(h->read_request, h->read_state, status,
                         static_cast<ULONG_PTR>(count) * h->read_rec_size);
    h->read_state = QELCAN_READ_IDLE;
    h->read_request = nullptr;
    h->read_buffer = nullptr;
    h->read_length = 0;
    return status;
}

NTSTATUS qelcan_cb_rx_put(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    if (!h->read_buffer || !record_fits(h->read_offset, h->read_rec_size, h->read_length))
        return STATUS_BUFFER_TOO_SMALL;
    UCHAR *dst = static_cast<UCHAR *>(h->read_buffer) + h->read_offset;
    msg_to_record(msg, h->read_rec_size, dst);
    // A read delivers in-band status records with the caller's error numbers; a take delivers
    // them as the driver's statuses. The message itself may be offered to other handles too and
    // stays as it is.
    if ((h->read_state & QELCAN_READ_PENDING) && (msg->len & CAN_LEN_STATUS)) {
        const ULONG code = qelcan_status_record_code(msg->id);
        std::memcpy(dst + offsetof(CanFrame, id), &code, sizeof(code));
    }
    h->read_offset += h->read_rec_size;
    return STATUS_SUCCESS;
}

NTSTATUS qelcan_cb_rx_put2(PCAN_OPEN_HANDLE h, PNUC_MSG msg, PULONG next_id) {
    if (!h->read_buffer || !record_fits(h->read_offset, h->read_rec_size, h->read_length))
        return STATUS_BUFFER_TOO_SMALL;
    const UCHAR *base = static_cast<const UCHAR *>(h->read_buffer);
    msg_to_record(msg, h->read_rec_size, static_cast<UCHAR *>(h->read_buffer) + h->read_offset);
    h->read_offset += h->read_rec_size;
    if (next_id) {
        // The identifier the client placed in the next record of the same buffer.
        if (!record_fits(h->read_offset, sizeof(ULONG), h->read_length)) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(next_id, base + h->read_offset, sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

NTSTATUS qelcan_cb_sync_done(PCAN_OPEN_HANDLE, PNUC_COMPLETION completion, PVOID, NTSTATUS status) {
    if (completion) {
        completion->status = status;
        KeSetEvent(&completion->event, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_SUCCESS;
}

const NUC_HANDLE_CALLBACKS qelcan_handle_callbacks = {
    .close_done = qelcan_cb_close_notify,
    .write_done = qelcan_cb_write_complete,
    .tx_get = qelcan_cb_tx_get,
    .obj_get = qelcan_cb_tx_get2,
    .sched_get = qelcan_cb_rec32_get,
    .read_done = qelcan_cb_read_complete,
    .rx_put = qelcan_cb_rx_put,
    .take_put = qelcan_cb_rx_put2,
    .sync_done = qelcan_cb_sync_done,
    .rx_notify = nullptr,
};
