// What the nucleus calls in the controller layer. Every function runs with the net mutex held.
#pragma once

#include <ntddk.h>

#include "nucleus_records.h"

typedef struct _CTRL_NODE CTRL_NODE, *PCTRL_NODE;

// Creates (or re-initialises) the net's controller node; the controller runs the nucleus
// backend after half of `rx_buffer_count` posted records. Releases the net mutex while it
// creates the re-enable procedure, whose thread needs passive level.
NTSTATUS qelacc_ctrl_attach(PCAN_NODE node, ULONG rx_buffer_count);
// Frees the controller node and clears the net's pointer. Releases the net mutex while it
// destroys the re-enable procedure and timer, whose routine takes the mutex.
NTSTATUS qelacc_ctrl_detach(PCAN_NODE node);
// A nucleus handle was opened on the net: the controller node records its open flags and,
// when it has no current receive buffer, takes one with nuc_event_buf_swap.
void qelacc_ctrl_open(PCAN_NODE node, ULONG open_flags);
// The combined mark of a block of identifiers changed; never fails.
NTSTATUS qelacc_filter_hook(PCAN_NODE node, UCHAR mark, ULONG first_id, PULONG count);
// A LIN header arrived that no transmit object of this node answers: when the LIN core is idle,
// tell it that this node gives no response and receives (control 0x3B, transfer state 3).
void qelacc_lin_no_response(PCAN_NODE node);
// Entries were queued and nothing is in flight: fill the transmit FIFOs (nuc_txq_pop,
// nuc_txq_ts_pop).
NTSTATUS qelacc_tx_kick(PCAN_NODE node);
// Aborts one in-flight entry; it comes back through the done-queue with `status` (at once when
// the board is gone or the core listens only).
NTSTATUS qelacc_tx_abort(PCAN_NODE node, PNUC_TX_ENTRY entry, NTSTATUS status);
// Completes the in-flight entries of `owner` that the controller does not hold (no FIFO slot,
// not a LIN net's transfer) with `status`: nothing will ever report them.
void qelacc_tx_release_unheld(PCAN_NODE node, PCAN_OPEN_HANDLE owner, NTSTATUS status);
// The controller command dispatcher. `out_len` holds the output size on entry and the size of
// the returned data on return. `handle` and `completion` are null for the nucleus's own calls.
NTSTATUS qelacc_ctrl_ioctl(PCAN_NODE node, PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, ULONG command,
                           PVOID in, ULONG in_len, PVOID out, PULONG out_len);
// The net's current timestamp.
void qelacc_timestamp_get(PCAN_NODE node, PULONG64 timestamp);
// A nucleus handle of the net is freed (its file closes): releases what the controller layer
// holds for the file, its error-injection units and a flash sequence its updater left open.
void qelacc_ctrl_close(PCAN_NODE node, PCAN_OPEN_HANDLE handle);

// Controller commands the nucleus issues itself.
#define QELACC_CMD_GET_TS_FREQ 2u  // out: 64-bit ticks per second
#define QELACC_CMD_SET_BAUD 4u     // in: 32-bit code; optional 32-bit out
