// Hardware timer, calibration, statistic and timeslice messages.
#include <gtest/gtest.h>

#include "board_rig.h"
#include "k719_test/eventually.h"

namespace sim::board::test {
namespace {

using namespace reg;
using namespace std::chrono_literals;

void set_compare(Rig &rig, uint64_t value) {
    rig.w32(ov::kCompareHigh, static_cast<uint32_t>(value >> 32));
    rig.w32(ov::kCompareLow, static_cast<uint32_t>(value));
}

uint64_t read_timer(Rig &rig) {
    const uint32_t high = rig.r32(ov::kTimerHigh);
    return uint64_t{high} << 32 | rig.r32(ov::kTimerLow);
}

TEST(BoardTimer, FiresOnceAtTheCompareValueWithItsLatency) {
    Rig rig;
    rig.start();
    const uint64_t compare = read_timer(rig) + (uint64_t{1} << 32) / 500;  // 2 ms ahead
    set_compare(rig, compare);
    ASSERT_TRUE(rig.wait_count(0, 1));
    const auto msgs = rig.take(0);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].id(), BmId::hw_timer);
    const uint64_t fired = msgs[0].u64(bm::kTimestamp);
    EXPECT_GE(fired, compare);
    // The calibration register holds the latency of that firing and clears on a write of 0.
    EXPECT_EQ(rig.r32(ov::kCalibration), fired - compare);
    rig.w32(ov::kCalibration, 0);
    EXPECT_EQ(rig.r32(ov::kCalibration), 0u);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.counter(0), 1u);  // once per commit
}

TEST(BoardTimer, PastCompareFiresAtOnceAndAllOnesNever) {
    Rig rig;
    rig.start();
    set_compare(rig, UINT64_MAX);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.counter(0), 0u);
    set_compare(rig, 1);
    ASSERT_TRUE(rig.wait_count(0, 1));
    EXPECT_EQ(rig.take(0)[0].id(), BmId::hw_timer);
    // Only the low-word write commits: a high word alone changes nothing.
    rig.w32(ov::kCompareHigh, 0);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.counter(0), 1u);
}

TEST(BoardTimer, TimerNeedsItsModeBitAndCanBeSuppressed) {
    Rig rig;
    rig.start();
    rig.w32(ov::kMode, ov::kModeRun | ov::kModeBusmaster);  // timer unit off
    set_compare(rig, 1);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.counter(0), 0u);
    rig.board.suppress_timer_messages(true);
    rig.w32(ov::kMode, ov::kModeRun | ov::kModeBusmaster | ov::kModeTimer);
    EXPECT_TRUE(k719_test::eventually([&] { return rig.r32(ov::kCalibration) != 0; }));  // it fired, without a message
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.counter(0), 0u);
}

TEST(BoardTimer, HeldRingDelaysTheTimerMessageButNeverDropsIt) {
    BoardConfig cfg;
    cfg.ring_backlog = 1;
    Rig rig(cfg);
    rig.start();
    rig.board.hold_ring_full(0, true);
    set_compare(rig, 1);
    // The first firing fills the board's one-message backlog; it sets the calibration register.
    // A new compare value written before it would replace the first one unfired.
    ASSERT_TRUE(k719_test::eventually([&] { return rig.r32(ov::kCalibration) != 0; }));
    rig.w32(ov::kCalibration, 0);
    set_compare(rig, 2);  // fires only when the first message has left the board
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rig.r32(ov::kCalibration), 0u);
    EXPECT_EQ(rig.counter(0), 0u);
    rig.board.hold_ring_full(0, false);
    ASSERT_TRUE(rig.wait_count(0, 2));
    EXPECT_EQ(rig.board.dropped_messages(0), 0u);
    const auto msgs = rig.take(0);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].id(), BmId::hw_timer);
    EXPECT_NE(rig.r32(ov::kCalibration), 0u);
}

