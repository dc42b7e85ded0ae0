// The nucleus commands: the per-handle acceptance, restoring the hardware filter, the net's bit
// rate (setting, auto-baud, the change event, the mode update) and nuc_ioctl, the switch of
// command numbers in front of the controller's command dispatcher. Every function runs with the
// net mutex held.
#pragma once

#include <ntddk.h>

#include "baud.h"
#include "nucleus_records.h"
#include "telvo_events.h"

// ---- Command numbers of nuc_ioctl (the controller's dispatcher uses the same numbers) -----------
#define NUC_CMD_GET_TIMESTAMP 1u
#define NUC_CMD_GET_TS_FREQ 2u
#define NUC_CMD_GET_BAUD 3u
#define NUC_CMD_SET_BAUD 4u
#define NUC_CMD_AUTOBAUD 6u        // controller only: 1 starts (answers STATUS_DEVICE_BUSY), 0 stops detection
#define NUC_CMD_CONVERT_BAUD 7u    // controller only: index or numeric code to register word
#define NUC_CMD_GET_BUSLOAD_PERIOD 8u
#define NUC_CMD_SET_BUSLOAD_PERIOD 9u
#define NUC_CMD_DEBUG 10u
#define NUC_CMD_GET_BUS_STATS 11u
#define NUC_CMD_RESET_BUS_STATS 12u
#define NUC_CMD_GET_CTRL_STATE 13u
#define NUC_CMD_GET_BITRATE_INFO 14u
#define NUC_CMD_SET_TIME_OFFSET 25u
#define NUC_CMD_GET_TIME_OFFSET 26u
#define NUC_CMD_GET_BAUD_X 29u
#define NUC_CMD_SET_BAUD_X 30u
#define NUC_CMD_GET_INFO 31u
#define NUC_CMD_GET_TX_FREE 37u
#define NUC_CMD_TX_PAUSE 38u       // controller only: pause between transmissions, controller clock ticks

// The bit-rate change event (payload CanEvBaudChange of telvo_events.h).
#define NUC_EVENT_BAUDCHANGE CAN_EVENT_BAUD_CHANGE

// Auto-baud candidates: rate-table indexes in the order they are tried.
#define NUC_AUTOBAUD_CANDIDATES 16u
extern const UCHAR nuc_autobaud_candidates[NUC_AUTOBAUD_CANDIDATES];

// ---- Acceptance and the identifier filter -------------------------------------------------
// Sets the handle's acceptance pair of a class (NUC_ACC_STD, NUC_ACC_EXT, NUC_ACC_EVENT): a bit
// set in `mask` may have any value. STATUS_INVALID_PARAMETER for another class.
NTSTATUS nuc_set_acceptance(PCAN_OPEN_HANDLE handle, ULONG code, ULONG mask, ULONG id_class);
// Tells the controller's hardware filter every block of the net's identifier filter again
// (after power-up). The first failing hook call ends it with its status.
NTSTATUS nuc_idfilter_restore(PCAN_NODE node);

// ---- Bit rate ---------------------------------------------------------------------------------
// Sets the net's bit rate from a baud code (`*code`, `length` bytes). STATUS_RETRY while a change
// is being applied; setting the code in force again changes nothing and announces nothing (the
// auto-baud code restarts auto-baud). Decode, search and controller failures leave the bit rate
// as it was.
NTSTATUS nuc_set_baudrate(PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, ULONG command, PULONG code,
                          ULONG length);
// Sets it from the extended record: classic records through their baud code, CAN FD records as
// a register set. Keeping the record as the net's extended record is left to the caller.
NTSTATUS nuc_set_baudrate_x(PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, ULONG command, PCCanBitrateX desc,
                            ULONG length);
// The controller layer's report while auto-baud runs: `error` non-zero when a bus error was seen
// at the current candidate (the next one is tried), 0 when a frame was (its rate is kept).
NTSTATUS nuc_autobaud_step(PCAN_NODE node, ULONG error);
// Posts the bit-rate change event: the code in force and the nominal rate, or with `data_phase`
// the extended code and the data-phase rate. `timestamp` may be null (0). Dropped when no
// receive buffer is free.
void nuc_event_baudchange(PCAN_NODE node, const ULONG64 *timestamp, BOOLEAN data_phase);
// Applies the CanBitrateX flags that act on transmission: frames without automatic
// retransmission (CAN_BRX_FLAG_NO_RETRANSMIT, on nets that support it) and the pause of two
// nominal bit times between transmissions (CAN_BRX_FLAG_TX_PAUSE). The controller's answer.
NTSTATUS nuc_mode_update(PCAN_NODE node, USHORT flags);

// ---- The command switch -------------------------------------------------------------------
// Serves a command of the handle. `out_len` holds the output size on entry and the size of the
// data returned on return. A closing handle gets STATUS_CANCELLED. STATUS_DEVICE_BUSY with
// `completion->pending` set means the command finishes later: slot 8 of the handle's callbacks
// fills `completion` then (or the close of the handle or the board going down ends it);
// STATUS_DEVICE_BUSY without it is the controller's refusal, a result like any other.
NTSTATUS nuc_ioctl(PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, ULONG command, PVOID in, ULONG in_len,
                   PVOID out, PULONG out_len);
