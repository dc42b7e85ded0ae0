// Pieces of the transmit-object commands shared between the command switch and the schedule.
// Every function runs with the net mutex held.
#pragma once

#include "nucleus.h"

// Command 5: one schedule record through slot 4.
NTSTATUS nuc_txobj_schedule_set(PCAN_OPEN_HANDLE handle, POCB o, PNUC_NODE n);
// Commands 6 and 7.
NTSTATUS nuc_txobj_sched_start(PCAN_OPEN_HANDLE handle, POCB o, PCAN_NODE node);
NTSTATUS nuc_txobj_sched_stop(PCAN_OPEN_HANDLE handle, POCB o, PNUC_NODE n);
// Grows the handle's pool so that its armed and scheduled objects find entries for their copies.
void nuc_txobj_reserve_copies(POCB o);
