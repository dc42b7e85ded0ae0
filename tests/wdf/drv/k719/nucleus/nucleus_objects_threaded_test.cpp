// Transmit objects, statistics and the bus-load event across threads: the timer provider's
// thread runs the node timer and the bus-load timer, a ring thread posts remote frames and
// completes transmissions (counting them), while the application changes its objects, pauses the
// schedule and reads the statistics.
#include <atomic>
#include <cstring>
#include <thread>

#include "nucleus_fixture.h"

namespace nuctest {
namespace {

constexpr ULONG64 kPeriod = 16000;  // 1 ms at the double's 16 MHz

class ObjectsThreaded : public NucleusTest {};

TEST_F(ObjectsThreaded, TheScheduleAnswersAndCountersRunBesideTheApplication) {
    set_baud();
    {
        OsifMutexGuard lock(&node_->mutex);
        // With an offset of 0 the scheduled copies go to the plain transmit queue, not the
        // timestamped one.
        nuc()->tx_offset_ticks = 0;
    }
    TestHandle *a = open(0, 16, 256);
    enable(a, CAN_EVENT_BUSLOAD, 1);
    NUC_MSG object = frame(0x100, 8);
    ULONG two = 2;
    ASSERT_EQ(txobj(a, NUC_TXOBJ_CMD_CREATE, {object, frame(0x300, 8)}, &two), STATUS_SUCCESS);
    ASSERT_EQ(txobj(a, NUC_TXOBJ_CMD_ANSWER_ON, {frame(0x300)}), STATUS_SUCCESS);
    // Counter mode 1 is 8-bit up: byte 0 runs from 0 to 0xFF, with one copy per 16000 ticks and
    // the first due at the start.
    CanTxSchedule s{0x100, 1u << CAN_SCHED_COUNTER_MODE_SHIFT, 0, kPeriod, 0, 0xFF};
    ASSERT_EQ(schedule(a, {s}), STATUS_SUCCESS);
    ASSERT_EQ(txobj(a, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);

    std::atomic<bool> stop{false};
    std::thread timer([&] {
        while (!stop) {
            timers_.fire(&nuc()->node_timer);
            timers_.fire(&nuc()->busload_timer);
            std::this_thread::yield();
        }
    });
    std::thread ring([&] {
        for (int i = 0; i < 500; ++i) {
            {
                OsifMutexGuard lock(&node_->mutex);
                // The clock moves one period a round, under the node's mutex because the timer
                // thread works from it at the same time.
                ctrl().now += kPeriod;
            }
            ctrl_double::post_rx(node_.get(), frame(0x300, CAN_LEN_RTR));
            ctrl_double::complete_all(node_.get());
        }
    });

    CanBusCounters counters{};
    for (int i = 0; i < 300; ++i) {
        NUC_MSG update = frame(0x100, 8);
        std::memset(update.data, i & 0xFF, sizeof update.data);
        // EXPECT and not ASSERT while the threads run: an ASSERT would return with both still
        // joinable, and their destructors would terminate the process.
        EXPECT_EQ(txobj(a, NUC_TXOBJ_CMD_UPDATE, {update}), STATUS_SUCCESS);
        // Odd rounds pause, even rounds resume. A running object takes over just the pause bit, so
        // the zero interval does not disturb the period.
        CanTxSchedule pause{0x100, (i & 1) ? ULONG{CAN_SCHED_PAUSE} : 0u, 0, 0, 0, 0};
        EXPECT_EQ(schedule(a, {pause}), STATUS_SUCCESS);
        OsifMutexGuard lock(&node_->mutex);
        ULONG len = sizeof counters;
        EXPECT_EQ(nuc_ioctl(&a->h, nullptr, NUC_CMD_GET_BUS_STATS, nullptr, 0, &counters, &len), STATUS_SUCCESS);
    }
    // The ring thread ends by itself after 500 rounds; the timer thread needs the stop flag, so
    // joining it before the flag is set would hang.
    ring.join();
    stop = true;
    timer.join();

    ctrl_double::complete_all(node_.get());
    {
        OsifMutexGuard lock(&node_->mutex);
        ULONG len = sizeof counters;
        ASSERT_EQ(nuc_ioctl(&a->h, nullptr, NUC_CMD_GET_BUS_STATS, nullptr, 0, &counters, &len), STATUS_SUCCESS);
    }
    // One remote frame a round gives exactly 500 however the threads interleave. The number of
    // copies sent does depend on that, so it has a lower bound only.
    EXPECT_EQ(counters.rx_frames[CAN_BUSCNT_STD_RTR], 500u);
    EXPECT_GT(counters.tx_frames[CAN_BUSCNT_STD_DATA], 0u);
    EXPECT_GT(counters.rx_frames[CAN_BUSCNT_STD_RTR], 0u);
    EXPECT_EQ(a->o()->obj_copies, 0u);
    EXPECT_EQ(close(a), STATUS_SUCCESS);
    EXPECT_EQ(nuc()->sched_owner, nullptr);
}

}  // namespace
}  // namespace nuctest
