// Entries of the driver's message table in the system event log, and the start-failure reasons
// that go with them into the device value FailReasonCode.
#pragma once

#include <ntddk.h>

#include "qelcan_card.h"

// Message identifiers: severity in bits 31-30, facility 7, code in bits 15-0.
#define QELCAN_MSG_BOARD_INFO 0x40070005u        // %2 card, %3 identifier, %4..%10 versions
#define QELCAN_MSG_BOARD_REFUSED 0xC0070003u     // %2 card; unique value BOARD_REFUSED_...
#define QELCAN_MSG_LINK_CREATED 0x40070013u      // %2 link name, %3 friendly name
#define QELCAN_MSG_NET_DEVICE_FAILED 0xC0070006u // %2 net (hex), %3 card
#define QELCAN_MSG_NO_RESOURCES 0xC0070007u      // %2 card
#define QELCAN_MSG_FW_INCOMPATIBLE 0xC007000Bu   // %2 card
#define QELCAN_MSG_INTERFACE_FAILED 0xC0070015u  // %2 card

// FailReasonCode: (code part of the entry's identifier << 8) + low byte of its unique value.
inline constexpr ULONG qelcan_fail_reason(ULONG message, ULONG unique) {
    return ((message & 0xFFFFu) << 8) + (unique & 0xFFu);
}

// Writes one entry for the I/O object (a device object, or the driver object when no device
// exists). An entry that would exceed the platform's maximum keeps only its identifier and
// unique value. STATUS_NO_MEMORY when the system has no entry; nothing is logged then.
NTSTATUS qelcan_log_event(PVOID io_object, ULONG message, ULONG unique, USHORT dump_bytes, const VOID *dump,
                          ULONG string_count, ...);
// The card's system device object, for qelcan_log_event.
PVOID qelcan_card_io_object(PCAN_CARD card);
// The board-information entry, and the firmware-compatibility entry with its FailReasonCode
// when the board's firmware does not fit the driver.
void qelcan_log_board_info(PCAN_CARD card);
// The board-identification entry with its FailReasonCode when the board attach refused what the
// board reports (the card's refusal field); nothing otherwise.
void qelcan_log_board_refused(PCAN_CARD card);
