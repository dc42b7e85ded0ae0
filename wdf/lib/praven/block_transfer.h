// What the block transfers share: the sub-block exchange of the sending side and of the
// receiving side, and the time a frame takes.
#pragma once

#include "sdo_transfer.h"

namespace praven {

inline constexpr int kMaxBlock = 127;          // segments in a sub-block at most
inline constexpr uint8_t kCrcBit = 0x04;       // initiate frames: the CRC is supported
inline constexpr uint8_t kBlockSizeBit = 0x02;  // initiate frames: the size is given
inline constexpr uint8_t kSegmentLast = 0x80;  // sequence byte of the data's last segment
inline constexpr uint8_t kSubBlockAnswer = 0xA2;
inline constexpr uint8_t kBlockEnd = 0xC1;
inline constexpr uint8_t kBlockEndAnswer = 0xA1;
inline constexpr uint8_t kBlockStart = 0xA3;

// Sends the data in sub-blocks of the receiver's block size, then the end frame, and checks the
// end's answer. A praven result.
int32_t send_blocks(CalHandle *h, uint32_t mux, const uint8_t *data, int32_t length, int block_size, bool crc);

// Receives sub-blocks into the buffer (size on entry, bytes received on success), then the end
// frame, and answers it. A praven result.
int32_t receive_blocks(CalHandle *h, uint32_t mux, uint8_t *buffer, int32_t *length, bool crc);

// Microseconds a frame takes at the net's bit rate; 2600 for a rate the table lacks.
uint32_t frame_time_us(CalHandle *h);

}  // namespace praven
