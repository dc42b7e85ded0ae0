// The device-control callback: finds the record of the request's file, serialises on the net
// mutex, checks the request's gates and hands it to the branch that serves it. Every request is
// completed here, under the mutex, unless a branch left it pending or its cancel routine owns it.
#include "nucleus_list.h"
#include "qelcan_dispatch_internal.h"
#include "qelcan_pnp.h"

namespace qelcan {
namespace {

// The checks of the request's table entry, in the contract's order: buffer first where the
// entry says so, then N or O, S, the input and the output record.
NTSTATUS check_gates(const Request &r) {
    const k719::IocEntry &e = *r.entry;
    PVOID record = nullptr;
    NTSTATUS status;
    const bool buffer_first = (e.gates & k719::kGateBufferFirst) != 0;
    if (buffer_first && !NT_SUCCESS(status = qelcan_input_record(r.request, e.in_min, &record))) return status;
    if ((e.gates & k719::kGateNotOpen) && r.ocb()) return STATUS_INVALID_HANDLE;
    if ((e.gates & k719::kGateOpen) && !r.ocb()) return STATUS_INVALID_HANDLE;
    if ((e.gates & k719::kGateUsable) && (r.net()->state & 3)) return static_cast<NTSTATUS>(TELVO_INVALID_FIRMWARE);
    if (!buffer_first && e.in_min && !NT_SUCCESS(status = qelcan_input_record(r.request, e.in_min, &record)))
        return status;
    if (e.out_min) {
        // The two requests without effect refuse a short output as a parameter error.
        if (e.kind == k719::IocKind::NoEffect) {
            if (r.out_len < e.out_min) return STATUS_INVALID_PARAMETER;
        } else if (!NT_SUCCESS(status = qelcan_output_record(r.request, e.out_min, &record))) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Requests that wait for the board or set its bit rate. A read finds what was received before
// without the board.
bool needs_board(const Request &r) {
    switch (r.code) {
        case CAN_IOC_SEND: case CAN_IOC_SEND_T: case CAN_IOC_SEND_X:
        case CAN_IOC_WRITE: case CAN_IOC_WRITE_T: case CAN_IOC_WRITE_X:
        case CAN_IOC_SET_BAUD: case CAN_IOC_SET_BAUD_X:
            return true;
        case CAN_IOC_READ: case CAN_IOC_READ_T: case CAN_IOC_READ_X:
            return !r.ocb() || nuc_list_empty(&r.ocb()->fifo_filled);
        default:
            return false;
    }
}

// Whether the board went down, as a removal or a board that stopped answering leaves it: its
// timers run no more, so a read, a write or a send would wait for ever, and a bit rate would not
// be set. A bit-rate setting, rare and not on the frame path, looks at the board itself first.
bool board_lost(const Request &r) {
    PCAN_CARD card = r.net()->card;
    if (!card) return false;
    if (ReadUCharAcquire(&card->board_down)) return true;
    if (r.code != CAN_IOC_SET_BAUD && r.code != CAN_IOC_SET_BAUD_X) return false;
    if (qelcan_board_answers(card)) return false;
    WriteUCharRelease(&card->board_down, 1);
    return true;
}

Outcome serve(const Request &r) {
    if (!r.entry || r.entry->kind == k719::IocKind::NotServed) return done(STATUS_INVALID_DEVICE_REQUEST);
    NTSTATUS status = check_gates(r);
    if (!NT_SUCCESS(status)) return done(status);
    if (needs_board(r) && board_lost(r)) return done(STATUS_INVALID_DEVICE_STATE);
    if (is_frame_request(r.code)) return serve_frames(r);
    if (is_settings_request(r.code)) return serve_settings(r);
    return serve_commands(r);
}

}  // namespace
}  // namespace qelcan

PCAN_OPEN_HANDLE qelcan_request_handle(WDFREQUEST request) {
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);
    if (!file) return nullptr;
    PFILE_CONTEXT context = qelcan_file_context(file);
    return context ? context->handle : nullptr;
}

void QelcanEvtIoDeviceControl(WDFQUEUE, WDFREQUEST request, size_t output_length, size_t input_length, ULONG code) {
    PCAN_OPEN_HANDLE handle = qelcan_request_handle(request);
    if (!handle || !handle->net) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_HANDLE, 0);
        return;
    }
    OsifMutexGuard lock(&handle->net->mutex);
    const qelcan::Request r{request, handle, k719::ioc_find(code), input_length, output_length, code};
    const qelcan::Outcome outcome = qelcan::serve(r);
    if (outcome.complete && outcome.status != STATUS_PENDING)
        WdfRequestCompleteWithInformation(request, outcome.status, NT_SUCCESS(outcome.status) ? outcome.bytes : 0);
}
