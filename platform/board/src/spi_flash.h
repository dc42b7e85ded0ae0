// The SPI controller block and the 2 MB serial flash behind it, kept in a file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "k719sim/board/board_config.h"

namespace sim::board {

class SpiFlash {
public:
    static constexpr uint32_t kSize = 0x200000;
    static constexpr uint32_t kInfoAddress = 0x1FFF00;

    SpiFlash(const BoardConfig &config, std::function<void(std::string)> log);

    uint32_t read(uint32_t off) const;
    void write(uint32_t off, uint32_t value, uint64_t now_ns);

    void corrupt_info_crc();
    void erase_info();
    void inject_read_error(uint32_t address, uint8_t flip, unsigned count);
    void reset_controller();
    const std::vector<uint8_t> &image() const { return mem_; }

private:
    void begin();
    uint8_t transfer(uint8_t out, uint64_t now_ns);
    void end(uint64_t now_ns);
    void persist(uint32_t address, uint32_t length);
    bool busy(uint64_t now_ns) const { return now_ns < busy_until_; }

    std::vector<uint8_t> mem_;
    std::filesystem::path file_;
    bool file_whole_ = false;  // the file holds a valid image to update in place
    std::function<void(std::string)> log_;
    uint64_t program_ns_;
    uint64_t erase_ns_;

    uint32_t control_ = 0;
    uint8_t rx_ = 0xFF;
    bool rx_ready_ = false;
    bool selected_ = false;
    std::vector<uint8_t> command_;  // opcode and address of the command in progress
    size_t transferred_ = 0;         // bytes of the command in progress, data bytes included
    std::array<uint8_t, 256> page_{};     // page program data by position in the page
    std::array<bool, 256> page_set_{};
    uint32_t read_address_ = 0;
    bool write_enabled_ = false;
    uint64_t busy_until_ = 0;

    uint32_t error_address_ = 0;
    uint8_t error_flip_ = 0;
    unsigned error_count_ = 0;
};

}  // namespace sim::board
