// A board that reports rings, LIN rings or a timestamp frequency the driver cannot build on is
// refused at its start: the board-identification entry names the reason in its unique value and
// FailReasonCode, nothing is built on what it reports (AddressSanitizer watches the DMA buffer its
// counter words would lie behind), and a good board beside it starts.
#include "frame_machine.h"

namespace frame_test {
namespace {

using sim::machine::BoardSlot;

constexpr uint32_t kOvCores = 0x08;      // strappings << 16 | CAN cores << 8 | highest ring
constexpr uint32_t kOvLinConfig = 0x78;  // first LIN ring << 24 | LIN cores << 8
constexpr uint32_t kOvTsFreqLow = 0x10;
constexpr uint32_t kOvTsFreqHigh = 0x14;

TEST_F(FrameMachineTest, ABoardReportingWhatTheDriverCannotUseIsRefusedAlone) {
    const struct {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> forged;
        uint32_t reason;
    } cases[] = {
        {"seven rings: counter words past the 64 KB window", {{kOvCores, 0x00100407u}}, 1},
        {"first LIN ring beyond the rings", {{kOvLinConfig, 9u << 24 | 1u << 8}}, 2},
        {"LIN ring on a CAN ring", {{kOvLinConfig, 3u << 24 | 1u << 8}}, 2},
        {"timestamp frequency 0", {{kOvTsFreqLow, 0}, {kOvTsFreqHigh, 0}}, 3},
        // The time conversions divide by the frequency as a 32-bit value (the driver's shift is
        // 0 here): neither 2^32 nor 2^33 + 2, whose low 32 bits are 2, fits.
        {"timestamp frequency 2^32 Hz", {{kOvTsFreqLow, 0}, {kOvTsFreqHigh, 1}}, 3},
        {"timestamp frequency 2^33 + 2 Hz", {{kOvTsFreqLow, 2}, {kOvTsFreqHigh, 2}}, 3},
    };
    size_t refused = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_driver_globals();
        BoardSlot bad;
        bad.board.forged_overview = c.forged;
        ASSERT_EQ(boot({bad, BoardSlot{}}), STATUS_SUCCESS);
        EXPECT_EQ(sim::machine::board_status(0), STATUS_ADAPTER_HARDWARE_ERROR);
        EXPECT_EQ(sim::machine::board_status(1), STATUS_SUCCESS) << "the good board starts";

        const auto entries = events_with_id(0xC0070003);
        ASSERT_EQ(entries.size(), ++refused);
        EXPECT_EQ(entries.back().unique_value, c.reason);
        EXPECT_EQ(entries.back().strings, std::vector<std::u16string>{u"Unknown"});
        EXPECT_EQ(dword_value(device_key(bad, 0), "FailReasonCode"), 0x300u + c.reason);
        sim::machine::uninstall();
    }
}

}  // namespace
}  // namespace frame_test
