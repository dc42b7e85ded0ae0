// The process's handle table: device files and events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "k719sim/device_request.h"
#include "windows.h"

namespace sim::win32 {

class EventObject {
public:
    EventObject(bool manual_reset, bool signalled) : manual_(manual_reset), word_(signalled ? 1 : 0) {}
    void set();
    void reset();
    // False when the time ran out.
    bool wait(DWORD milliseconds);

private:
    const bool manual_;
    std::atomic<int32_t> word_;  // waiters sleep on it (see events.cpp)
};

// ---- Device files ------------------------------------------------------------------------------
// A device file lives in the machine: the one booted in this process (the embedded machine) or
// the machine host of the state directory. A transport reaches it; the handle keeps the
// transport's number of the file.
using sim::io::CompletionRoutine;
using sim::io::DeviceRequest;
using sim::io::kStatusPending;

struct DeviceTransport {
    // Opens the kernel path ("\??\CAN0\0"); the status, and the file on success.
    int32_t (*open)(std::u16string_view kernel_path, uint32_t access, uint64_t *file);
    // The handle is closed: cleanup runs before this returns.
    void (*close)(uint64_t file);
    // Keep the file for a call while another thread may close the handle.
    void (*reference)(uint64_t file);
    void (*dereference)(uint64_t file);
    // The final status with *information, or kStatusPending: then the completion routine is
    // called once, after the output has been written, with the final status and returned bytes.
    int32_t (*device_control)(uint64_t file, const DeviceRequest &request, uint64_t *information);
    // Starts the cancellation of the file's requests with the tag (every tag when null), only of
    // the calling thread's when asked; the number found.
    size_t (*cancel)(uint64_t file, const void *tag, bool calling_thread_only);
    // The calling thread waits until its pending request with the tag is done or the deadline
    // passed (time_point::max(): none), when the transport can do that better than a wait for the
    // completion's signal (null, or false: it cannot).
    bool (*await)(const void *tag, std::chrono::steady_clock::time_point deadline);
};

// The machine booted in this process, or null when the program carries none.
const DeviceTransport *embedded_transport();
// The machine host of the state directory.
const DeviceTransport &host_transport();

struct HandleEntry {
    std::shared_ptr<EventObject> event;
    const DeviceTransport *transport = nullptr;  // a device file's; null for other objects
    uint64_t file = 0;
    bool overlapped = false;  // opened with FILE_FLAG_OVERLAPPED
};

HANDLE insert_handle(HandleEntry entry);
std::shared_ptr<EventObject> event_of(HANDLE handle);

// A device file with a reference for the call; empty when the handle is not one.
class FileRef {
public:
    FileRef() = default;
    FileRef(const DeviceTransport *transport, uint64_t file) : transport_(transport), file_(file) {}
    ~FileRef() { release(); }
    // Gives the reference back before the end of the scope.
    void release() {
        if (transport_) transport_->dereference(file_);
        transport_ = nullptr;
    }
    FileRef(FileRef &&other) noexcept : transport_(other.transport_), file_(other.file_) { other.transport_ = nullptr; }
    FileRef(const FileRef &) = delete;
    FileRef &operator=(const FileRef &) = delete;
    FileRef &operator=(FileRef &&) = delete;
    explicit operator bool() const { return transport_ != nullptr; }
    const DeviceTransport &transport() const { return *transport_; }
    uint64_t file() const { return file_; }

private:
    const DeviceTransport *transport_ = nullptr;
    uint64_t file_ = 0;
};
FileRef file_of(HANDLE handle, bool *overlapped);

// Boots the simulated machine on the first device open (boot_hook.cpp); true when this process
// has a machine of its own.
bool boot_if_needed();
// Whether this process has a machine of its own (booted or not yet).
bool has_own_machine();

}  // namespace sim::win32
