// SPI controller and serial flash, driven with the sequences of the driver's flash code.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "board_rig.h"
#include "k719_test/eventually.h"
#include "k719_test/other_user.h"

namespace sim::board::test {
namespace {

using namespace reg;

class SpiDriver {
public:
    explicit SpiDriver(Board &b, bool reverse) : b_(b), reverse_(reverse) {}

    void send(uint8_t v) {
        until([&] { return (status() & spi::kStatusTxReady) != 0; }, "ready to send");
        b_.mmio_write(kSpi + spi::kTxData, v, 4);
    }
    void wait_finished() {
        until([&] { return (status() & 0x60) == 0x60; }, "finished");
    }
    void control(uint32_t v) { b_.mmio_write(kSpi + spi::kControl, v, 4); }
    uint8_t receive() {
        send(0);
        until([&] { return (status() & spi::kStatusRxReady) != 0; }, "holding a byte");
        return static_cast<uint8_t>(b_.mmio_read(kSpi + spi::kRxData, 4));
    }
    // Returns the number of status polls until the flash was ready.
    unsigned wait_ready() {
        wait_finished();
        control(spi::kControlSelect);
        send(0x05);
        unsigned polls = 0;
        until(
            [&] {
                if (!(receive() & 1)) return true;
                ++polls;
                return false;
            },
            "flash ready");
        wait_finished();
        control(0);
        return polls;
    }
    void address(uint32_t a) {
        send(static_cast<uint8_t>(a >> 16));
        send(static_cast<uint8_t>(a >> 8));
        send(static_cast<uint8_t>(a));
    }
    void write_enable() {
        send(0x06);
        wait_finished();
    }
    void erase(uint32_t a) {
        write_enable();
        control(spi::kControlSelect);
        send(0xD8);
        address(a);
        wait_finished();
        control(0);
        wait_ready();
    }
    unsigned program(uint32_t a, const std::vector<uint8_t> &data) {
        write_enable();
        control(spi::kControlSelect);
        send(0x02);
        address(a);
        for (uint8_t v : data) send(reverse_ ? reverse_bits(v) : v);
        wait_finished();
        control(0);
        return wait_ready();
    }
    std::vector<uint8_t> read(uint32_t a, size_t n) {
        wait_finished();
        control(spi::kControlSelect);
        send(0x03);
        address(a);
        b_.mmio_write(kSpi + spi::kStatus, 0, 4);
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t v = receive();
            out.push_back(reverse_ ? reverse_bits(v) : v);
        }
        wait_finished();
        control(0);
        return out;
    }

private:
    uint32_t status() { return b_.mmio_read(kSpi + spi::kStatus, 4); }
    // The controller and the flash become ready within their own times, far within the bound.
    template <typename F>
    void until(F ready, const char *what) {
        EXPECT_TRUE(k719_test::eventually(ready)) << "the SPI controller is not " << what;
    }
    Board &b_;
    bool reverse_;
};

TEST(BoardFlash, InfoSectionFromTheConfigurationWithItsCrc) {
    for (const uint16_t device : {kDeviceK719, kDeviceK721}) {
        BoardConfig cfg;
        cfg.pci.device = device;
        cfg.info.board_string = "CPCI-CAN/719 x";
        cfg.info.serial_number = "AB1234";
        cfg.info.board_info = 3;
        cfg.info.fpga_type = 22;
        cfg.info.min_updater_version = 2;
        Board b(cfg);
        SpiDriver spi(b, device != kDeviceK721);
        const auto info = spi.read(0x1FFF00, 256);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.data()), 14), "CPCI-CAN/719 x");
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.data() + 0x20), 6), "AB1234");
        EXPECT_EQ(info[0x48], 3);
        EXPECT_EQ(info[0x49], 22);
        EXPECT_EQ(info[0xF8], 2);
        const uint32_t stored = uint32_t{info[0xFC]} << 24 | info[0xFD] << 16 | info[0xFE] << 8 | info[0xFF];
        EXPECT_EQ(stored, crc32_ieee(std::span<const uint8_t>(info.data(), 252)));
        // On the chip the bytes are bit-reversed except on device 0x0721.
        const auto image = b.flash_image();
        EXPECT_EQ(image[0x1FFF00], device == kDeviceK721 ? 'C' : reverse_bits('C'));
    }
    EXPECT_EQ(crc32_ieee(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>("123456789"), 9)), 0xCBF43926u);
}

