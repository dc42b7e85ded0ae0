// Frame requests: send and blocking write, take and blocking read, and the transmit-object
// requests. Their records pass through the handle callbacks while the nucleus works; blocking
// reads and writes stay pending, cancellable, until the callbacks complete them.
#include <algorithm>
#include <cstring>

#include "qelcan_dispatch_internal.h"

namespace qelcan {
namespace {

constexpr NTSTATUS kPendingWrite = static_cast<NTSTATUS>(TELVO_PENDING_WRITE);
constexpr NTSTATUS kPendingRead = static_cast<NTSTATUS>(TELVO_PENDING_READ);

// Frames of earlier sends that the nucleus has not finished yet.
bool sends_in_flight(PCAN_OPEN_HANDLE h) { return h->ocb && h->ocb->submitted != h->ocb->done; }

ULONG records(size_t length, ULONG size) { return size ? static_cast<ULONG>(length / size) : 0; }

void set_write(PCAN_OPEN_HANDLE h, const Request &r, ULONG state, PVOID buffer, size_t length) {
    h->write_state = state;
    h->write_request = r.request;
    h->write_buffer = buffer;
    h->write_length = static_cast<ULONG>(length);
    h->write_offset = 0;
    h->write_rec_size = r.entry->record;
    h->write_code = r.code;
}

void clear_write_request(PCAN_OPEN_HANDLE h) {
    h->write_request = nullptr;
    h->write_buffer = nullptr;
    h->write_length = 0;
}

// The state after a send, write or object request that leaves nothing of its own in flight.
ULONG write_state_after(PCAN_OPEN_HANDLE h) { return sends_in_flight(h) ? QELCAN_WRITE_IN_FLIGHT : QELCAN_WRITE_IDLE; }

void set_read(PCAN_OPEN_HANDLE h, const Request &r, ULONG state, PVOID buffer, size_t length) {
    h->read_state = state;
    h->read_request = r.request;
    h->read_buffer = buffer;
    h->read_length = static_cast<ULONG>(length);
    h->read_offset = 0;
    h->read_rec_size = r.entry->record;
}

void clear_read(PCAN_OPEN_HANDLE h) {
    h->read_state = QELCAN_READ_IDLE;
    h->read_request = nullptr;
    h->read_buffer = nullptr;
    h->read_length = 0;
}

Outcome send(const Request &r) {
    PCAN_OPEN_HANDLE h = r.handle;
    const ULONG size = r.entry->record;
    ULONG count = records(r.in_len, size);
    if (h->write_state & QELCAN_WRITE_PENDING) return done(kPendingWrite);
    PVOID buffer = nullptr;
    size_t length = 0;
    NTSTATUS status = qelcan_input_record(r.request, 0, &buffer, &length);
    if (!NT_SUCCESS(status)) return done(status);

    set_write(h, r, QELCAN_WRITE_IN_FLIGHT, buffer, length);
    if (closing(r)) {
        status = STATUS_CANCELLED;
        count = 0;
    } else {
        status = nuc_write(h, 0, &count, h->ocb);
    }
    clear_write_request(h);
    if (status != STATUS_SUCCESS && count == 0) {
        // Earlier sends still in flight keep their state, so that a blocking write counts only its own frames.
        h->write_state = write_state_after(h);
        return done(status);
    }
    // A part accepted is a success; the state stays "in flight" until slot 1 reports them done.
    return done(STATUS_SUCCESS, qelcan_sent_bytes(r.request, count, size));
}

Outcome write(const Request &r) {
    PCAN_OPEN_HANDLE h = r.handle;
    const ULONG size = r.entry->record;
    const ULONG count = records(r.in_len, size);
    if (count == 0) return done(STATUS_INVALID_PARAMETER);
    ULONG base = 0;
    if (h->write_state == QELCAN_WRITE_IN_FLIGHT)
        base = h->ocb->submitted;
    else if (h->write_state != QELCAN_WRITE_IDLE)
        return done(kPendingWrite);
    PVOID buffer = nullptr;
    size_t length = 0;
    NTSTATUS status = qelcan_input_record(r.request, 0, &buffer, &length);
    if (!NT_SUCCESS(status)) return done(status);

    set_write(h, r, QELCAN_WRITE_PENDING, buffer, length);
    h->write_base = base;
    status = WdfRequestMarkCancelableEx(r.request, qelcan_evt_request_cancel);
    if (!NT_SUCCESS(status)) {
        clear_write_request(h);
        h->write_base = 0;
        h->write_state = write_state_after(h);
        return done(status);
    }
    ULONG accepted = count;
    if (closing(r)) {
        status = STATUS_CANCELLED;
        accepted = 0;
    } else {
        status = nuc_write(h, h->write_timeout, &accepted, h->ocb);
    }
    // Queued: slot 1 completes the write (it may have done so already).
    if (status == STATUS_SUCCESS || accepted > 0 || h->write_request != r.request) return left_pending();

    // Nothing was queued.
    clear_write_request(h);
    h->write_base = 0;
    h->write_state = write_state_after(h);
    if (WdfRequestUnmarkCancelable(r.request) == STATUS_CANCELLED) return done(STATUS_PENDING);
    return done(status);
}

Outcome take(const Request &r) {
    PCAN_OPEN_HANDLE h = r.handle;
    const ULONG size = r.entry->record;
    // The records are counted from the input but written into the output: never more than both hold.
    ULONG count = records(std::min(r.in_len, r.out_len), size);
    if (h->read_state != QELCAN_READ_IDLE) return done(kPendingRead);
    PVOID buffer = nullptr;
    size_t length = 0;
    NTSTATUS status = qelcan_output_record(r.request, 0, &buffer, &length);
    if (!NT_SUCCESS(status)) return done(status);

    set_read(h, r, QELCAN_READ_TAKE, buffer, length);
    if (h->mode_flags & CAN_MODE_OBJECT) {
        PVOID input = nullptr;
        status = qelcan_input_record(r.request, sizeof(CanFrame), &input);
        if (NT_SUCCESS(status)) {
            ULONG first_id;
            std::memcpy(&first_id, input, sizeof(first_id));
            status = closing(r) ? STATUS_CANCELLED : nuc_take_object(h, &count, first_id, h->ocb);
        }
    } else if (closing(r)) {
        status = STATUS_CANCELLED;
    } else {
        status = nuc_take(h, 0, &count, h->ocb);
        // A take never waits: withdraw the read that the nucleus registered for an empty FIFO.
        if (status == STATUS_SUCCESS && count == 0) nuc_rx_abort(h, STATUS_SUCCESS);
    }
    clear_read(h);
    if (status != STATUS_SUCCESS) return done(status);
    return done(STATUS_SUCCESS, qelcan_sent_bytes(r.request, count, size));
}

Outcome read(const Request &r) {
    PCAN_OPEN_HANDLE h = r.handle;
    const ULONG size = r.entry->record;
    ULONG count = records(r.out_len, size);
    if (h->read_state != QELCAN_READ_IDLE) return done(kPendingRead);
    PVOID buffer = nullptr;
    size_t length = 0;
    NTSTATUS status = qelcan_output_record(r.request, 0, &buffer, &length);
    if (!NT_SUCCESS(status)) return done(status);

    set_read(h, r, QELCAN_READ_PENDING, buffer, length);
    status = WdfRequestMarkCancelableEx(r.request, qelcan_evt_request_cancel);
    if (!NT_SUCCESS(status)) {
        clear_read(h);
        return done(status);
    }
    status = closing(r) ? STATUS_CANCELLED : nuc_take(h, h->read_timeout, &count, h->ocb);
    // Records already waiting were delivered and the read completed through slot 5; otherwise a
    // frame, the read timeout or an abort completes it later.
    if (status == STATUS_SUCCESS || h->read_request != r.request) return left_pending();

    clear_read(h);
    if (WdfRequestUnmarkCancelable(r.request) == STATUS_CANCELLED) return done(STATUS_PENDING);
    return done(status);
}

ULONG txobj_command(ULONG code) {
    switch (code) {
        case CAN_IOC_OBJ_CREATE:
        case CAN_IOC_OBJ_CREATE_X: return 0;
        case CAN_IOC_OBJ_AUTOANSWER_ON: return 1;
        case CAN_IOC_OBJ_AUTOANSWER_OFF: return 2;
        case CAN_IOC_OBJ_UPDATE:
        case CAN_IOC_OBJ_UPDATE_X: return 3;
        case CAN_IOC_OBJ_DESTROY: return 4;
        case CAN_IOC_OBJ_SCHEDULE: return 5;
        case CAN_IOC_SCHED_START: return 6;
        default: return 7;  // CAN_IOC_SCHED_STOP
    }
}

Outcome objects(const Request &r) {
    PCAN_OPEN_HANDLE h = r.handle;
    if (h->write_state & QELCAN_WRITE_PENDING) return done(kPendingWrite);
    const ULONG size = r.entry->record;
    ULONG count = 1;
    PVOID buffer = nullptr;
    size_t length = 0;
    if (size) {
        if (!NT_SUCCESS(qelcan_input_record(r.request, size, &buffer, &length))) return done(STATUS_INVALID_PARAMETER);
        count = records(length, size);
    }
    const ULONG before = h->write_state;
    set_write(h, r, QELCAN_WRITE_OBJECTS, buffer, length);
    h->write_rec_size = 0;
    h->object_offset = 0;
    h->object_rec_size = size;
    const NTSTATUS status = nuc_txobj_ioctl(h, txobj_command(r.code), &count);
    clear_write_request(h);
    // Sends in flight before the request stay counted as such.
    h->write_state = before == QELCAN_WRITE_IN_FLIGHT ? write_state_after(h) : QELCAN_WRITE_IDLE;
    return done(status);
}

}  // namespace

bool is_frame_request(ULONG code) {
    switch (code) {
        case CAN_IOC_SEND: case CAN_IOC_SEND_T: case CAN_IOC_SEND_X:
        case CAN_IOC_WRITE: case CAN_IOC_WRITE_T: case CAN_IOC_WRITE_X:
        case CAN_IOC_TAKE: case CAN_IOC_TAKE_T: case CAN_IOC_TAKE_X:
        case CAN_IOC_READ: case CAN_IOC_READ_T: case CAN_IOC_READ_X:
        case CAN_IOC_OBJ_CREATE: case CAN_IOC_OBJ_AUTOANSWER_ON: case CAN_IOC_OBJ_AUTOANSWER_OFF:
        case CAN_IOC_OBJ_UPDATE: case CAN_IOC_OBJ_DESTROY: case CAN_IOC_OBJ_SCHEDULE:
        case CAN_IOC_SCHED_START: case CAN_IOC_SCHED_STOP:
        case CAN_IOC_OBJ_CREATE_X: case CAN_IOC_OBJ_UPDATE_X:
            return true;
        default:
            return false;
    }
}

Outcome serve_frames(const Request &r) {
    switch (r.code) {
        case CAN_IOC_SEND: case CAN_IOC_SEND_T: case CAN_IOC_SEND_X:
            return send(r);
        case CAN_IOC_WRITE: case CAN_IOC_WRITE_T: case CAN_IOC_WRITE_X:
            return write(r);
        case CAN_IOC_TAKE: case CAN_IOC_TAKE_T: case CAN_IOC_TAKE_X:
            return take(r);
        case CAN_IOC_READ: case CAN_IOC_READ_T: case CAN_IOC_READ_X:
            return read(r);
        default:
            return objects(r);
    }
}

}  // namespace qelcan
