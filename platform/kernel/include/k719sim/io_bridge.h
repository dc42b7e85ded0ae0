// The bridge between the user-mode stand-in and the I/O manager of the kernel stand-in: the
// simulated machine runs in the process that uses it, so a user-mode call reaches the I/O
// manager as a function call. The header uses no platform types, so that user-mode code can
// include it beside its own platform header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "k719sim/device_request.h"
#include "k719sim/status_conversion.h"

namespace sim::io {

struct File;  // a file object of the I/O manager

// Opens a file on a device by its kernel path ("\??\CAN0\0": the link CAN0, file name "\0").
// The driver's file-create callback runs in the calling thread. Returns the status; on success
// *file holds the file with its one handle. A missing link gives STATUS_OBJECT_PATH_NOT_FOUND
// when a name follows it, else STATUS_OBJECT_NAME_NOT_FOUND. `access` holds the generic access
// bits (0x80000000 read, 0x40000000 write, 0x10000000 all).
int32_t open_file(std::u16string_view path, uint32_t access, File **file);

// The file's handle is closed: requests of the file still waiting in a queue end as cancelled
// and the driver's cleanup callback runs in the calling thread. The file object is closed (the
// driver's close callback) when its last request has completed.
void close_handle(File *file);

// Keeps the file object for a call that uses it while another thread may close the handle.
void file_reference(File *file);
void file_dereference(File *file);

// Sends a device-control request. Returns its final status with *information (the returned
// bytes; 0 for an error status), or kStatusPending: then the completion routine is called once,
// in the thread that completes the request, with the final status and the returned bytes, after
// the output has been copied back. The completion routine is never called for a request that
// this call reports as done.
int32_t device_control(File *file, const DeviceRequest &request, uint64_t *information);

// Starts the cancellation of the file's outstanding requests sent with the tag (every tag when
// null), and only of those the calling thread sent when asked. Returns the number of requests
// whose cancellation started; cancel routines run in the calling thread.
size_t cancel(File *file, const void *tag, bool calling_thread_only);

}  // namespace sim::io
