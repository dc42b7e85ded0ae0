// The request dispatcher of a card's queue, its cancel routine, the synchronous wrapper for
// nucleus commands and the fetch of a request's records.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "qelcan_handle.h"

// The device-control callback of the card's request queue.
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL QelcanEvtIoDeviceControl;

// The cancel routine of pending blocking reads and writes.
EVT_WDF_REQUEST_CANCEL qelcan_evt_request_cancel;

// Runs a nucleus command. `out_len`, where given, holds the output capacity on entry and the
// length produced on return. Called with the net mutex held; returns with it held, but releases
// it while it waits for a command that finishes later.
NTSTATUS qelcan_ioctl_sync(PCAN_OPEN_HANDLE handle, ULONG command, PVOID in, ULONG in_len, PVOID out, PULONG out_len);

// The request's input (output) record of at least `minimum` bytes: the framework's failure
// unchanged, STATUS_BUFFER_TOO_SMALL (with *record set) for a shorter buffer. `length`, where
// given, receives the buffer's length.
NTSTATUS qelcan_input_record(WDFREQUEST request, size_t minimum, PVOID *record, size_t *length = nullptr);
NTSTATUS qelcan_output_record(WDFREQUEST request, size_t minimum, PVOID *record, size_t *length = nullptr);

// The bytes a send or write answers for `count` records of `size` bytes: count x size, which the
// library divides by the record size although no data flows back; never more than an output
// buffer the caller gave, which the platform fills with as many bytes as are answered.
ULONG_PTR qelcan_sent_bytes(WDFREQUEST request, ULONG count, ULONG size);
