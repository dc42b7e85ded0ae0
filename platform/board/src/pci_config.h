// PCI configuration space of the board: type 0 header, one 128 KB memory BAR, INTA and a 64-bit
// MSI capability.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "k719sim/board/board_config.h"

namespace sim::board {

class PciConfig {
public:
    explicit PciConfig(const BoardConfig &config);
    size_t read(uint32_t offset, std::span<uint8_t> out) const;
    size_t write(uint32_t offset, std::span<const uint8_t> in);

    uint16_t command() const { return u16(0x04); }
    uint8_t msi_cap() const { return msi_cap_; }
    bool msi_enabled() const { return (u16(msi_cap_ + 2) & 1) != 0; }
    uint64_t msi_address() const;
    uint16_t msi_data() const { return u16(msi_cap_ + 12); }

    static constexpr uint32_t kSize = 4096;

private:
    uint16_t u16(unsigned off) const { return static_cast<uint16_t>(space_[off] | space_[off + 1] << 8); }
    std::array<uint8_t, 256> space_{};
    std::array<uint8_t, 256> writable_{};  // bit mask of writable bits per byte
    uint8_t msi_cap_;
};

}  // namespace sim::board
