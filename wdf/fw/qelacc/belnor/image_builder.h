// How the build makes the FPGA configuration images that the updater carries. The images are
// deterministic stand-ins for the FPGA designs, laid out as a serial configuration flash holds
// them:
//
//   0x00..0x1F   0xFF dummy words the configuration engine clocks out first
//   0x20..0x23   sync word 5A C3 71 9E
//   0x24..0x3F   header: "K719-CFG", FPGA type, variant, board family (8 bytes, NUL padded),
//                design length (big-endian 32-bit), CRC-32 of the design bytes (big-endian),
//                0xFF padding
//   0x40..used   configuration frames: 32-byte rows, a third of them all zeros (unused
//                logic), the others pseudo-random
//   used..end-13 0xFF (erased flash)
//   end-12       version marker: 00 10 'C' 'A' 'N' 'L', FPGA type, variant, version word
//                (big-endian), CRC-16 (CCITT) of every byte before it (big-endian)
//
// The marker is the only one in the image: make_firmware_image refuses (empty result) when the
// frames would hold another one at an even offset.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace belnor {

inline constexpr uint8_t kMarkerBytes[6] = {0x00, 0x10, 'C', 'A', 'N', 'L'};
inline constexpr size_t kMarkerLength = 12;  // marker, two free bytes, version, CRC-16

struct ImageRecipe {
    const char *family;   // board family the design is for ("719", "KORAB")
    uint8_t fpga_type;    // 22, 30
    uint8_t variant;      // index of the image in the updater's table
    uint32_t length;      // whole image
    uint32_t used;        // end of the configuration frames
    uint16_t version;     // firmware version word
};

namespace detail {

inline uint32_t crc32(const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

inline uint16_t crc16_ccitt(const uint8_t *p, size_t n) {
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        c = static_cast<uint16_t>(c ^ (p[i] << 8));
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    }
    return c;
}

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace detail

// Offsets of every marker at an even offset whose version bytes lie inside the image.
inline std::vector<size_t> find_markers(const uint8_t *image, size_t length) {
    std::vector<size_t> at;
    for (size_t i = 0; i + 9 < length; i += 2) {
        if (std::memcmp(image + i, kMarkerBytes, sizeof kMarkerBytes) == 0) at.push_back(i);
    }
    return at;
}

inline std::vector<uint8_t> make_firmware_image(const ImageRecipe &recipe) {
    constexpr uint32_t kFrames = 0x40;
    if (recipe.length < kFrames + kMarkerLength + 16 || recipe.used < kFrames ||
        recipe.used > recipe.length - kMarkerLength - 4)
        return {};
    std::vector<uint8_t> image(recipe.length, 0xFF);
    static constexpr uint8_t kSync[4] = {0x5A, 0xC3, 0x71, 0x9E};
    std::copy(std::begin(kSync), std::end(kSync), image.begin() + 0x20);

    uint32_t state = 0x719u << 16 | uint32_t{recipe.fpga_type} << 8 | recipe.variant;
    state ^= 0x9E3779B9u;
    auto next = [&state] {  // xorshift32
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (uint32_t row = kFrames; row < recipe.used; row += 32) {
        const uint32_t end = std::min(row + 32, recipe.used);
        const bool blank = next() % 3 == 0;
        for (uint32_t i = row; i < end; ++i) image[i] = blank ? 0x00 : static_cast<uint8_t>(next() >> 11);
    }

    uint8_t *h = image.data() + 0x24;
    std::memcpy(h, "K719-CFG", 8);
    h[8] = recipe.fpga_type;
    h[9] = recipe.variant;
    std::memset(h + 10, 0, 8);
    std::memcpy(h + 10, recipe.family, std::min<size_t>(std::strlen(recipe.family), 8));
    detail::put_be32(h + 18, recipe.used - kFrames);
    detail::put_be32(h + 22, detail::crc32(image.data() + kFrames, recipe.used - kFrames));

    uint8_t *m = image.data() + recipe.length - kMarkerLength;
    std::memcpy(m, kMarkerBytes, sizeof kMarkerBytes);
    m[6] = recipe.fpga_type;
    m[7] = recipe.variant;
    m[8] = static_cast<uint8_t>(recipe.version >> 8);
    m[9] = static_cast<uint8_t>(recipe.version);
    const uint16_t crc = detail::crc16_ccitt(image.data(), recipe.length - 2);
    m[10] = static_cast<uint8_t>(crc >> 8);
    m[11] = static_cast<uint8_t>(crc);

    if (find_markers(image.data(), image.size()) != std::vector<size_t>{recipe.length - kMarkerLength}) return {};
    return image;
}

// The three images of the updater's table, in table order.
inline constexpr uint32_t kImageLength = 0x100000;
inline constexpr uint16_t kImageVersion = 0x004D;
inline constexpr std::array<ImageRecipe, 3> kImageRecipes = {{
    {"719", 22, 0, kImageLength, 0x0B2C40, kImageVersion},
    {"719", 30, 1, kImageLength, 0x0D7A80, kImageVersion},
    {"KORAB", 30, 2, kImageLength, 0x0D3F20, kImageVersion},
}};

}  // namespace belnor
