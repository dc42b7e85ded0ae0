// A CAN or CAN FD frame as it travels on a simulated bus, bit rates as exact fractions, and the
// number of bits a frame takes on the wire.
#pragma once

#include <array>
#include <cstdint>

namespace sim::board {

struct CanWireFrame {
    uint32_t id = 0;         // 11-bit or 29-bit identifier
    bool extended = false;   // 29-bit identifier
    bool remote = false;     // classic remote frame
    bool fd = false;         // CAN FD format
    bool brs = false;        // CAN FD bit-rate switch
    bool esi = false;        // CAN FD error state indicator (set by the sender)
    uint8_t dlc = 0;         // data length code 0..15
    std::array<uint8_t, 64> data{};

    // Data bytes the frame carries: classic 0..8 (remote 0), CAN FD 0..8, 12, 16, 20, 24, 32, 48, 64.
    unsigned length() const;
};

// Data bytes of a data length code.
unsigned can_dlc_length(uint8_t dlc, bool fd);

// Bits per second as the fraction num / den (a core's clock over its clocks per bit).
struct BitRate {
    uint64_t num = 0;
    uint64_t den = 1;

    static BitRate bps(uint64_t bits_per_second) { return BitRate{bits_per_second, 1}; }
    bool valid() const { return num != 0 && den != 0; }
    // Nanoseconds that `bits` bits take, rounded down.
    uint64_t ns_for_bits(uint64_t bits) const;
    // Whole bits in `ns` nanoseconds.
    uint64_t bits_in_ns(uint64_t ns) const;
    // Within `percent` of each other (LIN nodes synchronise on the header's sync field).
    bool near(const BitRate &o, unsigned percent) const {
        if (!valid() || !o.valid()) return false;
        const unsigned __int128 a = (unsigned __int128)num * o.den, b = (unsigned __int128)o.num * den;
        const unsigned __int128 diff = a > b ? a - b : b - a;
        return diff * 100 <= b * percent;
    }
    friend bool operator==(const BitRate &a, const BitRate &b) {
        return a.valid() && b.valid() && (unsigned __int128)a.num * b.den == (unsigned __int128)b.num * a.den;
    }
};

// Bits of a frame on the wire, stuff bits and the 3-bit intermission included. The field layout
// counts 47 + 8n bits for a classic 11-bit frame, 67 + 8n for a 29-bit one, 52 + 8n and 72 + 8n
// for CAN FD (4 more above 16 data bytes), before stuff bits. `data_phase` are the bits sent at the
// data bit rate (CAN FD with bit-rate switch: ESI to the end of the CRC), the rest run at the
// nominal rate.
struct CanFrameBits {
    unsigned total = 0;
    unsigned data_phase = 0;
    unsigned stuff = 0;  // stuff bits among total
};
CanFrameBits can_frame_bits(const CanWireFrame &frame);

// Arbitration priority: the lower value wins the bus.
uint64_t can_arbitration_key(const CanWireFrame &frame);

}  // namespace sim::board
