// What the updater learns about the board and how it picks the image that fits it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "firmware_images.h"
#include "updater.h"

namespace belnor {

inline constexpr uint16_t kFeatureDeviceNet = 0x0004;
inline constexpr uint16_t kFeatureCanFd = 0x8000;

struct BoardVersions {
    uint16_t hardware = 0;
    uint16_t firmware = 0;
    uint16_t driver = 0;
    char id[14] = {};  // NUL-terminated, at most 13 characters
    uint16_t features = 0;
};

// The version request: the board's versions, identifier and features from canStatus. An API
// library older than 3.1.0 prints the required version and gives TELVO_INVALID_DRIVER.
uint32_t board_get_versions(const TelvoApi &api, CAN_HANDLE handle, BoardVersions *versions, std::FILE *out);

// Upper case; a leading "CAN_" is dropped when something follows it.
void normalise_board_id(char *id);

// Whether a token of the default card list occurs in the (normalised) identifier.
bool board_in_family(const char *id);

// The first entry whose card pattern is absent or occurs in the identifier and whose hardware
// id equals the low 8 bits of the hardware version word; -1 when none fits.
int select_image(const FirmwareImageTable &table, const char *id, uint16_t hardware_version);

}  // namespace belnor
