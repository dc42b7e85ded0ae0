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
    uint32_t read(uint32_t off, bool side_effects);
    void write(uint32_t off, uint32_t value);
    void fpga_reset();
    void wake() { wake_bus(); }

    void poll(uint64_t now_ns, LinNodePoll &out) override;
    bool header_started(uint64_t token) override;
    void header_end(const LinHeaderEnd &end) override;
    void response_poll(uint8_t id, LinResponsePoll &out) override;
    void response_end(const LinResponseEnd &end) override;

private:
    void control(uint8_t code);
    void post_done(uint8_t status, uint8_t error, uint8_t id, uint16_t length);
    BitRate rate() const;

    Board::Impl &b_;
    unsigned ring_;
    std::array<uint32_t, 0x80 / 4> regs_{};
    bool header_wanted_ = false;
    uint8_t header_id_ = 0;
    uint64_t token_ = 0;
    bool response_armed_ = false;
    uint8_t response_length_ = 0;
    bool in_phase_ = false;  // a header was seen and its response phase runs
    bool declined_ = false;
    std::array<uint8_t, 8> tx_{};
    unsigned tx_count_ = 0;
    std::array<uint8_t, 8> rx_{};
    unsigned rx_length_ = 0;
    unsigned rx_pos_ = 0;
    uint8_t last_id_ = 0;
};

}  // namespace sim::board
