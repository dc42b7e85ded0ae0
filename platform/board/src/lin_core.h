// A LIN core of the FPGA: byte registers, header and response commands, and its node on a LIN
// bus. Register methods run with the board's lock held; the bus methods take it.
#pragma once

#include <array>
#include <cstdint>

#include "board_impl.h"

namespace sim::board {

class LinCore final : public LinPort {
public:
    LinCore(Board::Impl &board, unsigned ring);
    ~LinCore() override;

    unsigned ring() const { return ring_; }
    // The lock that guards the core: its board's.
    PiMutex &lock() const K719_RETURN_CAPABILITY(b_.mu) { return b_.mu; }
    uint32_t read(uint32_t off, bool side_effects) K719_REQUIRES(b_.mu);
    void write(uint32_t off, uint32_t value) K719_REQUIRES(b_.mu);
    void fpga_reset() K719_REQUIRES(b_.mu);
    void wake() { wake_bus(); }

    void poll(uint64_t now_ns, LinNodePoll &out) override;
    bool header_started(uint64_t token) override;
    void header_end(const LinHeaderEnd &end) override;
    void response_poll(uint8_t id, LinResponsePoll &out) override;
    void response_end(const LinResponseEnd &end) override;

private:
    void control(uint8_t code) K719_REQUIRES(b_.mu);
    void post_done(uint8_t status, uint8_t error, uint8_t id, uint16_t length) K719_REQUIRES(b_.mu);
    BitRate rate() const K719_REQUIRES(b_.mu);

    Board::Impl &b_;
    unsigned ring_;
    std::array<uint32_t, 0x80 / 4> regs_ K719_GUARDED_BY(b_.mu){};
    bool header_wanted_ K719_GUARDED_BY(b_.mu) = false;
    uint8_t header_id_ K719_GUARDED_BY(b_.mu) = 0;
    uint64_t token_ K719_GUARDED_BY(b_.mu) = 0;
    bool response_armed_ K719_GUARDED_BY(b_.mu) = false;
    uint8_t response_length_ K719_GUARDED_BY(b_.mu) = 0;
    bool in_phase_ K719_GUARDED_BY(b_.mu) = false;  // a header was seen and its response phase runs
    bool declined_ K719_GUARDED_BY(b_.mu) = false;
    std::array<uint8_t, 8> tx_ K719_GUARDED_BY(b_.mu){};
    unsigned tx_count_ K719_GUARDED_BY(b_.mu) = 0;
    std::array<uint8_t, 8> rx_ K719_GUARDED_BY(b_.mu){};
    unsigned rx_length_ K719_GUARDED_BY(b_.mu) = 0;
    unsigned rx_pos_ K719_GUARDED_BY(b_.mu) = 0;
    uint8_t last_id_ K719_GUARDED_BY(b_.mu) = 0;
};

// The board's functions hold their own lock, `mu`, which is the lock of each of its LIN cores:
// the analysis cannot tell that a core's board is this board, so they say so.
inline void held_by_board([[maybe_unused]] const Board::Impl &b, [[maybe_unused]] const LinCore &core)
    K719_REQUIRES(b.mu) K719_ASSERT_HELD(core.lock()) {}

}  // namespace sim::board