TEST(BoardTimer, TimerWaitingForRoomHoldsBackNoOtherTimedWork) {
    BoardConfig cfg;
    cfg.ring_backlog = 1;
    Rig rig(cfg);
    rig.start();
    rig.board.hold_ring_full(0, true);
    BmMessage m;
    m.set_u8(0, static_cast<uint8_t>(BmId::hotplug));
    rig.board.inject_message(0, m);  // the backlog of ring 0 is full
    set_compare(rig, 1);             // due at once, waits for room
    // Timeslice messages of core 0 keep coming meanwhile.
    const uint32_t core = Rig::core(1);
    const uint64_t start = rig.board.timestamp_now() + 80'000;
    rig.w32(core + can::kSliceStartLow, static_cast<uint32_t>(start));
    rig.w32(core + can::kSliceStartHigh, static_cast<uint32_t>(start >> 32));
    rig.w32(core + can::kSliceIntervalLow, 160'000);
    rig.w32(core + can::kSliceIntervalHigh, 0);
    rig.w32(core + can::kMode, rig.r32(core + can::kMode) | can::kModeTimeslice);
    ASSERT_TRUE(rig.wait_count(1, 2));
    EXPECT_EQ(rig.take(1)[0].id(), BmId::timeslice);
    EXPECT_EQ(rig.counter(0), 0u);
    rig.board.hold_ring_full(0, false);
    ASSERT_TRUE(rig.wait_count(0, 2));
    const auto msgs = rig.take(0);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].id(), BmId::hw_timer);
}

TEST(BoardTimer, StatisticMessagesEverySixteenthOfASecond) {
    BoardConfig cfg;
    cfg.can_cores = 2;
    cfg.lin_cores = 0;
    Rig rig(cfg);
    rig.start(ov::kModeStatistic);
    ASSERT_TRUE(rig.wait_count(1, 2, 2s));
    const auto msgs = rig.take(1);
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].id(), BmId::statistic);
    // Every sixteenth of a second of the timestamp counter (a board thread held up longer than
    // that skips the intervals it missed).
    const uint64_t gap = msgs[1].u64(bm::kTimestamp) - msgs[0].u64(bm::kTimestamp);
    EXPECT_GT(gap, 0u);
    EXPECT_EQ(gap % (80'000'000u / 16), 0u);
    EXPECT_EQ(msgs[0].u32(bm::kStatus) & 0xFFFF, 0u);
    // A core without traffic reports the whole interval idle (at its bit rate; 0 for none).
    EXPECT_GT(msgs[1].u32(bm::kIdleCount), 0u);
    ASSERT_TRUE(rig.wait_count(2, 1, 2s));
    EXPECT_EQ(rig.take(2)[0].id(), BmId::statistic);
}

TEST(BoardTimer, TimesliceMessagesAtStartPlusIntervals) {
    Rig rig;
    rig.start();
    const uint32_t core = Rig::core(1);
    const uint64_t start = rig.board.timestamp_now() + 800'000;  // 10 ms ahead
    const uint64_t interval = 160'000;                             // 2 ms
    rig.w32(core + can::kSliceStartLow, static_cast<uint32_t>(start));
    rig.w32(core + can::kSliceStartHigh, static_cast<uint32_t>(start >> 32));
    rig.w32(core + can::kSliceIntervalLow, static_cast<uint32_t>(interval));
    rig.w32(core + can::kSliceIntervalHigh, 0);
    rig.w32(core + can::kMode, rig.r32(core + can::kMode) | can::kModeTimeslice);
    const uint64_t enabled_by = rig.board.timestamp_now();
    ASSERT_TRUE(rig.wait_count(1, 3));
    rig.w32(core + can::kMode, rig.r32(core + can::kMode) & ~can::kModeTimeslice);
    const auto msgs = rig.take(1);
    ASSERT_GE(msgs.size(), 3u);
    for (const BmMessage &m : msgs) {
        EXPECT_EQ(m.id(), BmId::timeslice);
        EXPECT_GE(m.u64(bm::kTimestamp), start);
        EXPECT_EQ((m.u64(bm::kTimestamp) - start) % interval, 0u);  // on the grid of start + n intervals
    }
    // Slices that passed before the mode bit was set are skipped; a test thread held up past the
    // start cannot tell where the first one lies.
    if (enabled_by <= start) {
        EXPECT_EQ(msgs[0].u64(bm::kTimestamp), start);
    }
}

}  // namespace
}  // namespace sim::board::test
