// The frame bit encoder behind canFormatFrame and canFormatFrameX: the exact bit sequence of a
// CAN or CAN FD frame with its stuff bits, CRC, bit counts and field positions, optionally
// with one error built in. Internal to telvo: the exports wrap these in their fault guard.
#ifndef TELVO_CANFRAME_H
#define TELVO_CANFRAME_H

#include <cstdint>

#include "telvo_format.h"

namespace telvo {

// One step of a CRC shift register of the given width: the input bit XOR the register's top
// bit decides whether the polynomial is XORed in after the shift.
constexpr uint32_t canFmtCrcStep(uint32_t crc, uint32_t bit, uint32_t polynomial, uint32_t width) {
    const uint32_t feedback = (bit ^ (crc >> (width - 1))) & 1u;
    crc <<= 1;
    if (feedback) crc ^= polynomial;
    return crc & ((1u << width) - 1u);
}

constexpr uint32_t kCrc15Polynomial = 0x4599;
constexpr uint32_t kCrc17Polynomial = 0x1685B;
constexpr uint32_t kCrc21Polynomial = 0x102899;

// The work of canFormatFrameX: clears out.bits and out.stuff and encodes the frame. Returns
// TELVO_SUCCESS, or TELVO_OPERATION_ABORTED (995) should the sequence outgrow the record.
uint32_t encode_frame(const CanFrameX& frame, CanFrameBitsX& out, uint32_t flags);

// The work of canFormatFrame: TELVO_INVALID_PARAMETER without writing for a frame of more
// than 8 data bytes; else the frame is encoded as an 80-byte record and narrowed into out.
uint32_t encode_frame_short(const CanFrame& frame, CanFrameBits& out, uint32_t flags);

}  // namespace telvo

#endif  // TELVO_CANFRAME_H
