// The board's units beside the CAN cores: the LIN core's transfers, the timeslice and GPIO event
// commands, the error-injection units and the I/O ports. Every function runs with the net mutex
// held unless its comment says otherwise.
#pragma once

#include <ntddk.h>

#include "k719_ioctl.h"
#include "nucleus_records.h"

// ---- LIN core --------------------------------------------------------------------------------
// Starts the next transfer of the net's transmit queue when none is in progress (the transmit
// kick of a LIN net, and after every finished transfer).
void lin_tx_start(PCAN_NODE node);
// The abort of a LIN net's transfer: when a header or a response is being sent, the core's
// control is set to 0; the entry stays pending and completes with STATUS_CANCELLED when the
// core reports the cancelled transfer.
void lin_tx_cancel(PCAN_NODE node);
// The LIN core was reset: a transfer in progress (or cancelled and not reported yet) completes
// with STATUS_CANCELLED, as the core reports nothing of it any more, and the transfer state is
// idle.
void lin_tx_reset(PCAN_NODE node);
// lin_ring_dpc (the LIN ring's routine, takes the net mutex itself) is declared in qelacc.h,
// qelacc_lin_no_response in qelacc_ctrl.h.

// ---- Timeslice and GPIO event commands ---------------------------------------------------------
// Event records met while a CAN net's transmit FIFO is filled. 1 when the handler took the record
// (completed with 0, an answer posted when the command has one), 0 when it is not its command.
ULONG qelacc_timeslice_event(PCAN_NODE node, PNUC_MSG msg);
// Only on the net whose feature word has the GPIO bit (0x20000000); 0 on any other net.
ULONG qelacc_gpio_event(PCAN_NODE node, PNUC_MSG msg);

// ---- Error injection (controller commands 18 to 24) -------------------------------------------
// `handle` is the caller's per-open record; `ei_handle` 0x45490000 + unit.
NTSTATUS qelacc_ei_alloc(PCAN_NODE node, PCAN_OPEN_HANDLE handle, PULONG ei_handle);          // 18
NTSTATUS qelacc_ei_free(PCAN_NODE node, PCAN_OPEN_HANDLE handle, ULONG ei_handle);           // 19
NTSTATUS qelacc_ei_info(PCAN_NODE node, PCAN_OPEN_HANDLE handle, ULONG ei_handle, CanEiInfo *info);  // 20
NTSTATUS qelacc_ei_configure(PCAN_NODE node, PCAN_OPEN_HANDLE handle, const CanEiConfig *config);  // 21
// Unit command `code` (1 for command 23, 2 for 22, 3 for 24) to the unit of `ei_handle`.
NTSTATUS qelacc_ei_command(PCAN_NODE node, PCAN_OPEN_HANDLE handle, ULONG ei_handle, ULONG code);
// Releases every error-injection unit of the card that `handle` owns (command 1 to the unit,
// owner cleared, count of units in use lowered), under the card's error-injection mutex; at the
// close of the open (qelacc_ctrl_close).
void qelacc_ei_release(PCAN_NODE node, PCAN_OPEN_HANDLE handle);

// ---- I/O ports (controller commands 42 and 43) ------------------------------------------------
NTSTATUS qelacc_io_set(PCAN_NODE node, const CanIoPort *port);
// Reads the attributes of the port in `port->port` into the rest of the record.
NTSTATUS qelacc_io_get(PCAN_NODE node, CanIoPort *port);
