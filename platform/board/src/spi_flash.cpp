// Serial flash opcodes: 0x05 read status, 0x06 write enable, 0x02 page program, 0x03 read,
// 0xD8 64 KB sector erase. Programming only clears bits and wraps inside its 256-byte page.
#include "spi_flash.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "k719sim/board/board.h"
#include "k719sim/board/register_map.h"

namespace sim::board {

namespace {
constexpr uint8_t kOpStatus = 0x05;
constexpr uint8_t kOpWriteEnable = 0x06;
constexpr uint8_t kOpProgram = 0x02;
constexpr uint8_t kOpRead = 0x03;
constexpr uint8_t kOpErase = 0xD8;
constexpr size_t kCommandCap = 8;
}  // namespace

SpiFlash::SpiFlash(const BoardConfig &config, std::function<void(std::string)> log)
    : mem_(kSize, 0xFF), file_(config.flash_file), log_(std::move(log)),
      program_ns_(config.flash_program_ns), erase_ns_(config.flash_erase_ns) {
    command_.reserve(kCommandCap);
    if (!file_.empty()) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file_, ec);
        if (!ec && size == kSize) {
            std::ifstream in(file_, std::ios::binary);
            if (in.read(reinterpret_cast<char *>(mem_.data()), kSize)) {
                file_whole_ = true;
                return;
            }
            std::fill(mem_.begin(), mem_.end(), 0xFF);
        } else if (!ec) {
            log_("flash file " + file_.string() + " has a wrong size; the flash starts erased");
        }
    }
    const auto info = build_info_section(config.info);
    const bool reversed = config.pci.device != kDeviceK721;
    for (size_t i = 0; i < info.size(); ++i) mem_[kInfoAddress + i] = reversed ? reverse_bits(info[i]) : info[i];
}

uint32_t SpiFlash::read(uint32_t off) const {
    switch (off) {
    case reg::spi::kRxData: return rx_;
    case reg::spi::kStatus:
        return reg::spi::kStatusDone | reg::spi::kStatusTxReady | (rx_ready_ ? reg::spi::kStatusRxReady : 0);
    case reg::spi::kControl: return control_;
    default: return 0;
    }
}

void SpiFlash::write(uint32_t off, uint32_t value, uint64_t now_ns) {
    switch (off) {
    case reg::spi::kTxData: {
        const bool held = (control_ & reg::spi::kControlSelect) != 0;
        if (!selected_) begin();
        rx_ = transfer(static_cast<uint8_t>(value), now_ns);
        rx_ready_ = true;
        if (!held) end(now_ns);  // without chip select held every byte is a command of its own
        break;
    }
    case reg::spi::kStatus: rx_ready_ = false; break;
    case reg::spi::kControl: {
        const bool was = (control_ & reg::spi::kControlSelect) != 0;
        control_ = value;
        if (was && !(value & reg::spi::kControlSelect) && selected_) end(now_ns);
        break;
    }
    default: break;
    }
}

void SpiFlash::reset_controller() {
    control_ = 0;
    rx_ready_ = false;
    selected_ = false;
    command_.clear();
    transferred_ = 0;
}

void SpiFlash::begin() {
    selected_ = true;
    command_.clear();
    transferred_ = 0;
    page_set_.fill(false);
}

uint8_t SpiFlash::transfer(uint8_t out, uint64_t now_ns) {
    const size_t index = transferred_++;
    if (command_.size() < kCommandCap) command_.push_back(out);
    const uint8_t op = command_[0];
    if (op == kOpStatus && index > 0) {
        return static_cast<uint8_t>((busy(now_ns) ? 1 : 0) | (write_enabled_ ? 2 : 0));
    }
    if (op == kOpRead && index >= 4 && !busy(now_ns)) {
        if (index == 4) read_address_ = (uint32_t{command_[1]} << 16 | uint32_t{command_[2]} << 8 | command_[3]);
        const uint32_t a = read_address_ & (kSize - 1);
        read_address_ = a + 1;
        uint8_t v = mem_[a];
        if (error_count_ > 0 && a == error_address_) {
            v ^= error_flip_;
            --error_count_;
        }
        return v;
    }
    if (op == kOpProgram && index >= 4) {
        // Data wraps inside the page; past 256 bytes the later bytes replace the earlier ones.
        const unsigned pos = (command_[3] + static_cast<unsigned>(index - 4)) & 0xFF;
        page_[pos] = out;
        page_set_[pos] = true;
    }
    return 0xFF;
}

void SpiFlash::end(uint64_t now_ns) {
    selected_ = false;
    if (command_.empty()) return;
    const uint8_t op = command_[0];
    const bool ready = !busy(now_ns);
    if (op == kOpWriteEnable && ready) {
        write_enabled_ = true;
    } else if ((op == kOpProgram || op == kOpErase) && ready && write_enabled_ && command_.size() >= 4) {
        const uint32_t address =
            (uint32_t{command_[1]} << 16 | uint32_t{command_[2]} << 8 | command_[3]) & (kSize - 1);
        write_enabled_ = false;
        if (op == kOpErase) {
            const uint32_t sector = address & ~0xFFFFu;
            std::fill(mem_.begin() + sector, mem_.begin() + sector + 0x10000, 0xFF);
            busy_until_ = now_ns + erase_ns_;
            persist(sector, 0x10000);
        } else {
            const uint32_t page = address & ~0xFFu;
            for (unsigned pos = 0; pos < 256; ++pos) {
                if (page_set_[pos]) mem_[page | pos] &= page_[pos];
            }
            busy_until_ = now_ns + program_ns_;
            persist(page, 0x100);
        }
    }
    command_.clear();
}

void SpiFlash::persist(uint32_t address, uint32_t length) {
    if (file_.empty()) return;
    std::error_code ec;
    if (!file_whole_) {
        if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(mem_.data()), kSize);
        file_whole_ = static_cast<bool>(out);
        if (!file_whole_) log_("cannot write flash file " + file_.string());
        return;
    }
    std::fstream out(file_, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(address);
    out.write(reinterpret_cast<const char *>(mem_.data() + address), length);
    if (!out) {
        file_whole_ = false;
        log_("cannot update flash file " + file_.string());
    }
}

void SpiFlash::corrupt_info_crc() {
    mem_[kInfoAddress + 0xFF] ^= 0x5A;
    persist(kInfoAddress, 0x100);
}

void SpiFlash::erase_info() {
    std::fill(mem_.begin() + kInfoAddress, mem_.end(), 0xFF);
    persist(kInfoAddress, 0x100);
}

void SpiFlash::inject_read_error(uint32_t address, uint8_t flip, unsigned count) {
    error_address_ = address & (kSize - 1);
    error_flip_ = flip;
    error_count_ = count;
}

}  // namespace sim::board
