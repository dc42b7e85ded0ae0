#include "board.h"

namespace {

struct Crc32Table {
    ULONG entry[256];
    constexpr Crc32Table() : entry() {
        for (ULONG i = 0; i < 256; ++i) {
            ULONG c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            entry[i] = c;
        }
    }
};
constexpr Crc32Table kTable;

}  // namespace

ULONG board_crc32(const UCHAR *data, SIZE_T length) {
    ULONG crc = 0xFFFFFFFFu;
    for (SIZE_T i = 0; i < length; ++i) crc = kTable.entry[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

UCHAR board_reverse_bits(UCHAR value) {
    UCHAR out = 0;
    for (int i = 0; i < 8; ++i)
        if (value & (1u << i)) out |= static_cast<UCHAR>(0x80u >> i);
    return out;
}
