// Request helpers of the dispatcher: the fetch of a request's records, the synchronous wrapper
// for nucleus commands and the cancel routine of pending reads and writes.
#include "qelcan_dispatch_internal.h"

namespace {

NTSTATUS fetch_record(WDFREQUEST request, bool input, size_t minimum, PVOID *record, size_t *length) {
    WDFMEMORY memory = nullptr;
    NTSTATUS status = input ? WdfRequestRetrieveInputMemory(request, &memory)
                            : WdfRequestRetrieveOutputMemory(request, &memory);
    if (!NT_SUCCESS(status)) return status;
    size_t size = 0;
    *record = WdfMemoryGetBuffer(memory, &size);
    if (length) *length = size;
    return size < minimum ? STATUS_BUFFER_TOO_SMALL : status;
}

void clear_read(PCAN_OPEN_HANDLE h) {
    h->read_state = QELCAN_READ_IDLE;
    h->read_request = nullptr;
    h->read_buffer = nullptr;
    h->read_length = 0;
}

void clear_write(PCAN_OPEN_HANDLE h) {
    h->write_state = QELCAN_WRITE_IDLE;
    h->write_request = nullptr;
    h->write_buffer = nullptr;
    h->write_length = 0;
}

}  // namespace

NTSTATUS qelcan_input_record(WDFREQUEST request, size_t minimum, PVOID *record, size_t *length) {
    return fetch_record(request, true, minimum, record, length);
}

NTSTATUS qelcan_output_record(WDFREQUEST request, size_t minimum, PVOID *record, size_t *length) {
    return fetch_record(request, false, minimum, record, length);
}

ULONG_PTR qelcan_sent_bytes(WDFREQUEST request, ULONG count, ULONG size) {
    const ULONG_PTR bytes = ULONG_PTR{count} * size;
    PVOID out = nullptr;
    size_t capacity = 0;
    // Without an output buffer nothing is copied back, and the count reaches the caller whole.
    if (!NT_SUCCESS(fetch_record(request, false, 0, &out, &capacity))) return bytes;
    return bytes < capacity ? bytes : capacity;
}

NTSTATUS qelcan_ioctl_sync(PCAN_OPEN_HANDLE handle, ULONG command, PVOID in, ULONG in_len, PVOID out,
                           PULONG out_len) {
    NUC_COMPLETION completion;
    RtlZeroMemory(&completion, sizeof completion);
    completion.status = STATUS_SUCCESS;
    // Ready before the command runs: its completion callback needs the net mutex, which is held here.
    KeInitializeEvent(&completion.event, NotificationEvent, FALSE);
    ULONG no_output = 0;
    NTSTATUS status = nuc_ioctl(handle, &completion, command, in, in_len, out, out_len ? out_len : &no_output);
    // Only a command the controller kept finishes later; a refusal is the caller's result. The
    // wait ends when the command finishes, the handle closes or the board goes down.
    if (status != STATUS_DEVICE_BUSY || !completion.pending) return status;
    // The caller's hold, let go for the wait only.
    ExReleaseFastMutex(&handle->net->mutex);
    KeWaitForSingleObject(&completion.event, Executive, KernelMode, FALSE, nullptr);
    ExAcquireFastMutex(&handle->net->mutex);
    return completion.status;
}

void qelcan_evt_request_cancel(WDFREQUEST request) {
    PCAN_OPEN_HANDLE h = qelcan_request_handle(request);
    if (!h || !h->net) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_HANDLE, 0);
        return;
    }
    OsifMutexGuard lock(&h->net->mutex);
    if (h->read_request == request && (h->read_state & QELCAN_READ_PENDING)) {
        // Slot 5 completes the read because of the mark.
        h->read_state |= QELCAN_STATE_CANCELLED;
        nuc_rx_abort(h, STATUS_CANCELLED);
        if (h->read_request == request) {  // the nucleus had no read of this handle to end
            clear_read(h);
            WdfRequestCompleteWithInformation(request, STATUS_CANCELLED, 0);
        }
    } else if (h->write_request == request && (h->write_state & QELCAN_WRITE_PENDING)) {
        // Slot 1 completes the write once nothing of it is in flight any more.
        h->write_state |= QELCAN_STATE_CANCELLED;
        nuc_tx_abort(h, STATUS_CANCELLED);
        if (h->write_request == request && (!h->ocb || h->ocb->done == h->ocb->submitted)) {
            clear_write(h);
            WdfRequestCompleteWithInformation(request, STATUS_CANCELLED, 0);
        }
    } else {
        // A read or write whose completion crossed this cancel: slots 1 and 5 left it here with
        // the bytes it carries, which it keeps.
        const ULONG_PTR bytes = WdfRequestGetInformation(request);
        WdfRequestCompleteWithInformation(request, bytes ? STATUS_SUCCESS : STATUS_CANCELLED, bytes);
    }
}
