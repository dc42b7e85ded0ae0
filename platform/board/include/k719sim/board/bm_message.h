// The 32-byte busmaster message that the board writes into a ring in host memory (little-endian).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace sim::board {

enum class BmId : uint8_t {
    empty = 0,
    rxtx_done = 1,
    tx_abort = 2,
    overrun = 3,
    bus_error = 4,
    error_passive = 5,
    error_warning = 6,
    timeslice = 7,
    hw_timer = 8,
    hotplug = 9,
    fd_data_0 = 10,
    fd_data_1 = 11,
    statistic = 12,
    lin_done = 128,
};

struct BmMessage {
    std::array<uint8_t, 32> bytes{};

    BmId id() const { return static_cast<BmId>(bytes[0]); }
    uint8_t u8(unsigned off) const { return bytes[off]; }
    uint16_t u16(unsigned off) const { return static_cast<uint16_t>(bytes[off] | bytes[off + 1] << 8); }
    uint32_t u32(unsigned off) const {
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i) v |= uint32_t{bytes[off + i]} << (8 * i);
        return v;
    }
    uint64_t u64(unsigned off) const { return u32(off) | uint64_t{u32(off + 4)} << 32; }
    void set_u8(unsigned off, uint8_t v) { bytes[off] = v; }
    void set_u16(unsigned off, uint16_t v) {
        bytes[off] = static_cast<uint8_t>(v);
        bytes[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    void set_u32(unsigned off, uint32_t v) {
        for (unsigned i = 0; i < 4; ++i) bytes[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void set_u64(unsigned off, uint64_t v) {
        set_u32(off, static_cast<uint32_t>(v));
        set_u32(off + 4, static_cast<uint32_t>(v >> 32));
    }
    static BmMessage from(const void *src) {
        BmMessage m;
        std::memcpy(m.bytes.data(), src, 32);
        return m;
    }
};
static_assert(sizeof(BmMessage) == 32);

// Field offsets of the messages of a CAN core's ring.
namespace bm {
inline constexpr unsigned kTxLevel = 1;      // normal transmit FIFO level (TXFL)
inline constexpr unsigned kFlags = 3;        // bit 0: a message was dropped before this one
inline constexpr unsigned kTsLevel = 4;      // timestamped transmit FIFO level (TSFL)
inline constexpr unsigned kId = 8;           // id 1: identifier word
inline constexpr unsigned kLength = 12;      // id 1: length byte
inline constexpr unsigned kSlot = 13;        // id 1: transmit FIFO slot
inline constexpr unsigned kFdByte = 15;      // id 1: bit 6 CAN FD, bit 5 bit-rate switch, bit 4 ESI
inline constexpr unsigned kData0 = 16;       // id 1: data bytes 0-3
inline constexpr unsigned kData1 = 20;       // id 1: data bytes 4-7
inline constexpr unsigned kRxTimestamp = 24; // id 1
inline constexpr unsigned kTimestamp = 8;    // ids 2, 4, 5, 6, 7, 12; id 8: timer value; id 128
inline constexpr unsigned kTxAbortMask = 2;  // id 2, 16-bit
inline constexpr unsigned kTsAbortMask = 6;  // id 2, 16-bit
inline constexpr unsigned kOverruns = 2;     // id 3
inline constexpr unsigned kCapture = 2;      // id 4: error capture byte
inline constexpr unsigned kStatus = 16;      // ids 4, 5, 6, 12: status word
inline constexpr unsigned kPrescaler = 20;   // id 4: the core's Prescaler register
inline constexpr unsigned kIdleCount = 20;   // id 12
inline constexpr unsigned kFdData = 4;       // ids 10, 11: 28 data bytes
inline constexpr unsigned kLinStatus = 1;    // id 128: LSR
inline constexpr unsigned kLinError = 2;     // id 128: LER
inline constexpr unsigned kLinId = 4;        // id 128
inline constexpr unsigned kLinLength = 6;    // id 128, 16-bit

// Length byte of id 1.
inline constexpr uint8_t kLenRemote = 0x10;
inline constexpr uint8_t kLenTxDone = 0x20;
inline constexpr uint8_t kLenTxDoneRx = 0x40;
inline constexpr uint8_t kLenTsFifo = 0x80;
// CAN FD byte of id 1.
inline constexpr uint8_t kFdFrame = 0x40;
inline constexpr uint8_t kFdBrs = 0x20;
inline constexpr uint8_t kFdEsi = 0x10;

// Status word (ids 4, 5, 6, 12 and the core's Status register).
inline constexpr uint32_t kStatusWarning = 1u << 17;
inline constexpr uint32_t kStatusPassive = 1u << 18;
inline constexpr uint32_t kStatusBusOff = 1u << 19;
inline constexpr uint32_t kStatusTxEmpty = 1u << 27;
inline constexpr uint32_t kStatusTxFull = 1u << 28;
inline constexpr uint32_t kStatusTsEmpty = 1u << 29;
inline constexpr uint32_t kStatusTsFull = 1u << 30;

// Error capture bytes the cores report: bits 7-6 the error type (0 bit, 1 form, 2 stuff,
// 3 other), bit 5 set while receiving, bits 4-0 the frame segment.
inline constexpr uint8_t kCaptureAck = 0xD9;        // other error, sending, acknowledge slot
inline constexpr uint8_t kCaptureBitTx = 0x0A;      // bit error, sending, data field
inline constexpr uint8_t kCaptureFormRx = 0x7B;     // form error, receiving, end of frame
inline constexpr uint8_t kCaptureStuffRx = 0xA2;    // stuff error, receiving, identifier

// LIN status (LSR) and error (LER) bits of id 128.
inline constexpr uint8_t kLinHeaderOnly = 0x01;
inline constexpr uint8_t kLinFinished = 0x02;
inline constexpr uint8_t kLinErrorFlag = 0x04;
inline constexpr uint8_t kLinCancelled = 0x08;
inline constexpr uint8_t kLerBit = 0x01;        // a responder read back another bit
inline constexpr uint8_t kLerChecksum = 0x02;   // response checksum wrong
inline constexpr uint8_t kLerSync = 0x04;       // another bit rate: break or sync not recognised
}  // namespace bm

}  // namespace sim::board
