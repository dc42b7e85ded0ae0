// Each thread's own overlapped record for the synchronous requests, kept in the library's
// thread-local slot from the thread's first request to its end.
#pragma once

#include "library.h"

namespace telvo {

// The calling thread's record, made on first use: a zero-filled record whose event is a
// manual-reset event created signalled. Null when it cannot be made; *error then holds the
// platform's error and nothing was left behind.
OVERLAPPED *thread_overlapped(DWORD *error);
// Closes the calling thread's record's event, frees the record and clears the slot.
void free_thread_overlapped();

}  // namespace telvo
