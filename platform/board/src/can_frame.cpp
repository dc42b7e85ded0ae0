// Frame lengths and stuffing as they appear on the wire.
#include "k719sim/board/can_frame.h"

#include <array>
#include <chrono>

namespace sim::board {

namespace {

constexpr uint8_t kFdLength[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// The rule of the dynamically stuffed part of a frame, one bit at a time: a sender inserts a stuff
// bit of the other value after five equal bits, and the classic frame's CRC-15 runs over the
// unstuffed bits. The bus counts every frame's bits with wire time on, so the counter below takes
// up to eight bits a step from tables this rule fills at compile time.
struct BitRule {
    unsigned last = 2;  // no bit yet
    unsigned run = 0;
    unsigned stuff = 0;
    uint32_t crc = 0;

    constexpr void put(unsigned bit) {
        const uint32_t next = bit ^ ((crc >> 14) & 1u);
        crc = (crc << 1) & 0x7FFFu;
        if (next) crc ^= 0x4599u;
        if (bit == last) {
            ++run;
        } else {
            last = bit;
            run = 1;
        }
        if (run == 5) {
            ++stuff;
            last = bit ^ 1u;
            run = 1;
        }
    }
};

// The stuffing state between steps: before the first bit, or the last bit's value and its run 1..4.
constexpr unsigned kStuffStates = 9;
constexpr unsigned stuff_state(const BitRule &r) { return r.last > 1 ? 0 : 1 + r.last * 4 + (r.run - 1); }
constexpr BitRule rule_in(unsigned state) {
    BitRule r;
    if (state != 0) {
        r.last = (state - 1) / 4;
        r.run = (state - 1) % 4 + 1;
    }
    return r;
}

// Entries of a chunk of k bits (k = 1..8) start at (1 << k) - 2.
constexpr unsigned kChunkEntries = 510;
constexpr unsigned chunk_base(unsigned k) { return (1u << k) - 2; }

struct ChunkTables {
    // Stuff bits a chunk gets from a state, times 16, plus the state after it.
    std::array<uint8_t, kStuffStates * kChunkEntries> stuff{};
    // The CRC-15 of a chunk from a register of zero.
    std::array<uint16_t, kChunkEntries> crc{};
};

constexpr ChunkTables make_chunk_tables() {
    ChunkTables t;
    for (unsigned k = 1; k <= 8; ++k) {
        for (unsigned chunk = 0; chunk < (1u << k); ++chunk) {
            for (unsigned state = 0; state < kStuffStates; ++state) {
                BitRule r = rule_in(state);
                for (unsigned i = k; i-- > 0;) r.put((chunk >> i) & 1u);
                t.stuff[state * kChunkEntries + chunk_base(k) + chunk] = static_cast<uint8_t>(r.stuff << 4 | stuff_state(r));
                if (state == 0) t.crc[chunk_base(k) + chunk] = static_cast<uint16_t>(r.crc);
            }
        }
    }
    return t;
}

constexpr ChunkTables kChunks = make_chunk_tables();

// Counts the bits of the dynamically stuffed part of a frame with their stuff bits, and keeps the
// CRC-15 of the bits put so far.
class StuffCounter {
public:
    void put(unsigned bit, bool data_phase) { put_field(bit & 1u, 1, data_phase); }
    void put_field(uint32_t value, unsigned width, bool data_phase) {
        while (width > 0) {
            const unsigned k = width < 8 ? width : 8;
            width -= k;
            const unsigned mask = (1u << k) - 1;
            const unsigned chunk = (value >> width) & mask;
            // The CRC is linear: the register's top k bits meet the chunk's, the rest shifts on.
            crc_ = ((crc_ << k) & 0x7FFFu) ^ kChunks.crc[chunk_base(k) + (((crc_ >> (15 - k)) ^ chunk) & mask)];
            const uint8_t e = kChunks.stuff[state_ * kChunkEntries + chunk_base(k) + chunk];
            state_ = e & 0xFu;
            const unsigned bits = k + (e >> 4);
            stuff_ += e >> 4;
            total_ += bits;
            if (data_phase) data_phase_ += bits;
        }
    }
    uint32_t crc15() const { return crc_; }
    unsigned total_ = 0;
    unsigned data_phase_ = 0;
    unsigned stuff_ = 0;

private:
    uint32_t crc_ = 0;
    unsigned state_ = 0;
};

}  // namespace

unsigned can_dlc_length(uint8_t dlc, bool fd) {
    dlc &= 0x0F;
    if (fd) return kFdLength[dlc];
    return dlc > 8 ? 8u : dlc;
}

unsigned CanWireFrame::length() const {
    if (!fd && remote) return 0;
    return can_dlc_length(dlc, fd);
}

uint64_t BitRate::ns_for_bits(uint64_t bits) const {
    if (!valid()) return 0;
    return static_cast<uint64_t>((unsigned __int128)bits * den * 1'000'000'000u / num);
}

uint64_t BitRate::bits_in_ns(uint64_t ns) const {
    if (!valid()) return 0;
    return static_cast<uint64_t>((unsigned __int128)ns * num / ((unsigned __int128)den * 1'000'000'000u));
}

CanFrameBits can_frame_bits(const CanWireFrame &f) {
    StuffCounter s;
    const unsigned n = f.length();
    const bool switched = f.fd && f.brs;
    s.put(0, false);  // start of frame
    if (f.extended) {
        s.put_field((f.id >> 18) & 0x7FF, 11, false);
        s.put(1, false);  // SRR
        s.put(1, false);  // IDE
        s.put_field(f.id & 0x3FFFF, 18, false);
    } else {
        s.put_field(f.id & 0x7FF, 11, false);
    }
    unsigned fixed = 0;
    if (!f.fd) {
        s.put(f.remote ? 1 : 0, false);  // RTR
        s.put(0, false);                  // IDE (11-bit) or r1 (29-bit)
        s.put(0, false);                  // r0
        s.put_field(f.dlc & 0x0F, 4, false);
        for (unsigned i = 0; i < n; ++i) s.put_field(f.data[i], 8, false);
        s.put_field(s.crc15(), 15, false);
    } else {
        s.put(0, false);                  // RRS
        if (f.extended) s.put(0, false);  // reserved bit of the 29-bit format
        else s.put(0, false);             // IDE
        s.put(1, false);                  // FDF
        s.put(0, false);                  // res
        s.put(f.brs ? 1 : 0, false);
        s.put(f.esi ? 1 : 0, switched);
        s.put_field(f.dlc & 0x0F, 4, switched);
        for (unsigned i = 0; i < n; ++i) s.put_field(f.data[i], 8, switched);
        // The CRC field carries fixed stuff bits: one before it and one after every fourth bit.
        const unsigned crc_bits = n > 16 ? 21u : 17u;
        fixed = 1 + (crc_bits - 1) / 4;
        const unsigned field = crc_bits + fixed;
        s.total_ += field;
        if (switched) s.data_phase_ += field;
    }
    CanFrameBits out;
    out.total = s.total_ + 13;  // CRC delimiter, ACK slot and delimiter, EOF, intermission
    out.data_phase = s.data_phase_;
    out.stuff = s.stuff_ + fixed;
    return out;
}

uint64_t can_arbitration_key(const CanWireFrame &f) {
    // Bits in wire order, dominant 0 first: base identifier, then RTR/SRR, IDE, and for 29-bit
    // frames the extension and RTR.
    const uint64_t base = f.extended ? (f.id >> 18) & 0x7FF : f.id & 0x7FF;
    const uint64_t rtr = (!f.fd && f.remote) ? 1 : 0;
    uint64_t key = base << 21;
    if (f.extended) {
        key |= 1ull << 20 | 1ull << 19 | (uint64_t)(f.id & 0x3FFFF) << 1 | rtr;
    } else {
        key |= rtr << 20;
    }
    return key;
}

uint64_t monotonic_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace sim::board
