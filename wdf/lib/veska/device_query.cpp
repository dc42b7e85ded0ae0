// What the API library reports about a board's first net, as display texts. The provider does
// not link against the library: it loads it by name and takes its functions by name.
#include <cstdio>
#include <cstring>
#include <string>

#include "k719_ioctl.h"
#include "telvo.h"
#include "veska.h"

namespace {

using CanOpenFn = uint32_t (*)(uint32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, CAN_HANDLE *);
using CanCloseFn = uint32_t (*)(CAN_HANDLE);
using CanStatusFn = uint32_t (*)(CAN_HANDLE, CanStatusInfo *);
using CanIoctlFn = uint32_t (*)(CAN_HANDLE, uint32_t, void *);

// The position is the mapping: QueryDeviceInfo uses the board's ctrl_type as a direct index, so a
// name inserted or moved here relabels the controllers after it. New names go at the end.
constexpr const char *kControllers[] = {
    "SJA1000",   "Intel C527", "MBxxxxx MCU",  "LPC2xxx MCU", "Freescale MCU", "Atmel ARM",
    "qel ACC",   "STM32Fxx MCU", "Bosch CC770", "SPEAr320",   "iMX MCU",       "TI AM335x",
    "MCP2515",   "Bosch M_CAN", "CAST IP Core", "Reserved",   "qel LIN",       "SAM E70",
};
constexpr size_t kControllerCount = sizeof(kControllers) / sizeof(kControllers[0]);
// Pins the table's length, so that adding or dropping a name without updating the count stops the
// build.
static_assert(kControllerCount == 18);

// N is deduced from the destination array, so snprintf cuts the text to fit and terminates it. The
// parts print in hexadecimal: a part of 10 shows as A.
template <size_t N>
void version_text(char (&out)[N], uint16_t word) {
    std::snprintf(out, N, "%X.%X.%X", CAN_VERSION_MAJOR(word), CAN_VERSION_MINOR(word), CAN_VERSION_PATCH(word));
}

template <size_t N>
void set_text(char (&out)[N], const char *text) {
    std::snprintf(out, N, "%s", text);
}

constexpr const char kFirmwareNotice[] =
    "Your CAN hardware requires a firmware update\nand is not operable until this is performed !!\n\n"
    "Please refer to the TELVO Installation Manual for\ninformation how to update the firmware.";

// The API library from the machine's system directory, else from the provider's own directory,
// "telvo" before "telvo64": never from wherever else the loader's search would find a file of
// that name, so that the environment cannot choose the library that runs.
HMODULE load_api_library() {
    // The directory stays empty when the path can't be had. A returned length equal to the buffer
    // size means a truncated path, which is rejected as well.
    char own[4096] = {};
    const DWORD length = GetModuleFileNameA(g_veska.module, own, sizeof own);
    std::string beside;
    if (length > 0 && length < sizeof own) {
        beside.assign(own, length);
        const size_t separator = beside.find_last_of("\\/");
        // Keeps the trailing separator so a file name can be appended directly: "C:\veska\x.dll"
        // becomes "C:\veska\".
        beside.resize(separator == std::string::npos ? 0 : separator + 1);
    }
    // Both places are tried for one name before the next name, so a "telvo.dll" beside the
    // provider wins over a "telvo64.dll" in the system directory.
    for (const char *name : {"telvo.dll", "telvo64.dll"}) {
        if (HMODULE library = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return library;
        // With an empty directory the call would pass a bare file name and bring back the loader's
        // full search, hence the test.
        if (!beside.empty())
            if (HMODULE library = LoadLibraryA((beside + name).c_str())) return library;
    }
    return nullptr;
}

}  // namespace

// Returns 0 if the library can't be loaded, lacks open, close or status, or can't open the net;
// otherwise 1, even when single queries fail. The texts start as "n/a" and each successful query
// replaces its own. The numeric fields and firmware_update are written only on success or on a
// firmware complaint, so the caller must pass them in with sensible starting values. The context
// may be null.
int QueryDeviceInfo(uint32_t net, DeviceInfoStrings *info, DevicePageContext *context) {
    set_text(info->driver_version, "n/a");
    set_text(info->hardware_version, "n/a");
    set_text(info->firmware_version, "n/a");
    set_text(info->serial, "n/a");
    set_text(info->ts_frequency, "n/a");
    set_text(info->controller, "n/a");

    HMODULE library = load_api_library();
    if (!library) return 0;

    auto can_open = proc_as<CanOpenFn>(GetProcAddress(library, "canOpen"));
    auto can_close = proc_as<CanCloseFn>(GetProcAddress(library, "canClose"));
    auto can_status = proc_as<CanStatusFn>(GetProcAddress(library, "canStatus"));
    auto can_ioctl = proc_as<CanIoctlFn>(GetProcAddress(library, "canIoctl"));
    // canIoctl is left out of this test on purpose: without it the status texts are still filled
    // and only the ioctl queries are skipped.
    if (!can_open || !can_close || !can_status) {
        FreeLibrary(library);
        return 0;
    }

    CAN_HANDLE handle = CAN_INVALID_HANDLE;
    if (can_open(net, 0, 2, 2, 1000, 1000, &handle) != TELVO_SUCCESS) {
        FreeLibrary(library);
        return 0;
    }

    CanStatusInfo status{};
    if (can_status(handle, &status) == TELVO_SUCCESS) {
        // A version of zero stays "n/a" instead of being shown as a row of zeros.
        if (status.fw_version)
            version_text(info->firmware_version, status.fw_version);
        else
            set_text(info->firmware_version, "n/a");
        version_text(info->driver_version, status.drv_version);
        version_text(info->hardware_version, status.hw_version);
        info->hardware_status = static_cast<uint16_t>(CAN_STATUS_INFO_BOARD_STATUS(status.board_status));
        info->features = status.features;
        // The driver settings dialog reads this later to decide whether its trace boxes can be
        // used.
        if (context) context->driver_version = status.drv_version;
    }

    if (can_ioctl) {
        uint32_t serial = 0;
        uint32_t result = can_ioctl(handle, CANCMD_GET_SERIAL, &serial);
        // Any of the first three queries can raise this flag and none clears it, so several
        // complaints still lead to a single message at the end.
        if (result == TELVO_INVALID_FIRMWARE) info->firmware_update = 1;
        if (result == TELVO_SUCCESS) {
            // The top two groups of four bits become letters from A to P and the low 24 bits a
            // decimal number padded to at least six digits. For 0x12000123 the groups are 1 and 2
            // and the rest is 291, giving "BC000291". Zero counts as no serial.
            if (serial == 0)
                set_text(info->serial, "n/a");
            else
                std::snprintf(info->serial, sizeof(info->serial), "%c%c%06ld", 'A' + static_cast<int>(serial >> 28),
                              'A' + static_cast<int>((serial >> 24) & 0xF), static_cast<long>(serial & 0xFFFFFF));
        }

        uint64_t frequency = 0;
        result = can_ioctl(handle, CANCMD_GET_TS_FREQ, &frequency);
        if (result == TELVO_INVALID_FIRMWARE) info->firmware_update = 1;
        if (result == TELVO_SUCCESS) {
            // The exact value is kept beside the text, because the text drops the fraction:
            // 80000000 gives "80 MHz", and so does 80500000.
            info->ts_frequency_hz = frequency;
            std::snprintf(info->ts_frequency, sizeof(info->ts_frequency), "%d MHz",
                          static_cast<int>(frequency / 1000000));
        }

        NUC_BITRATE_INFO bitrate{};
        result = can_ioctl(handle, CANCMD_GET_BITRATE_INFO, &bitrate);
        if (result == TELVO_INVALID_FIRMWARE) info->firmware_update = 1;
        // The bound check protects the table lookup; a code of 18 or more leaves "n/a". Type 13
        // with a clock of 80000000 reads "Bosch M_CAN @ 80 MHz".
        if (result == TELVO_SUCCESS && bitrate.ctrl_type < kControllerCount)
            std::snprintf(info->controller, sizeof(info->controller), "%s @ %d MHz", kControllers[bitrate.ctrl_type],
                          static_cast<int>(bitrate.clock / 1000000));

        CanBoardInfo board{};
        // Must come after the status query, whose features it overwrites. The firmware text is
        // replaced only when both versions are non-zero; otherwise the single version from the
        // status stays.
        if (can_ioctl(handle, CANCMD_GET_INFO, &board) == TELVO_SUCCESS) {
            if (board.fw_version && board.fw2_version)
                std::snprintf(info->firmware_version, sizeof(info->firmware_version), "%X.%X.%X / %X.%X.%X",
                              CAN_VERSION_MAJOR(board.fw_version), CAN_VERSION_MINOR(board.fw_version),
                              CAN_VERSION_PATCH(board.fw_version), CAN_VERSION_MAJOR(board.fw2_version),
                              CAN_VERSION_MINOR(board.fw2_version), CAN_VERSION_PATCH(board.fw2_version));
            info->ports = board.net_count;
            info->lin_ports = board.lin_count;
            info->features = board.features;
        }
    }

    can_close(handle);

    // Shown after the handle is closed, since the message box blocks until the user answers and
    // the net would stay open meanwhile.
    if (info->firmware_update) MessageBoxA(nullptr, kFirmwareNotice, "Important Notice", MB_OK | MB_ICONWARNING);
    // The library stays loaded for the rest of the process.
    return 1;
}
