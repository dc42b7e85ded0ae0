// A small driver for the tests of the I/O manager and of the user-mode stand-in: one device
// "\Device\CAN0" with its links, a parallel power-managed default queue and file callbacks.
// This header uses no platform types, so user-mode tests can include it beside windows.h.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace io_test {

constexpr uint32_t request_code(uint32_t function, uint32_t access = 0, uint32_t method = 0) {
    return (0x8000u << 16) | (access << 14) | (function << 2) | method;
}

// Input of kReply: the driver fills the whole output buffer with `fill`, then completes the
// request with `status` and `information`.
struct ReplyOrder {
    int32_t status;
    uint32_t information;
    uint8_t fill;
    uint8_t reserved[3];
};

constexpr uint32_t kReply = request_code(0x900);
// Completes with success and the output length as the returned bytes.
constexpr uint32_t kEcho = request_code(0x901);
// Held by the driver, marked cancellable, until complete_held(), a cancel, the file's cleanup
// or the stop callback ends it.
constexpr uint32_t kHold = request_code(0x902);
// Retrieves the input and the output buffer with at least 8 bytes each; completes with the
// first refusal, else with success and 8 bytes.
constexpr uint32_t kRecords = request_code(0x903);
// Needs write access to the file.
constexpr uint32_t kWriteAccess = request_code(0x904, 2);

struct Options {
    std::u16string device_name = u"\\Device\\CAN0";
    std::vector<std::u16string> links = {u"\\DosDevices\\CAN0"};
    bool exclusive = false;
    bool working = true;                     // the device enters the working state when loaded
    bool complete_held_at_cleanup = true;    // cleanup ends the file's held requests as cancelled
};

struct Counters {
    int creates = 0, cleanups = 0, closes = 0, cancels = 0, stops = 0;
    std::u16string file_name;  // of the last create
    size_t file_name_capacity = 0;
    std::thread::id create_thread, cleanup_thread, close_thread, cancel_thread;
};

// Creates the driver and its device; one at a time in a process. A file name "\refuse" makes
// the create fail with STATUS_NO_SUCH_DEVICE.
bool load(const Options &options = {});
void unload();
bool loaded();
// Deletes the device as removal does, leaving the driver loaded.
void remove_device();
Counters counters();

size_t held();
// Completes the oldest held request; false when none is held or its cancel routine owns it.
bool complete_held(int32_t status, uint32_t information, uint8_t fill);

// The device's default queue and power state, as the driver or the machine changes them.
void start_queue();
void stop_queue(bool wait);
void purge_queue(bool wait);
void enter_working();
void leave_working();

}  // namespace io_test
