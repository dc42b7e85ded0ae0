// The debug-command interface: service commands outside the CAN API (configuration flash
// programming, register and ring dumps, counters, diagnostic register pokes), and the register
// and ring dumps themselves.
#pragma once

#include <ntddk.h>

#include "k719_ioctl.h"
#include "nucleus_records.h"
#include "qelcan_card.h"

// Runs one debug command on the net for the file (the handle it came through); the record comes
// back with the changes the command made. Called by controller command 10 with the net mutex
// held, in the requesting thread.
NTSTATUS cif_debug(PCAN_NODE node, PCAN_OPEN_HANDLE file, CanDebugCommand *command);

// ---- Access word and flash sequence -------------------------------------------------------------
constexpr LONG QELACC_DEBUG_WRONG_WORDS_MAX = 100;  // from this count on the guarded commands are refused
// Runs a command that needs the access word (0, 1, 128, 129, 131, 132): checks the word against
// the card's and its lock-out count, then runs it. One such command runs at a time in the driver;
// another that comes meanwhile waits its turn. A flash sequence belongs to the file whose open
// started it: the flash commands of every other file get TELVO_CONTR_BUSY until it ends.
NTSTATUS qelacc_debug_guarded(PCAN_NODE node, PCAN_OPEN_HANDLE file, CanDebugCommand *command);
// The card goes away: ends the flash sequence of a file on the card (one that was never closed)
// and frees the driver-wide page buffers.
void qelacc_flash_release(PCAN_CARD card);
// The file closes (qelacc_ctrl_close): ends its flash sequence (an updater that ended without
// its close) and frees the page buffers. Called with the file's net mutex held.
void qelacc_flash_release_file(PCAN_OPEN_HANDLE file);

// ---- Register and ring dumps (unconditional debug print) ---------------------------------------
// `features` is the board's feature word (bits 16-31 of overview register 0x04).
void qelacc_dump_overview_regs(PCAN_CARD card, USHORT features, ULONG flags);
// Flags bits 0-11 select the CAN cores.
void qelacc_dump_core_regs(PCAN_CARD card, USHORT features, ULONG flags);
// Flags: bits 0-11 rings, 12-19 messages per ring, bit 24 the memory block, 25 the counters,
// 26 the rings.
void qelacc_busmaster_dump(PCAN_CARD card, ULONG flags);
// Appends the status fields of a status word to a 512-byte line at `position`; returns the new
// position.
ULONG qelacc_format_fifo_status(PCHAR line, ULONG position, ULONG status);
