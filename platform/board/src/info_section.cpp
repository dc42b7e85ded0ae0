// The information block at the end of the flash and the CRC that guards it.
#include <algorithm>
#include <array>

#include "k719sim/board/board.h"

namespace sim::board {

namespace {
// Entry i is i after eight shift steps, which lets crc32_ieee() take a whole byte at once. Entry
// 128 shifts down to 1 in seven steps, and the eighth turns it into 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = make_crc_table();

void put_text(std::array<uint8_t, 256> &b, size_t off, const std::string &text) {
    // Longer text is cut at 16 bytes and then has no terminator; shorter text keeps the zeros
    // already in the block.
    const size_t n = std::min<size_t>(text.size(), 16);
    std::copy_n(text.begin(), n, b.begin() + static_cast<std::ptrdiff_t>(off));
}
}  // namespace

uint32_t crc32_ieee(std::span<const uint8_t> bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint8_t reverse_bits(uint8_t v) {
    // Swaps nibbles, then bit pairs, then neighbouring bits: 0x01 becomes 0x10, 0x40 and finally
    // 0x80.
    v = static_cast<uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
    v = static_cast<uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
    v = static_cast<uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
    return v;
}

std::array<uint8_t, 256> build_info_section(const InfoSectionConfig &info) {
    std::array<uint8_t, 256> b{};
    std::fill(b.begin() + 0x30, b.begin() + 0x48, 0xFF);
    std::fill(b.begin() + 0x4A, b.begin() + 0xF8, 0xFF);
    std::fill(b.begin() + 0xF9, b.begin() + 0xFC, 0xFF);
    put_text(b, 0x00, info.board_string);
    put_text(b, 0x10, info.order_number);
    put_text(b, 0x20, info.serial_number);
    b[0x48] = info.board_info;
    b[0x49] = info.fpga_type;
    b[0xF8] = info.min_updater_version;
    // Applied after the named fields, so an entry can override them, and before the CRC, so the
    // CRC covers it. Offsets from 0xFC up are ignored.
    for (const auto &[offset, value] : info.extra_bytes) {
        if (offset < 0xFC) b[offset] = value;
    }
    const uint32_t crc = crc32_ieee(std::span<const uint8_t>(b.data(), 252));
    // The CRC covers bytes 0 to 0xFB and is stored most significant byte first.
    b[0xFC] = static_cast<uint8_t>(crc >> 24);
    b[0xFD] = static_cast<uint8_t>(crc >> 16);
    b[0xFE] = static_cast<uint8_t>(crc >> 8);
    b[0xFF] = static_cast<uint8_t>(crc);
    return b;
}

}  // namespace sim::board