TEST(BoardFlash, ProgramOnlyClearsBitsEraseSetsThemAndPagesWrap) {
    Board b(BoardConfig{});
    SpiDriver spi(b, true);
    spi.erase(0x10000);
    EXPECT_EQ(spi.read(0x10000, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    spi.program(0x10000, {0x0F, 0xF0, 0x01});
    spi.program(0x10000, {0xFF, 0x3C, 0xFF});
    EXPECT_EQ(spi.read(0x10000, 3), (std::vector<uint8_t>{0x0F, 0x30, 0x01}));
    // Programming past the end of a page wraps to its start.
    spi.program(0x100FE, {0x11, 0x22, 0x33});
    EXPECT_EQ(spi.read(0x100FE, 2), (std::vector<uint8_t>{0x11, 0x22}));
    EXPECT_EQ(spi.read(0x10100, 1)[0], 0xFF);
    EXPECT_EQ(spi.read(0x10000, 1)[0], 0x0F & 0x33);
    // Without write enable nothing changes.
    spi.control(spi::kControlSelect);
    spi.send(0xD8);
    spi.address(0x10000);
    spi.wait_finished();
    spi.control(0);
    EXPECT_EQ(spi.read(0x10001, 1)[0], 0x30);
    spi.erase(0x1FFFF);  // any address inside the sector
    EXPECT_EQ(spi.read(0x10000, 1)[0], 0xFF);
}

TEST(BoardFlash, WholePageProgramKeepsEveryByteInPlace) {
    Board b(BoardConfig{});
    SpiDriver spi(b, true);
    std::vector<uint8_t> page(256);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + 3);
    spi.program(0x40000, page);
    EXPECT_EQ(spi.read(0x40000, 256), page);
    // A program that starts inside a page counts its data bytes from there.
    const std::vector<uint8_t> tail = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    spi.program(0x410F8, tail);
    EXPECT_EQ(spi.read(0x410F8, 8), tail);
}

TEST(BoardFlash, BusyAfterProgramAndErase) {
    constexpr auto kProgram = std::chrono::milliseconds(20);
    BoardConfig cfg;
    cfg.flash_program_ns = std::chrono::nanoseconds(kProgram).count();
    Board b(cfg);
    SpiDriver spi(b, true);
    spi.write_enable();
    spi.control(spi::kControlSelect);
    spi.send(0x02);
    spi.address(0x2000);
    spi.send(0x00);
    spi.wait_finished();
    const auto deselected = std::chrono::steady_clock::now();
    spi.control(0);  // the page program starts
    spi.control(spi::kControlSelect);
    spi.send(0x05);
    const uint8_t status = spi.receive();
    const auto polled = std::chrono::steady_clock::now();
    spi.wait_finished();
    spi.control(0);
    // Write-in-progress shows for the whole program time (a test thread held up longer than that
    // cannot tell).
    if (polled - deselected < kProgram) {
        EXPECT_EQ(status & 1, 1);
    }
    spi.wait_ready();
    EXPECT_EQ(spi.wait_ready(), 0u);
    EXPECT_EQ(spi.read(0x2000, 1)[0], 0x00);
}

TEST(BoardFlash, ContentsPersistInTheFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("k719-board-flash-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    BoardConfig cfg;
    cfg.flash_file = dir / "board0.flash";
    {
        Board b(cfg);
        SpiDriver spi(b, true);
        spi.erase(0x30000);
        spi.program(0x30000, {0xDE, 0xAD});
        EXPECT_TRUE(std::filesystem::exists(cfg.flash_file));
    }
    {
        Board b(cfg);
        SpiDriver spi(b, true);
        EXPECT_EQ(spi.read(0x30000, 2), (std::vector<uint8_t>{0xDE, 0xAD}));
        b.corrupt_info_crc();
    }
    {
        Board b(cfg);
        SpiDriver spi(b, true);
        const auto info = spi.read(0x1FFF00, 256);
        const uint32_t stored = uint32_t{info[0xFC]} << 24 | info[0xFD] << 16 | info[0xFE] << 8 | info[0xFF];
        EXPECT_NE(stored, crc32_ieee(std::span<const uint8_t>(info.data(), 252)));
        b.erase_info_section();
        EXPECT_EQ(spi.read(0x1FFF00, 1)[0], 0xFF);
    }
    // A file of the wrong size is refused: the board starts with an erased flash and its
    // information block, but the flash is write-protected, so the file is never replaced.
    std::filesystem::resize_file(cfg.flash_file, 100);
    {
        Board b(cfg);
        std::vector<std::string> faults;
        b.set_fault_sink([&](std::string_view line) { faults.emplace_back(line); });
        SpiDriver spi(b, true);
        EXPECT_EQ(spi.read(0x30000, 1)[0], 0xFF);
        EXPECT_EQ(spi.read(0x1FFF00, 4), (std::vector<uint8_t>{'C', 'A', 'N', '-'}));
        ASSERT_EQ(faults.size(), 1u) << "told at power-on, before the sink was set";
        EXPECT_NE(faults[0].find("100 bytes"), std::string::npos) << faults[0];
        EXPECT_TRUE(b.flash_write_protected());
        spi.erase(0x30000);
        spi.program(0x30000, {0x12});
        EXPECT_EQ(spi.read(0x30000, 1)[0], 0xFF);
    }
    EXPECT_EQ(std::filesystem::file_size(cfg.flash_file), 100u);
    std::filesystem::remove_all(dir);
}

// A save that fails leaves the flash as it was and write-protects it; the fault is told once.
TEST(BoardFlash, FailedSaveActsAsWriteProtection) {
    const auto dir = std::filesystem::temp_directory_path() / ("k719-board-save-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "file");  // a file where the flash file's directory should be
    BoardConfig cfg;
    cfg.flash_file = dir / "file" / "board0.flash";
    Board b(cfg);
    std::vector<std::string> faults;
    b.set_fault_sink([&](std::string_view line) { faults.emplace_back(line); });
    SpiDriver spi(b, true);
    spi.program(0x1000, {0x00, 0x01});
    EXPECT_EQ(spi.read(0x1000, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    spi.program(0x2000, {0x00});
    EXPECT_EQ(spi.read(0x2000, 1)[0], 0xFF);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("cannot save flash file"), std::string::npos) << faults[0];
    EXPECT_TRUE(b.flash_write_protected());
    std::filesystem::remove_all(dir);
}

// Links that stand where the flash's files are written (put there while their directory was open
// to others, say) are never written through: one in place of the new file of the first save is
// replaced, one in place of the flash file itself is refused (the flash is then write-protected).
// The files they point to, the user's own, stay as they were.
TEST(BoardFlash, LinksWhereItsFilesAreWrittenAreNotFollowed) {
    const std::optional<k719_test::User> user = k719_test::acting_user();
    if (!user) GTEST_SKIP() << "no unprivileged user to act as";
    const auto dir = std::filesystem::temp_directory_path() / ("k719-board-links-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_exec);
    const std::string kept(0x200000, '\x5A');  // a file the size of the 2 MB flash
    const struct {
        const char *name;
        const char *linked;
        bool saved;
    } cases[] = {
        {"first-save", "board0.flash.new", true},
        {"flash-file", "board0.flash", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto machine = dir / c.name;
        std::filesystem::create_directory(machine);
        std::filesystem::permissions(machine, std::filesystem::perms::owner_all);
        const auto target = dir / (std::string("target-") + c.name);
        std::ofstream(target, std::ios::binary) << kept;
        ASSERT_TRUE(k719_test::give(machine, *user));
        ASSERT_TRUE(k719_test::give(target, *user));
        std::filesystem::create_symlink(target, machine / c.linked);
        const int result = k719_test::run_as(*user, [&] {
            BoardConfig cfg;
            cfg.flash_file = machine / "board0.flash";
            Board b(cfg);
            SpiDriver spi(b, true);
            spi.erase(0x30000);
            spi.program(0x30000, {0xDE, 0xAD});
            const bool saved = spi.read(0x30000, 2) == std::vector<uint8_t>{0xDE, 0xAD};
            return saved == c.saved ? 0 : 1;
        });
        EXPECT_EQ(result, 0) << (c.saved ? "the flash was saved in a file of its own" : "the flash is write-protected");
        std::ifstream in(target, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(text == kept) << "the linked file was written";
    }
    std::filesystem::remove_all(dir);
}

// The FPGA reports the version of the configuration image in its flash at power-on: the
// factory image of a new flash, the image programmed since, or the core's own version when the
// flash holds no image.
TEST(BoardFlash, FirmwareVersionComesFromTheImageInTheFlash) {
    const auto dir = std::filesystem::temp_directory_path() / ("k719-board-fw-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // The overview block is big-endian: the version word is the logical register's low half.
    auto version = [](Board &b) { return __builtin_bswap32(b.mmio_read(ov::kVersion, 4)) & 0xFFFFu; };
    BoardConfig plain;
    plain.core_version = 0x0142;
    {
        Board b(plain);
        EXPECT_EQ(version(b), 0x0142u) << "no image";
    }
    BoardConfig cfg = plain;
    cfg.factory_firmware = 0x0045;
    cfg.flash_file = dir / "board0.flash";
    {
        Board b(cfg);
        EXPECT_EQ(version(b), 0x0045u) << "the factory image";
        // An updater puts an image with version 0x004D at the start of the flash.
        SpiDriver spi(b, true);
        spi.erase(0);
        spi.erase(0xF0000);
        std::vector<uint8_t> tail(256, 0xFF);
        const uint8_t marker[] = {0x00, 0x10, 'C', 'A', 'N', 'L', 0x1E, 0x01, 0x00, 0x4D, 0x12, 0x34};
        std::copy(std::begin(marker), std::end(marker), tail.end() - 12);
        spi.program(0xFFF00, tail);
        EXPECT_EQ(version(b), 0x0045u) << "until the next power-on";
    }
    {
        Board b(cfg);
        EXPECT_EQ(version(b), 0x004Du);
    }
    std::filesystem::remove_all(dir);
}

TEST(BoardFlash, InjectedReadBackError) {
    Board b(BoardConfig{});
    SpiDriver spi(b, false);
    b.inject_flash_read_error(0x1FFF01, 0x01, 1);
    const uint8_t good = b.flash_image()[0x1FFF01];
    EXPECT_EQ(spi.read(0x1FFF00, 2)[1], good ^ 0x01);
    EXPECT_EQ(spi.read(0x1FFF00, 2)[1], good);
}

}  // namespace
}  // namespace sim::board::test
