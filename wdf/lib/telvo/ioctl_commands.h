// The canIoctl commands of the driver back end: each command number with the device-control
// request it issues and the form of its argument.
#pragma once

#include <cstdint>
#include <span>

namespace telvo {

enum class ArgForm : uint8_t {
    None,   // no buffer; the argument is not looked at
    In,     // the argument is an input record of `in` bytes
    Out,    // the argument is an output record of `out` bytes
    InOut,  // one record, `in` bytes sent and `out` bytes returned in it
};

// Commands whose argument the library rebuilds or answers itself.
enum class Special : uint8_t {
    None,
    ReadTimeout,   // a 32-bit value sent as CanTimeouts {-1, value}
    WriteTimeout,  // a 32-bit value sent as CanTimeouts {value, -1}
    BusStats,      // a record fetches the statistics, NULL resets them
    DeviceHandle,  // answered in the library
    BoardInfo,     // the record is prefilled with the library's version and build text
    QueueSizes,    // two 16-bit values sent as CanQueueSizes
};

struct IoctlCommand {
    uint32_t number;
    uint32_t code;  // the request; 0 for a command answered in the library
    ArgForm form;
    uint16_t in;
    uint16_t out;
    Special special;
};

std::span<const IoctlCommand> ioctl_commands();
// The row of a command number, or null.
const IoctlCommand *find_ioctl_command(uint32_t number);

}  // namespace telvo
