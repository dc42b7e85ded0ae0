// The interface layer's record of one open (one per file object), the file object's context
// that points to it, the file-object callbacks and the handle callbacks through which the
// nucleus moves records in and out of requests. The nucleus reads the net and the open flags
// here and owns the nucleus handle and the controller-node holder.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "nucleus_node.h"

// Request states of the record.
#define QELCAN_WRITE_IDLE 0u
#define QELCAN_WRITE_PENDING 1u    // a blocking write is pending
#define QELCAN_WRITE_IN_FLIGHT 2u  // frames of send requests are still in flight
#define QELCAN_WRITE_OBJECTS 4u    // a transmit-object request is being carried out
#define QELCAN_READ_IDLE 0u
#define QELCAN_READ_PENDING 1u  // a blocking read is pending
#define QELCAN_READ_TAKE 2u     // a take is being carried out
#define QELCAN_STATE_CANCELLED 0x10u  // added by the cancel routine

struct _CAN_OPEN_HANDLE {
    POCB ocb;                  // none until the nucleus handle is open; cleared by its final free
    PNUC_CTRL_HOLDER holder;   // owned by the nucleus
    PCAN_NODE net;             // set at create
    KEVENT close_event;        // notification; signalled by slot 0
    ULONG txq_size;            // 0 until the queue sizes are set
    WDFREQUEST write_request;  // the blocking write, send or transmit-object request being served
    PVOID write_buffer;
    ULONG write_offset;    // bytes of the write buffer taken by slot 2
    ULONG object_offset;   // bytes taken by slots 3 and 4
    ULONG write_timeout;   // ms
    ULONG write_state;     // QELCAN_WRITE_..., plus QELCAN_STATE_CANCELLED
    ULONG write_rec_size;  // 16, 24 or 80
    ULONG object_rec_size; // 16, 80, 32 or 0
    ULONG write_code;      // device-control code of the write request
    ULONG write_base;      // frames of earlier sends counted into the blocking write's completion
    ULONG rxq_size;        // 0 until the queue sizes are set
    WDFREQUEST read_request;
    PVOID read_buffer;
    ULONG read_offset;
    ULONG read_timeout;   // ms
    ULONG read_state;     // QELCAN_READ_..., plus QELCAN_STATE_CANCELLED
    ULONG read_rec_size;  // 16, 24 or 80
    ULONG filter_bits;    // marks of the handle's identifiers in the identifier filter
    ULONG acc29_code;     // the last 29-bit identifier enabled
    ULONG acc29_dontcare; // -1 after open
    ULONG mode_flags;     // CAN_MODE_...; CAN_MODE_UNSET until set
    // Bounds of the buffers above, so that no slot reads or writes past a request's buffer.
    ULONG write_length;
    ULONG read_length;
    UCHAR card_counted;  // the record holds one count of the card's open count
    UCHAR cleaned_up;    // cleanup has begun: no nucleus handle is opened any more
};
static_assert(offsetof(CAN_OPEN_HANDLE, ocb) == 0 && offsetof(CAN_OPEN_HANDLE, holder) == 8 &&
              offsetof(CAN_OPEN_HANDLE, net) == 16 && offsetof(CAN_OPEN_HANDLE, close_event) == 24);
static_assert(offsetof(CAN_OPEN_HANDLE, write_base) == offsetof(CAN_OPEN_HANDLE, write_offset) + 28 &&
              offsetof(CAN_OPEN_HANDLE, rxq_size) == offsetof(CAN_OPEN_HANDLE, write_base) + 4 &&
              offsetof(CAN_OPEN_HANDLE, mode_flags) == offsetof(CAN_OPEN_HANDLE, read_request) + 44);

// The framework context of a file object: its record, none once the record is freed.
typedef struct _FILE_CONTEXT {
    PCAN_OPEN_HANDLE handle;
} FILE_CONTEXT, *PFILE_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FILE_CONTEXT, qelcan_file_context)

// The record behind a request's file object, or null.
PCAN_OPEN_HANDLE qelcan_request_handle(WDFREQUEST request);

// ---- File objects -----------------------------------------------------------------------------
EVT_WDF_DEVICE_FILE_CREATE QelcanEvtDeviceFileCreate;
EVT_WDF_FILE_CLEANUP QelcanEvtFileCleanup;
EVT_WDF_FILE_CLOSE QelcanEvtFileClose;

// Opens the nucleus handle once the mode flags and both queue sizes are set. Called under the
// net mutex.
NTSTATUS qelcan_handle_open(PCAN_OPEN_HANDLE handle);

// ---- Handle callbacks (all run with the net mutex held) ---------------------------------
// In slot order. The nucleus names a slot by what it asks for, the interface layer names the
// routine by what it does with the request; the comment gives the slot each one fills.
NTSTATUS qelcan_cb_close_notify(PCAN_OPEN_HANDLE handle);                                 // 0 close_done
NTSTATUS qelcan_cb_write_complete(PCAN_OPEN_HANDLE handle, NTSTATUS status, ULONG sent);  // 1 write_done
NTSTATUS qelcan_cb_tx_get(PCAN_OPEN_HANDLE handle, PNUC_MSG msg);                         // 2 tx_get
NTSTATUS qelcan_cb_tx_get2(PCAN_OPEN_HANDLE handle, PNUC_MSG msg);                        // 3 obj_get
NTSTATUS qelcan_cb_rec32_get(PCAN_OPEN_HANDLE handle, CanTxSchedule *schedule);           // 4 sched_get
NTSTATUS qelcan_cb_read_complete(PCAN_OPEN_HANDLE handle, NTSTATUS status, ULONG count);  // 5 read_done
NTSTATUS qelcan_cb_rx_put(PCAN_OPEN_HANDLE handle, PNUC_MSG msg);                         // 6 rx_put
NTSTATUS qelcan_cb_rx_put2(PCAN_OPEN_HANDLE handle, PNUC_MSG msg, PULONG next_id);        // 7 take_put
NTSTATUS qelcan_cb_sync_done(PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, PVOID reserved,
                             NTSTATUS status);  // 8 sync_done
// Slot 9 (rx_notify) stays empty.
extern const NUC_HANDLE_CALLBACKS qelcan_handle_callbacks;

// The in-band status code a read delivers for a driver status.
ULONG qelcan_status_record_code(ULONG status);
