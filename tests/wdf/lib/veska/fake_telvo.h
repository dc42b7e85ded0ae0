// An API library whose answers a test sets, provided to the process as "telvo.dll" (or
// "telvo64.dll") so that the provider loads it by name.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "k719_ioctl.h"
#include "k719sim/win32_control.h"
#include "telvo.h"

namespace fake_telvo {

// Plays the API library for the provider: four functions answer from one shared record and note in
// it what they were asked. A test calls reset(), offers the functions with provide() and changes
// answers() as needed. The functions read the record when they are called, so changes made after
// provide() still count. The record lives as long as the process, which is why reset() is needed
// between tests.
struct Answers {
    uint32_t open_result = TELVO_SUCCESS;
    uint32_t status_result = TELVO_SUCCESS;
    // The first three numbers are the hardware, firmware and driver versions, shown as 1.0.5,
    // 2.0.3 and 4.2.1.
    CanStatusInfo status{0x1005, 0x2003, 0x4201, 0x5105, 0, "CAN_PCIE719", 0x8E2};
    uint32_t serial_result = TELVO_SUCCESS, serial = 0x010004D2;
    uint32_t freq_result = TELVO_SUCCESS;
    uint64_t freq = 80000000;
    uint32_t bitrate_result = TELVO_SUCCESS;
    // Zero until reset() fills in the clock and controller type.
    NUC_BITRATE_INFO bitrate{};
    uint32_t info_result = TELVO_SUCCESS;
    CanBoardInfo info{};
    // What the provider asked.
    std::vector<uint32_t> open_args;
    std::vector<uint32_t> commands;
    int opens = 0, closes = 0;
};

// The static local of an inline function is one object for the whole program, so the tests and the
// library functions see the same record.
inline Answers &answers() {
    static Answers a;
    return a;
}

inline CAN_HANDLE kHandle = reinterpret_cast<CAN_HANDLE>(0x1234);

// The arguments are noted before the result is decided, so a refused open is recorded too; the
// handle is then left unwritten.
inline uint32_t canOpen(uint32_t net, uint32_t mode, int32_t tx, int32_t rx, int32_t txt, int32_t rxt, CAN_HANDLE *h) {
    Answers &a = answers();
    a.open_args = {net, mode, static_cast<uint32_t>(tx), static_cast<uint32_t>(rx), static_cast<uint32_t>(txt),
                   static_cast<uint32_t>(rxt)};
    ++a.opens;
    if (a.open_result != TELVO_SUCCESS) return a.open_result;
    *h = kHandle;
    return TELVO_SUCCESS;
}
inline uint32_t canClose(CAN_HANDLE) {
    ++answers().closes;
    return TELVO_SUCCESS;
}
inline uint32_t canStatus(CAN_HANDLE, CanStatusInfo *s) {
    if (answers().status_result == TELVO_SUCCESS) *s = answers().status;
    return answers().status_result;
}
// Notes each command, even one it refuses, and writes to the argument only on success. The
// caller's buffer must hold 4 bytes for the serial, 8 for the frequency, or the whole structure.
inline uint32_t canIoctl(CAN_HANDLE, uint32_t command, void *argument) {
    Answers &a = answers();
    a.commands.push_back(command);
    switch (command) {
        case CANCMD_GET_SERIAL:
            if (a.serial_result == TELVO_SUCCESS) std::memcpy(argument, &a.serial, 4);
            return a.serial_result;
        case CANCMD_GET_TS_FREQ:
            if (a.freq_result == TELVO_SUCCESS) std::memcpy(argument, &a.freq, 8);
            return a.freq_result;
        case CANCMD_GET_BITRATE_INFO:
            if (a.bitrate_result == TELVO_SUCCESS) std::memcpy(argument, &a.bitrate, sizeof(a.bitrate));
            return a.bitrate_result;
        case CANCMD_GET_INFO:
            if (a.info_result == TELVO_SUCCESS) std::memcpy(argument, &a.info, sizeof(a.info));
            return a.info_result;
        default: return TELVO_INVALID_PARAMETER;
    }
}

template <typename F>
sim::win32::ProcAddress address(F *f) {
    // The pointer passes through the generic void (*)() type on its way; it must be cast back to
    // its real type before being called.
    return reinterpret_cast<sim::win32::ProcAddress>(reinterpret_cast<void (*)()>(f));
}

// Provides the library under the file name with the exports named (all four by default).
inline void provide(const std::string &file = "telvo.dll",
                    std::vector<std::string> names = {"canOpen", "canClose", "canStatus", "canIoctl"}) {
    std::vector<sim::win32::ProvidedExport> exports;
    // A name left out of the list is simply not exported, which is how a test makes a lookup fail.
    // Unknown names are skipped.
    for (const std::string &n : names) {
        if (n == "canOpen") exports.push_back({n, address(&canOpen)});
        if (n == "canClose") exports.push_back({n, address(&canClose)});
        if (n == "canStatus") exports.push_back({n, address(&canStatus)});
        if (n == "canIoctl") exports.push_back({n, address(&canIoctl)});
    }
    sim::win32::provide_module(file, exports);
}

inline void reset() {
    // Also clears the recorded arguments, commands and counters.
    answers() = Answers{};
    answers().bitrate.clock = 80000000;
    answers().bitrate.ctrl_type = 6;
    answers().info.fw_version = 0x2003;
    answers().info.net_count = 2;
    answers().info.features = 0x0000CFFA;
}

}  // namespace fake_telvo
