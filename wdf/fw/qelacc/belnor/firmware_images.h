// The FPGA configuration images the updater carries, the table that says which boards each one
// fits, and the version marker that gives an image its firmware version.
#pragma once

#include <cstdint>
#include <cstdio>

namespace belnor {

struct FirmwareImageEntry {
    const uint8_t *image;           // image data; null: no image
    int32_t length;                 // bytes of the image
    const char *description;        // FPGA type shown beside the card pattern; may be null
    const char *card_pattern;       // must occur in the board identifier; null matches every board
    uint32_t hardware_id;           // must equal the low 8 bits of the board's hardware version
    uint32_t max_size_override;     // 0: keep the table's maximum image size
};

inline constexpr int kImageCount = 3;

struct FirmwareImageTable {
    uint32_t max_image_size;  // largest image that may be programmed
    uint32_t reserved;        // 0
    FirmwareImageEntry entries[kImageCount];
};

inline constexpr uint32_t kMaxImageSize = 0x100000;
// Board-family tokens, ":"-separated: one must occur in the board identifier. The listing shows
// it in place of an absent card pattern.
inline constexpr char kDefaultCardList[] = "719:KORAB";

// The table of the images built into the program.
const FirmwareImageTable &firmware_image_table();

// The version word of an image: true when the image carries a valid marker (00 10 "CANL" at an
// even offset, the version word big-endian 8 bytes after its start). A second marker with the
// same version ends the scan; one with another version prints the internal-error box on `out`
// and gives false.
bool image_get_version(int32_t length, const uint8_t *image, uint16_t *version, std::FILE *out);

// Prints "Available FW images:" and a block for each entry. False, after the corruption message
// naming the entry's index, at the first entry without a valid marker.
bool image_list(const FirmwareImageTable &table, std::FILE *out);

// Version word parts: bits 15-12 major, 11-8 minor, 7-0 patch.
inline constexpr int version_major(uint16_t v) { return v >> 12; }
inline constexpr int version_minor(uint16_t v) { return (v >> 8) & 0xF; }
inline constexpr int version_patch(uint16_t v) { return v & 0xFF; }

}  // namespace belnor
