// Event records of a net: filling one, and reading the payloads of the commands that
// applications send to the board's units. The identifiers and payload layouts are the shared
// ones of telvo_events.h; the controller layer builds its events (controller state, error
// capture, timeslice ticks, answers) with the same helpers.
#pragma once

#include <ntddk.h>

#include "nucleus_records.h"
#include "telvo_events.h"

// Clears the record and makes it an event: identifier, `len` payload bytes (at most 8), lost
// counter 0, timestamp.
void nuc_event_fill(PNUC_MSG msg, ULONG id, const void *payload, UCHAR len, ULONG64 timestamp);

// The event classes of the identifier word.
enum class NucEventClass {
    none,      // not an event identifier
    driver,    // produced by the driver; may not be sent
    reserved,  // never produced; may not be sent
    user,      // may be sent; the board's units take the commands of the catalogue
};
NucEventClass nuc_event_class(ULONG id);
// The commands the board's units take: the timeslice commands on every CAN net, the GPIO
// commands on the net that serves the GPIO unit. Every other event sent completes with
// STATUS_INVALID_PARAMETER.
bool nuc_event_is_timeslice_command(ULONG id);
bool nuc_event_is_gpio_command(ULONG id);

// Counts of the controller-state event since the previous one. Filling the event caps them at
// 255 and clears them, so the next event counts afresh.
typedef struct _NUC_STATE_COUNTS {
    ULONG dma_stalls;
    ULONG ctrl_overruns;
} NUC_STATE_COUNTS, *PNUC_STATE_COUNTS;
// Controller state: bus state 0 ok, 1 warning, 2 error passive, 3 bus-off.
void nuc_event_ctrl_state(PNUC_MSG msg, ULONG bus_state, PNUC_STATE_COUNTS counts, ULONG64 timestamp);
// Error capture: bits 16..31 of the status word, the capture byte and the two error counters.
void nuc_event_error_capture(PNUC_MSG msg, ULONG status_word, UCHAR capture, UCHAR rx_errors, UCHAR tx_errors,
                             ULONG64 timestamp);

// Payload bytes of a command: the data length of its length byte taken as a DLC.
ULONG nuc_event_payload_len(const NUC_MSG *msg);
// The 64-bit value of a timeslice command (bytes 0..7, whatever the length).
ULONG64 nuc_event_value64(const NUC_MSG *msg);
// The GPIO configuration word of 0x400000E0; FALSE (nothing to change) below 4 payload bytes.
BOOLEAN nuc_event_gpio_config(const NUC_MSG *msg, PULONG config);
// Value and mask of 0x400000E1 and 0x400000E2: 32-bit from 8 payload bytes, 8-bit (mask first)
// from 2 to 7; FALSE (nothing to change) below 2.
BOOLEAN nuc_event_gpio_set(const NUC_MSG *msg, PULONG value, PULONG mask);
// The register after a masked write.
constexpr ULONG nuc_event_masked(ULONG reg, ULONG value, ULONG mask) { return (reg & ~mask) | (value & mask); }
// Answers: the command's identifier with a 64-bit (length 8) or 32-bit (length 4) value.
void nuc_event_answer64(PNUC_MSG msg, ULONG id, ULONG64 value, ULONG64 timestamp);
void nuc_event_answer32(PNUC_MSG msg, ULONG id, ULONG value, ULONG64 timestamp);
