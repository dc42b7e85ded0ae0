// The process-wide table of live handle records. A handle value is a number that the table
// gives once and never again in the process: a closed, stale or made-up handle is refused
// before anything is read through it, also when a later open got the memory of its record, and
// the record of a call in progress stays allocated through another thread's canClose.
#pragma once

#include <cstddef>

#include "library.h"
#include "pending_requests.h"

namespace telvo {

// A zero-filled record with the open kind tag, no device and one reference, not yet in the
// table; null when memory ran out.
CanHandleRecord *new_record();
// Frees a record that never entered the table.
void free_record(CanHandleRecord *record);

// The overlapped requests in progress on the record's handle.
PendingRequests &pending_requests(CanHandleRecord *record);

// Enters an opened record into the table and gives its handle, a value no other open of the
// process had or will have.
CAN_HANDLE publish(CanHandleRecord *record);

// Takes a reference on the record of an open handle; null for anything else.
CanHandleRecord *acquire(CAN_HANDLE handle);
// Drops a reference; the last one frees the record.
void release(CanHandleRecord *record);

// Takes the handle away for canClose: the tag changes to 0 and the table forgets the handle, in
// one step under the table's lock, so that of two closes exactly one gets the record. The
// opening reference stays for the caller to drop.
CanHandleRecord *take_for_close(CAN_HANDLE handle);

// Handles open now.
size_t live_handles();

// The record of an open handle without a reference (what a plug-in sees of it); null for
// anything else. For inspection only: the record may go with the handle's close.
CanHandleRecord *record_of(CAN_HANDLE handle);

}  // namespace telvo
