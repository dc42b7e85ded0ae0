// What the SDO transfers share: the frames' command bytes, aborts, and the data that moves
// between the frames and the caller's buffer or data callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>

#include "cal_handle.h"

namespace praven {

// Command specifiers (bits 7-5 of byte 0) and the bits around them.
inline constexpr uint8_t kCsMask = 0xE0;
inline constexpr uint8_t kCsSegmentDownload = 0x00;   // client's download segment; server's upload segment
inline constexpr uint8_t kCsInitiateDownload = 0x20;  // client's request; server's segment answer
inline constexpr uint8_t kCsInitiateUpload = 0x40;    // client's request; server's initiate answer
inline constexpr uint8_t kCsUploadSegment = 0x60;     // client's segment request; server's initiate answer
inline constexpr uint8_t kCsAbort = 0x80;
inline constexpr uint8_t kCsBlockUpload = 0xA0;
inline constexpr uint8_t kCsBlockDownload = 0xC0;
inline constexpr uint8_t kToggle = 0x10;
inline constexpr uint8_t kExpedited = 0x02;
inline constexpr uint8_t kSizeGiven = 0x01;
inline constexpr uint8_t kLastSegment = 0x01;

inline bool is_abort(uint8_t command) { return (command & kCsMask) == kCsAbort; }

// The requests that begin a block transfer, told from the other frames of the same command
// specifier by their sub-command (the lowest bits): a block upload request (0xA0, CRC bit aside)
// from the client's start, sub-block answer and end answer (0xA1 to 0xA3); a block download
// request (0xC0, CRC and size bits aside) from the client's end frame (0xC1 and its empty bytes).
inline bool is_block_upload_request(uint8_t command) { return (command & 0xE3) == kCsBlockUpload; }
inline bool is_block_download_request(uint8_t command) { return (command & 0xE1) == kCsBlockDownload; }

// Bytes of the expedited data of an initiate frame.
inline int expedited_bytes(uint8_t command) { return (command & kSizeGiven) ? 4 - ((command >> 2) & 3) : 4; }
// Bytes of a segment frame.
inline int segment_bytes(uint8_t command) { return 7 - ((command >> 1) & 7); }

inline uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void put_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
// Bytes 1-3 of an initiate or abort frame: index and subindex.
inline void put_mux(uint8_t *frame, uint32_t mux) {
    frame[1] = static_cast<uint8_t>(mux);
    frame[2] = static_cast<uint8_t>(mux >> 8);
    frame[3] = static_cast<uint8_t>(mux >> 16);
}
inline uint32_t get_mux(const uint8_t *frame) {
    return static_cast<uint32_t>(frame[1]) | (static_cast<uint32_t>(frame[2]) << 8) |
           (static_cast<uint32_t>(frame[3]) << 16);
}

// Sends the abort frame for the transfer; its own result does not change the transfer's.
void abort_transfer(CalHandle *h, uint32_t mux, uint32_t code);

// Checks the command byte of a segment frame in the receive frame: a peer's abort, the command
// specifier `cs` and the toggle bit; a wrong one aborts the transfer. CAL_SUCCESS when it fits.
int32_t check_segment(CalHandle *h, uint32_t mux, uint8_t cs, uint8_t toggle);

// After a receive that failed with the mapped result r: a timeout is the protocol's timeout,
// anything else a local failure. Returns r.
int32_t abort_receive_failure(CalHandle *h, uint32_t mux, int32_t r);

// The data of a transfer: from the provider or the buffer at the offset, and to the consumer or
// the buffer at the offset. False when a callback refused.
bool provide(CalHandle *h, const uint8_t *buffer, int64_t offset, uint8_t *to, int count);
bool consume(CalHandle *h, uint8_t *buffer, int64_t offset, const uint8_t *from, int count);

// Whether the bytes that an initiate download request's data or size fields need were received.
bool download_request_complete(const CanFrame &request);

// Discards waiting frames, sends the transmit frame, reads the answer into the receive frame
// and keeps its DLC and remote bit. telvo's result, unmapped.
uint32_t canCalClientExchange(CalHandle *h);

using Clock = std::chrono::steady_clock;

// Makes sure that the frame in the receive frame answers the client's initiate request for `mux`,
// sent at `asked`: a server's answer keeps bytes 1-3 of the request it answers, so a frame with
// other bytes there (a late answer to an earlier request, an abort of another transfer) is
// passed over, and the next one read, for what is left of the receive timeout counted from the
// request. CAL_SUCCESS with the answer in the receive frame, else the mapped result of the read
// that ended the wait (CAL_RX_TIMEOUT when the time ran out).
int32_t await_answer(CalHandle *h, uint32_t mux, Clock::time_point asked);

}  // namespace praven
