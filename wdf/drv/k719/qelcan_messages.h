// The driver's message table: the texts the event viewer shows for the driver's entries (%1 the
// reporting object, %2 and on the entry's insertion strings), in English (United States).
#pragma once

#include <ntddk.h>

typedef struct _QELCAN_MESSAGE {
    ULONG id;    // severity bits 31-30, facility 7, code bits 15-0
    PCWSTR text; // ends with a line break
} QELCAN_MESSAGE;

// Every message of the table, in identifier order.
const QELCAN_MESSAGE *qelcan_messages(PULONG count);
// The text of a message, null for an identifier the table does not hold.
PCWSTR qelcan_message_text(ULONG id);
