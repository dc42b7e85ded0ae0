// The device files of the machine booted in this process: the user-mode calls reach the kernel
// stand-in's I/O manager as function calls.
#include "handle_table.h"
#include "k719sim/io_bridge.h"

namespace sim::win32 {
namespace {

// The transport carries file objects as 64-bit integers; going through uintptr_t makes the
// conversion back to a pointer match the one in open.
sim::io::File *file_object(uint64_t file) { return reinterpret_cast<sim::io::File *>(static_cast<uintptr_t>(file)); }

// The output is written whatever the status, and stays 0 if open_file sets no object. Callers must
// go by the status.
int32_t open(std::u16string_view kernel_path, uint32_t access, uint64_t *file) {
    sim::io::File *object = nullptr;
    const int32_t status = sim::io::open_file(kernel_path, access, &object);
    *file = reinterpret_cast<uintptr_t>(object);
    return status;
}

void close(uint64_t file) { sim::io::close_handle(file_object(file)); }
void reference(uint64_t file) { sim::io::file_reference(file_object(file)); }
void dereference(uint64_t file) { sim::io::file_dereference(file_object(file)); }

// Request, byte count and status pass through unchanged, so any translation of the status is left
// to the caller.
int32_t device_control(uint64_t file, const DeviceRequest &request, uint64_t *information) {
    return sim::io::device_control(file_object(file), request, information);
}

size_t cancel(uint64_t file, const void *tag, bool calling_thread_only) {
    return sim::io::cancel(file_object(file), tag, calling_thread_only);
}

// Binds the functions above to the transport's slots. await has no function here, so code using
// the table must test it before calling.
constexpr DeviceTransport kEmbedded{
    .open = open,
    .close = close,
    .reference = reference,
    .dereference = dereference,
    .device_control = device_control,
    .cancel = cancel,
    .await = nullptr,
};

}  // namespace

// The table has static storage: the pointer stays valid and is not to be freed.
const DeviceTransport *embedded_transport() { return &kEmbedded; }

}  // namespace sim::win32
