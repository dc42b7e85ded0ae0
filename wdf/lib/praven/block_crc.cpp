// The CRC-16 of block transfers: polynomial 0x1021, most significant bit first, no reflection and
// no final inversion, one table look-up per byte.
#include <array>

#include "cal_handle.h"

namespace {

constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1;
        table[i] = static_cast<uint16_t>(crc);
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = make_table();
static_assert(kTable[1] == 0x1021 && kTable[255] == 0x1EF0, "CRC table of polynomial 0x1021");

}  // namespace

extern "C" uint16_t canCalCalcCRC(const uint8_t *data, uint32_t length, uint16_t start) {
    uint16_t crc = start;
    if (!data) return crc;
    for (uint32_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ data[i]) & 0xFFu]);
    return crc;
}
