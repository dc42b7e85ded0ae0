// The process-wide table of live handle records. A handle value is trusted only when the table
// holds it: a closed, stale or made-up handle is refused before anything in it is read, and the
// record of a call in progress stays allocated through another thread's canClose.
#pragma once

#include <cstddef>

#include "library.h"

namespace telvo {

// A zero-filled record with the open kind tag, no device and one reference, not yet in the
// table; null when memory ran out.
CanHandleRecord *new_record();
// Frees a record that never entered the table.
void free_record(CanHandleRecord *record);

// Enters an opened record into the table: from now on its address is a handle.
void publish(CanHandleRecord *record);

// Takes a reference on the record of an open handle; false for anything else.
bool acquire(CAN_HANDLE handle);
// Drops a reference; the last one frees the record.
void release(CanHandleRecord *record);

// Takes the handle away for canClose: the tag changes to 0 and the table forgets the record, in
// one step under the table's lock, so that of two closes exactly one gets the record. The
// opening reference stays for the caller to drop.
CanHandleRecord *take_for_close(CAN_HANDLE handle);

// Handles open now.
size_t live_handles();

}  // namespace telvo
