// Serial flash opcodes: 0x05 read status, 0x06 write enable, 0x02 page program, 0x03 read,
// 0xD8 64 KB sector erase. Programming only clears bits and wraps inside its 256-byte page.
// The chip's contents live in a file of exactly the chip's size: every program and erase is
// saved before it counts, so a flash that cannot be saved behaves as a write-protected one.
#include "spi_flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "k719sim/board/board.h"
#include "k719sim/board/register_map.h"
#include "k719sim/private_files.h"

namespace sim::board {

namespace {
constexpr uint8_t kOpStatus = 0x05;
constexpr uint8_t kOpWriteEnable = 0x06;
constexpr uint8_t kOpProgram = 0x02;
constexpr uint8_t kOpRead = 0x03;
constexpr uint8_t kOpErase = 0xD8;
constexpr size_t kCommandCap = 8;
constexpr uint8_t kMarker[6] = {0x00, 0x10, 'C', 'A', 'N', 'L'};
constexpr uint32_t kMarkerLength = 12;  // marker, two free bytes, version word, two more

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool write_all(int fd, const uint8_t *data, size_t length, off_t at) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

bool read_all(int fd, uint8_t *data, size_t length) {
    off_t at = 0;
    while (length > 0) {
        const ssize_t n = ::pread(fd, data, length, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}
}  // namespace

SpiFlash::SpiFlash(const BoardConfig &config, std::function<void(std::string)> fault)
    : mem_(kSize, 0xFF), file_(config.flash_file),
      dir_(config.flash_dir >= 0 ? config.flash_dir : AT_FDCWD),
      name_(config.flash_dir >= 0 ? config.flash_file.filename().string() : config.flash_file.string()),
      reversed_(config.pci.device != kDeviceK721),
      fault_(std::move(fault)), program_ns_(config.flash_program_ns), erase_ns_(config.flash_erase_ns) {
    command_.reserve(kCommandCap);
    undo_.reserve(0x10000);
    if (!file_.empty()) {
        // Never through a symbolic link: the flash is written where its file is, not where a link
        // planted in its place points.
        int fd = ::openat(dir_, name_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        bool writable = fd >= 0;
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
            fd = ::openat(dir_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
            if (regular && st.st_size == kSize && read_all(fd, mem_.data(), kSize)) {
                if (writable) {
                    fd_ = fd;
                } else {
                    ::close(fd);
                    protect("flash file " + file_.string() + " is read-only; the flash is write-protected");
                }
                return;
            }
            ::close(fd);
            std::fill(mem_.begin(), mem_.end(), 0xFF);
            protect("flash file " + file_.string() + " refused: " +
                    (regular ? std::to_string(st.st_size) + " bytes, not " + std::to_string(kSize)
                             : std::string("not a regular file")) +
                    "; the file is kept and the flash is write-protected");
        } else if (errno != ENOENT && errno != ENOTDIR) {
            protect("flash file " + file_.string() + " cannot be opened (" + error_text(errno) +
                    "); the flash is write-protected");
        }
    }
    // A new chip: erased, with the information block and the factory configuration image.
    if (config.factory_firmware) {
        uint8_t *marker = mem_.data() + kImageArea - kMarkerLength;
        std::memcpy(marker, kMarker, sizeof kMarker);
        marker[6] = 0;
        marker[7] = 0;
        marker[8] = static_cast<uint8_t>(*config.factory_firmware >> 8);
        marker[9] = static_cast<uint8_t>(*config.factory_firmware);
        for (uint32_t i = 0; i < kMarkerLength; ++i) marker[i] = reversed_ ? reverse_bits(marker[i]) : marker[i];
    }
    const auto info = build_info_section(config.info);
    for (size_t i = 0; i < info.size(); ++i) mem_[kInfoAddress + i] = reversed_ ? reverse_bits(info[i]) : info[i];
}

SpiFlash::~SpiFlash() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<uint16_t> SpiFlash::image_version() const {
    uint8_t want[sizeof kMarker];
    for (size_t i = 0; i < sizeof kMarker; ++i) want[i] = reversed_ ? reverse_bits(kMarker[i]) : kMarker[i];
    for (uint32_t at = 0; at + 9 < kImageArea; at += 2) {
        if (mem_[at] != want[0] || std::memcmp(mem_.data() + at, want, sizeof want) != 0) continue;
        const uint8_t high = reversed_ ? reverse_bits(mem_[at + 8]) : mem_[at + 8];
        const uint8_t low = reversed_ ? reverse_bits(mem_[at + 9]) : mem_[at + 9];
        return static_cast<uint16_t>(high << 8 | low);
    }
    return std::nullopt;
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
            modify(sector, 0x10000, [&] { std::fill(mem_.begin() + sector, mem_.begin() + sector + 0x10000, 0xFF); });
            busy_until_ = now_ns + erase_ns_;
        } else {
            const uint32_t page = address & ~0xFFu;
            modify(page, 0x100, [&] {
                for (unsigned pos = 0; pos < 256; ++pos) {
                    if (page_set_[pos]) mem_[page | pos] &= page_[pos];
                }
            });
            busy_until_ = now_ns + program_ns_;
        }
    }
    command_.clear();
}

template <typename Change>
void SpiFlash::modify(uint32_t address, uint32_t length, Change change) {
    if (write_protected_) return;
    undo_.assign(mem_.begin() + address, mem_.begin() + address + length);
    change();
    if (!save(address, length)) std::copy(undo_.begin(), undo_.end(), mem_.begin() + address);
}

// The first save writes the whole chip into a new file that then takes the file's place, so a
// failed first save leaves no partial file behind.
bool SpiFlash::save(uint32_t address, uint32_t length) {
    if (file_.empty()) return true;
    if (fd_ >= 0) {
        if (write_all(fd_, mem_.data() + address, length, address)) return true;
        protect("cannot save flash file " + file_.string() + " (" + error_text(errno) +
                "); the flash is write-protected");
        return false;
    }
    if (dir_ == AT_FDCWD && file_.has_parent_path()) sim::files::make_directories(file_.parent_path());
    const std::string fresh = name_ + ".new";
    // Made anew: a file or link left under the name is removed, never written through.
    ::unlinkat(dir_, fresh.c_str(), 0);
    const int fd = ::openat(dir_, fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (!write_all(fd, mem_.data(), kSize, 0) || ::renameat(dir_, fresh.c_str(), dir_, name_.c_str()) != 0)
            error = errno;
        if (error) {
            ::close(fd);
            ::unlinkat(dir_, fresh.c_str(), 0);
        } else {
            fd_ = fd;
            return true;
        }
    }
    protect("cannot save flash file " + file_.string() + " (" + error_text(error) + "); the flash is write-protected");
    return false;
}

void SpiFlash::protect(std::string why) {
    write_protected_ = true;
    if (fault_) fault_(std::move(why));
}

void SpiFlash::corrupt_info_crc() {
    modify(kInfoAddress + 0xFF, 1, [&] { mem_[kInfoAddress + 0xFF] ^= 0x5A; });
}

void SpiFlash::erase_info() {
    modify(kInfoAddress, 0x100, [&] { std::fill(mem_.begin() + kInfoAddress, mem_.end(), 0xFF); });
}

void SpiFlash::inject_read_error(uint32_t address, uint8_t flip, unsigned count) {
    error_address_ = address & (kSize - 1);
    error_flip_ = flip;
    error_count_ = count;
}

}  // namespace sim::board
