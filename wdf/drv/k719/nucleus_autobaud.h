// What the bit-rate setting and the auto-baud steps share: the candidate walk of auto-baud.
#pragma once

#include "nucleus.h"
#include "nucleus_commands.h"

// Starts the walk at the first candidate of the net's candidate mask.
void nuc_autobaud_first(PNUC_NODE n);
// Decodes the current candidate into `info`; `word` gets its register word (listen-only not
// added). STATUS_NOT_IMPLEMENTED: the controller type has no decode, `word` is the candidate's
// code.
NTSTATUS nuc_autobaud_decode(PCAN_NODE node, PNUC_BITRATE_INFO info, PULONG word);
// Switches the controller's auto-baud detection on (it answers STATUS_DEVICE_BUSY: detection
// runs until switched off) or off.
void nuc_autobaud_detection(PCAN_NODE node, bool on);
// Copies decoded details into the net's, keeping the net's code and its pending code.
void nuc_bitrate_take(PNUC_NODE n, const NUC_BITRATE_INFO &info);
// Controller command 4 with a register word.
NTSTATUS nuc_bitrate_program(PCAN_NODE node, PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, ULONG word,
                             PULONG announce);
