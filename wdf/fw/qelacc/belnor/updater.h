// The firmware updater belnor: lists its images, reads a board's versions and identity through
// the API library, picks the image that fits, asks the user, and programs the board's FPGA
// configuration flash through the driver's flash commands.
//
//   belnor [-f] net-number
#pragma once

#include <cstdint>
#include <cstdio>

#include "firmware_images.h"
#include "telvo.h"

namespace belnor {

// The five exports of the API library the updater uses.
struct TelvoApi {
    uint32_t (*open)(uint32_t net, uint32_t mode, int32_t txqueuesize, int32_t rxqueuesize, int32_t txtimeout,
                     int32_t rxtimeout, CAN_HANDLE *handle);
    uint32_t (*status)(CAN_HANDLE handle, CanStatusInfo *status);
    uint32_t (*ioctl)(CAN_HANDLE handle, uint32_t command, void *argument);
    uint32_t (*format_error)(uint32_t error, uint32_t type, char *buffer, uint32_t bufsize);
    uint32_t (*close)(CAN_HANDLE handle);
};

// The library's own exports.
extern const TelvoApi kTelvoApi;

struct Console {
    std::FILE *out;                  // every message
    std::FILE *in;                   // the answer to the confirmation
    void (*sleep_ms)(uint32_t ms);   // the pause after a failed page commit
};

struct Environment {
    const TelvoApi *api;
    Console console;
    const FirmwareImageTable *images;
};

// What the program returns.
enum ExitCode : int {
    kExitOk = 0,                 // programmed, or declined at the confirmation
    kExitUsage = -1,             // bad command line, corrupt image, open failed, image too large
    kExitVersions = -2,          // version request failed (API library too old included)
    kExitNoImage = -3,           // no carried image fits the board
    kExitNotFamily = -4,         // the board identifier names no family of the default card list
    kExitEnter = -5,             // no CAN FD on the board, or entering flash mode failed
    kExitErase = -6,
    kExitProgram = -7,
    kExitLeave = -8,             // leaving flash mode failed
    kExitDeviceNetCheck = -20,   // second status request failed
    kExitDeviceNet = -24,        // DeviceNet board
};

// The program version 2.7.1 (printed 2.7.01).
inline constexpr int kVersionMajor = 2, kVersionMinor = 7, kVersionPatch = 1;
inline constexpr char kProgramName[] = "belnor";

// Parameters of canOpen.
inline constexpr uint32_t kOpenMode = CAN_MODE_FD;
inline constexpr int32_t kOpenQueueSize = 2;
inline constexpr int32_t kOpenTimeoutMs = 1000;

// The lowest API library version the updater works with (3.1.0).
inline constexpr uint16_t kMinLibraryVersion = 0x3100;

// Runs the whole program: banner, listing, command line, and the update.
int updater_main(int argc, char **argv, const Environment &env);

// The text of a result code, at most 80 bytes with its terminator: canFormatError's message text,
// or the platform's text of an error number that the library's table does not name.
struct ErrorText {
    char text[80];
};
ErrorText error_text(const TelvoApi &api, uint32_t code);

}  // namespace belnor
