// Register window: byte order, access sizes, latching, reset, configuration space, the plain
// blocks (error injection, I/O ports, debug words).
#include <gtest/gtest.h>

#include "board_rig.h"

namespace sim::board::test {
namespace {

using namespace reg;

TEST(BoardRegisters, ByteOrderOfEachBlock) {
    BoardConfig cfg;
    cfg.system_id = 0x11223344;
    cfg.build_time = 0x00010203;
    Rig rig(cfg);
    Board &b = rig.board;
    // Swapped: the bus shows the register's bytes big-endian.
    EXPECT_EQ(b.mmio_read(ov::kProbe, 4), __builtin_bswap32(kFamilyProbeWord));
    EXPECT_EQ(b.mmio_read(ov::kProbe + 3, 1), kFamilyProbeWord & 0xFF);
    EXPECT_EQ(b.mmio_read(ov::kProbe, 1), kFamilyProbeWord >> 24);
    EXPECT_EQ(b.mmio_read(ov::kProbe + 2, 2), __builtin_bswap16(kFamilyProbeWord & 0xFFFF));
    // Not swapped.
    EXPECT_EQ(b.mmio_read(kSystemId, 4), 0x11223344u);
    EXPECT_EQ(b.mmio_read(kSystemId, 1), 0x44u);
    EXPECT_EQ(b.mmio_read(kBuildTime, 4), 0x00010203u);
    EXPECT_EQ(rig.rl(kIo), 8u << 24 | 0x1Fu << 16 | 0x0102u);
    rig.wl(kBridge + 0x20, 0xA1B2C3D4);
    EXPECT_EQ(b.mmio_read(kBridge + 0x20, 1), 0xD4u);
    rig.wl(kDebugWords + 4, 0xCAFE0001);
    EXPECT_EQ(rig.rl(kDebugWords + 4), 0xCAFE0001u);
}

TEST(BoardRegisters, OverviewIdentification) {
    BoardConfig cfg;
    cfg.can_cores = 2;
    cfg.lin_cores = 2;
    cfg.core_version = 0x0135;
    cfg.features = 0x8880;
    cfg.ext_features = 0x5;
    cfg.strappings = 0x1234;
    cfg.timestamp_hz = 0x1'0000'0001ull;
    Rig rig(cfg);
    EXPECT_EQ(rig.r32(ov::kVersion), 0x88800135u);
    EXPECT_EQ(rig.r32(ov::kCores), 0x12340204u);  // N = 4, two CAN cores
    EXPECT_EQ(rig.r32(ov::kCanClock), 80'000'000u);
    EXPECT_EQ(rig.r32(ov::kTsFreqLow), 1u);
    EXPECT_EQ(rig.r32(ov::kTsFreqHigh), 1u);
    EXPECT_EQ(rig.r32(ov::kExtFeatures), 5u);
    EXPECT_EQ(rig.r32(ov::kLinConfig), 3u << 24 | 2u << 8);  // first LIN ring 3, two LIN cores
    rig.w32(ov::kLinConfig, 0xFFFFFFFF);
    EXPECT_EQ(rig.r32(ov::kLinConfig), 3u << 24 | 0xFFu << 16 | 2u << 8);  // only bits 16-23 are written
    EXPECT_EQ(rig.r32(Rig::core(1) + can::kTxFifoConfig) >> 24, 16u);
    // Error-injection block after the last ring.
    EXPECT_EQ(rig.r32(5 * kCoreStride + ei::kUnits) >> 8 & 0xFF, 4u);
}

TEST(BoardRegisters, SixtyFourBitPairsLatchOnHighRead) {
    Rig rig;
    rig.w32(ov::kTsHigh, 0x00000001);
    rig.w32(ov::kTsLow, 0xFFFFFFF0);  // commits 0x1FFFFFFF0
    const uint64_t before = rig.board.timestamp_now();
    const uint32_t high = rig.r32(ov::kTsHigh);
    const uint64_t after = rig.board.timestamp_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the counter moves on meanwhile
    const uint32_t low = rig.r32(ov::kTsLow);
    const uint64_t latched = uint64_t{high} << 32 | low;
    EXPECT_GE(before, 0x1FFFFFFF0ull);
    EXPECT_GE(latched, before);  // read at the high access, not 2 ms later
    EXPECT_LE(latched, after);
    EXPECT_LT(rig.board.timestamp_now() - latched, 0xFFFFFFFFull);
    // Core registers show the same counter.
    const uint64_t core_ts = uint64_t{rig.r32(Rig::core(1) + can::kTsHigh)} << 32 | rig.r32(Rig::core(1) + can::kTsLow);
    EXPECT_GE(core_ts, latched);
    const uint64_t t = uint64_t{rig.r32(ov::kTimerHigh)} << 32 | rig.r32(ov::kTimerLow);
    EXPECT_LE(t, rig.board.timer_now());
}

TEST(BoardRegisters, NarrowWritesChangeOnlyTheirBytes) {
    Rig rig;
    const uint32_t tdc = Rig::core(1) + can::kTdc;
    rig.w32(tdc, 0x11223344);
    rig.board.mmio_write(tdc + 3, 0xAA, 1);  // bits 0-7 of the register
    EXPECT_EQ(rig.r32(tdc), 0x112233AAu);
    rig.board.mmio_write(tdc, 0xBBCC, 2);  // bytes 0-1 on the bus: bits 31-16
    EXPECT_EQ(rig.r32(tdc), 0xCCBB33AAu);
    // Misaligned and odd sizes are refused.
    rig.board.mmio_write(tdc + 1, 0xFFFFFFFF, 4);
    rig.board.mmio_write(tdc, 0xFFFFFFFF, 3);
    EXPECT_EQ(rig.r32(tdc), 0xCCBB33AAu);
    EXPECT_EQ(rig.board.mmio_read(0x20000, 4), 0xFFFFFFFFu);
    EXPECT_FALSE(rig.board.log_lines().empty());
}

// The registers of a CAN core that the driver fills for every frame take no lock; the rest take
// the core's. Either way a register keeps its word, its bytes and its answer to an unplugged board.
TEST(BoardRegisters, CoreRegistersKeepTheirWordsWithAndWithoutTheCoresLock) {
    struct Case {
        const char *what;
        uint32_t off;
    };
    const Case cases[] = {
        {"a FIFO's length (no lock)", can::kTxDlc},
        {"a payload word (no lock, not swapped)", can::kTxData0},
        {"a payload word past the eighth byte (no lock, not swapped)", can::kTsDataMore + 8},
        {"a due time (no lock)", can::kTsDueHigh},
        {"the transceiver delay (the core's lock)", can::kTdc},
        {"a time slice's interval (the core's lock)", can::kSliceIntervalLow},
    };
    Rig rig;
    Board &b = rig.board;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t at = Rig::core(1) + c.off;
        b.mmio_write(at, 0x11223344, 4);
        EXPECT_EQ(b.mmio_read(at, 4), 0x11223344u);
        EXPECT_EQ(b.mmio_read(at + 3, 1), 0x11u);
        b.mmio_write(at + 1, 0xAA, 1);
        EXPECT_EQ(b.mmio_read(at, 4), 0x1122AA44u);
        b.mmio_write(at + 2, 0xBBCC, 2);
        EXPECT_EQ(b.mmio_read(at, 4), 0xBBCCAA44u);
        b.set_unplugged(true);
        EXPECT_EQ(b.mmio_read(at, 4), 0xFFFFFFFFu);
        EXPECT_EQ(b.mmio_read(at + 2, 2), 0xFFFFu);
        b.mmio_write(at, 0, 4);
        b.mmio_write(at, 0, 1);
        b.set_unplugged(false);
        EXPECT_EQ(b.mmio_read(at, 4), 0xBBCCAA44u) << "written while unplugged";
    }
    // Registers read without a lock.
    b.set_unplugged(true);
    for (const uint32_t off : {can::kProbe, can::kTxFifoStatus, can::kTsFifoStatus, can::kBmCounter})
        EXPECT_EQ(b.mmio_read(Rig::core(1) + off, 4), 0xFFFFFFFFu) << off;
    b.set_unplugged(false);
}

TEST(BoardRegisters, FpgaResetClearsRingsSlotsAndCompare) {
    Rig rig;
    rig.start();
    rig.w32(ov::kCompareHigh, 0x7FFFFFFF);
    rig.w32(ov::kCompareLow, 0);
    BmMessage m;
    m.set_u8(0, 9);
    rig.board.inject_message(2, m);
    ASSERT_TRUE(rig.wait_count(2, 1));
    rig.w32(Rig::core(1) + can::kTxId, 0x123);  // a frame in slot 0 of core 0, never sent (reset mode)
    EXPECT_EQ(rig.r32(Rig::core(1) + can::kTxFifoStatus) >> 16 & 0xFF, 1u);

    rig.w32(ov::kMode, ov::kModeReset);
    EXPECT_EQ(rig.r32(ov::kMode), 0u);
    EXPECT_EQ(rig.board.ring_write_counter(2), 0u);
    EXPECT_EQ(rig.r32(ov::kCompareHigh), 0xFFFFFFFFu);
    EXPECT_EQ(rig.r32(ov::kCompareLow), 0xFFFFFFFFu);
    EXPECT_EQ(rig.r32(Rig::core(1) + can::kTxFifoStatus) >> 16 & 0xFF, 0u);
    EXPECT_EQ(rig.r32(Rig::core(1) + can::kMode) & can::kModeReset, can::kModeReset);
    // A Mode value with other bits is an ordinary write.
    rig.w32(ov::kMode, 0x80000800);
    EXPECT_EQ(rig.r32(ov::kMode), 0x800u);
}

TEST(BoardRegisters, ResetModeReadBackCanBeDelayed) {
    Rig rig;
    const uint32_t mode = Rig::core(1) + can::kMode;
    rig.board.delay_reset_mode(0, 3);
    rig.w32(mode, 0);
    EXPECT_EQ(rig.r32(mode) & 1, 1u);
    EXPECT_EQ(rig.r32(mode) & 1, 1u);
    EXPECT_EQ(rig.r32(mode) & 1, 1u);
    EXPECT_EQ(rig.r32(mode) & 1, 0u);
    rig.w32(mode, 1);
    EXPECT_EQ(rig.r32(mode) & 1, 1u);  // the delay applied once
}

TEST(BoardRegisters, ConfigurationSpace) {
    struct Case {
        uint16_t device;
        uint16_t subsystem;
        uint8_t cap;
    };
    for (const Case c : {Case{0x0719, 0x1720, 0x50}, Case{0x0721, 0x1721, 0xA0}}) {
        BoardConfig cfg;
        cfg.pci.device = c.device;
        cfg.pci.subsystem = c.subsystem;
        Rig rig(cfg);
        std::array<uint8_t, 64> h{};
        ASSERT_EQ(rig.board.pci_config_read(0, h), 64u);
        EXPECT_EQ(h[0] | h[1] << 8, kMakerVendorId);
        EXPECT_EQ(h[2] | h[3] << 8, c.device);
        EXPECT_EQ(h[0x2C] | h[0x2D] << 8, kMakerVendorId);
        EXPECT_EQ(h[0x2E] | h[0x2F] << 8, c.subsystem);
        EXPECT_EQ(h[0x0B], 0x0C);
        EXPECT_EQ(h[0x34], c.cap);
        // BAR sizing: all ones reads back the 128 KB mask.
        const uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        rig.board.pci_config_write(0x10, ones);
        uint8_t bar[4];
        rig.board.pci_config_read(0x10, bar);
        EXPECT_EQ(bar[0] | bar[1] << 8 | bar[2] << 16 | uint32_t{bar[3]} << 24, 0xFFFE0000u);
        // MSI capability: 64-bit, address and data as configured.
        rig.board.configure_msi(true, 0xFEE01234, 0x4142);
        std::array<uint8_t, 16> msi{};
        rig.board.pci_config_read(c.cap, msi);
        EXPECT_EQ(msi[0], 0x05);
        EXPECT_EQ(msi[2], 0x81);
        EXPECT_EQ(msi[4] | msi[5] << 8 | msi[6] << 16 | uint32_t{msi[7]} << 24, 0xFEE01234u);
        EXPECT_EQ(msi[12] | msi[13] << 8, 0x4142);
        // Extended space reads zeros; beyond 4 KB nothing.
        std::array<uint8_t, 8> ext{};
        EXPECT_EQ(rig.board.pci_config_read(0x100, ext), 8u);
        EXPECT_EQ(ext[0], 0);
        EXPECT_EQ(rig.board.pci_config_read(0x1000, ext), 0u);
    }
}

TEST(BoardRegisters, ErrorInjectionBlock) {
    Rig rig;
    const uint32_t ei = 6 * kCoreStride;  // N = 5
    rig.w32(ei + ei::kUnits, 2);
    rig.w32(ei + ei::kConfig, 0x1234);
    rig.w32(ei + 0x90, 0x55);
    rig.w32(ei + ei::kUnits, 1);
    EXPECT_EQ(rig.r32(ei + ei::kConfig), 0u);
    rig.w32(ei + ei::kUnits, 2);
    EXPECT_EQ(rig.r32(ei + ei::kConfig), 0x1234u);
    EXPECT_EQ(rig.r32(ei + 0x90), 0x55u);
    EXPECT_EQ(rig.r32(ei + ei::kUnits), 4u << 8 | 2u);
    rig.w32(ei + ei::kCommand, 2u << 2 | 3u << 6);  // arm unit 1, trigger unit 3
    EXPECT_EQ(rig.r32(ei + ei::kState), 1u << 2 | 2u << 6);
    rig.w32(ei + ei::kCommand, 0x55555555);  // command 1 to every unit: stopped
    EXPECT_EQ(rig.r32(ei + ei::kState), 0u);
    EXPECT_EQ(rig.r32(ei + ei::kInfo0), 0x00010000u);
}

TEST(BoardRegisters, IoBlockIsStorageButForTheInputs) {
    Rig rig;
    rig.wl(kIo + 0x10, 0x0000000F);
    EXPECT_EQ(rig.rl(kIo + 0x10), 0xFu);
    rig.wl(kIo + io::kShared, 0x12345678);
    EXPECT_EQ(rig.rl(kIo + io::kShared), 0x5678u);
    rig.wl(kIo + io::kGpioInput, 0xFF);
    EXPECT_EQ(rig.rl(kIo + io::kGpioInput), 0u);
    rig.board.set_gpio_input(0xA5);
    EXPECT_EQ(rig.rl(kIo + io::kGpioInput), 0xA5u);
    rig.wl(kIo + io::kUnit, 0);
    EXPECT_EQ(rig.rl(kIo) >> 24, 8u);
}

TEST(BoardRegisters, UnpluggedBoardReadsAllOnes) {
    Rig rig;
    rig.board.set_unplugged(true);
    EXPECT_EQ(rig.board.mmio_read(ov::kProbe, 4), 0xFFFFFFFFu);
    EXPECT_EQ(rig.board.mmio_read(kSystemId, 2), 0xFFFFu);
    std::array<uint8_t, 4> id{};
    rig.board.pci_config_read(0, id);
    EXPECT_EQ(id[0], 0xFF);
    rig.w32(ov::kLedXor, 7);
    rig.board.set_unplugged(false);
    EXPECT_EQ(rig.r32(ov::kLedXor), 0u);
}

TEST(BoardRegisters, RefusedConfigurationFallsBackToTheDefaultBoard) {
    BoardConfig cfg;
    cfg.can_cores = 6;
    cfg.lin_cores = 1;
    Board b(cfg);
    EXPECT_EQ(b.highest_ring(), 5u);
    EXPECT_FALSE(b.log_lines().empty());
}

}  // namespace
}  // namespace sim::board::test
