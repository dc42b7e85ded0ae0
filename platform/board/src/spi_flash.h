// The SPI controller block and the 2 MB serial flash behind it, kept in a file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "k719sim/board/board_config.h"

namespace sim::board {

class SpiFlash {
public:
    static constexpr uint32_t kSize = 0x200000;
    static constexpr uint32_t kInfoAddress = 0x1FFF00;
    static constexpr uint32_t kImageArea = 0x100000;  // where the FPGA loads its configuration from

    // `fault` hears every failure of the flash file: a file that is refused, a save that failed.
    SpiFlash(const BoardConfig &config, std::function<void(std::string)> fault);
    ~SpiFlash();
    SpiFlash(const SpiFlash &) = delete;
    SpiFlash &operator=(const SpiFlash &) = delete;

    uint32_t read(uint32_t off) const;
    void write(uint32_t off, uint32_t value, uint64_t now_ns);

    void corrupt_info_crc();
    void erase_info();
    void inject_read_error(uint32_t address, uint8_t flip, unsigned count);
    void reset_controller();
    const std::vector<uint8_t> &image() const { return mem_; }
    // The version word of the first configuration image's version marker, if the image area
    // holds one (what the FPGA reports after it loaded that image at power-on).
    std::optional<uint16_t> image_version() const;
    // Programs and erases change nothing: the file was refused or could not be saved.
    bool write_protected() const { return write_protected_; }

private:
    void begin();
    uint8_t transfer(uint8_t out, uint64_t now_ns);
    void end(uint64_t now_ns);
    // Applies a change of [address, address + length) made by `change` and saves it; a save that
    // fails takes the change back and protects the flash from then on.
    template <typename Change>
    void modify(uint32_t address, uint32_t length, Change change);
    bool save(uint32_t address, uint32_t length);
    bool busy(uint64_t now_ns) const { return now_ns < busy_until_; }
    void protect(std::string why);

    std::vector<uint8_t> mem_;
    std::vector<uint8_t> undo_;  // the bytes a change replaced, until it is saved
    std::filesystem::path file_;  // as messages name it
    int dir_ = -1;                // what `name_` is reached from: the file's directory, or AT_FDCWD
    std::string name_;
    int fd_ = -1;                // the saved image, open for updates in place
    bool write_protected_ = false;
    bool reversed_ = true;
    std::function<void(std::string)> fault_;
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
