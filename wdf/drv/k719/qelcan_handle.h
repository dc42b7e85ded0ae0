// The interface layer's record of one open (one per file object). The nucleus reads the net
// and the open flags here and owns the nucleus handle and the controller-node holder.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "nucleus_node.h"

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
    ULONG write_state;     // 0 idle, 1 blocking write, 2 sends in flight, 4 transmit objects; +0x10 cancelled
    ULONG write_rec_size;  // 16, 24 or 80
    ULONG object_rec_size; // 16, 80, 32 or 0
    ULONG write_code;      // device-control code of the write request
    ULONG write_base;      // frames of earlier sends counted into the blocking write's completion
    ULONG rxq_size;        // 0 until the queue sizes are set
    WDFREQUEST read_request;
    PVOID read_buffer;
    ULONG read_offset;
    ULONG read_timeout;   // ms
    ULONG read_state;     // 0 idle, 1 blocking read, 2 take; +0x10 cancelled
    ULONG read_rec_size;  // 16, 24 or 80
    ULONG filter_bits;    // marks of the handle's identifiers in the identifier filter
    ULONG acc29_code;     // the last 29-bit identifier enabled
    ULONG acc29_dontcare; // -1 after open
    ULONG mode_flags;     // CAN_MODE_...; CAN_MODE_UNSET until set
};
static_assert(offsetof(CAN_OPEN_HANDLE, ocb) == 0 && offsetof(CAN_OPEN_HANDLE, holder) == 8 &&
              offsetof(CAN_OPEN_HANDLE, net) == 16 && offsetof(CAN_OPEN_HANDLE, close_event) == 24);
