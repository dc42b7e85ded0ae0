// Transmit objects through the API library on the simulated machine: what their schedule and
// their answers put on the bus.
#include <algorithm>
#include <string>

#include "api_machine_fixture.h"
#include "k719_ioctl.h"

namespace api_machine {
namespace {

constexpr int32_t kTimeout = 5000;  // ms
constexpr uint32_t kIndex500k = 2;
constexpr uint32_t kObject = 0x100;

class TxObjects : public ApiMachineTest {
protected:
    // A handle on net 0 at 500 kbit/s with a peer that acknowledges.
    void SetUp() override {
        ApiMachineTest::SetUp();
        h_ = open(0, CAN_MODE_TIMESTAMPED_TX, 64, 256, kTimeout, kTimeout);
        ASSERT_EQ(canSetBaudrate(h_, kIndex500k), TELVO_SUCCESS);
        ASSERT_EQ(canIoctl(h_, CANCMD_GET_TS_FREQ, &freq_), TELVO_SUCCESS);
        peer_ = &can_peer();
    }

    uint32_t object(uint32_t command, uint32_t id, uint8_t first = 0) {
        CanFrame f = frame(id, 8, first);
        return canIoctl(h_, command, &f);
    }
    uint32_t schedule(uint32_t id, uint32_t mode, uint64_t interval, uint64_t start = 0) {
        CanTxSchedule s{};
        s.id = id;
        s.mode = mode;
        s.start = start;
        s.interval = interval;
        s.counter_end = 0xFF;
        return canIoctl(h_, CANCMD_OBJ_SCHEDULE, &s);
    }
    uint64_t now() {
        uint64_t t = 0;
        EXPECT_EQ(canIoctl(h_, CANCMD_GET_TIMESTAMP, &t), TELVO_SUCCESS);
        return t;
    }
    uint64_t ms(uint64_t count) const { return freq_ * count / 1000; }
    // Waits until the board's clock passed `ticks`.
    bool board_time_passes(uint64_t ticks) {
        return eventually([&] { return static_cast<int64_t>(now() - ticks) > 0; });
    }
    // The frames with `id` the peer received, and whether their first data byte is `first`.
    size_t received(uint32_t id, int first = -1) const {
        const auto all = peer_->received();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const sim::board::CanPeerFrame &f) {
            return f.frame.id == id && (first < 0 || f.frame.data[0] == first);
        }));
    }
    // A timed frame due after everything the schedule queued until now (copies go out at their
    // due time, up to `offset` after they were made): once the peer has it, they all went out.
    void wait_for_the_queue(uint64_t offset) {
        CanFrameT marker = frame<CanFrameT>(0x7F0, 1);
        marker.timestamp = now() + offset + ms(50);
        int32_t n = 1;
        ASSERT_EQ(canSendT(h_, &marker, &n), TELVO_SUCCESS);
        ASSERT_TRUE(eventually([&] { return received(0x7F0) == 1; }, std::chrono::seconds(30)));
    }

    CAN_HANDLE h_ = CAN_INVALID_HANDLE;
    uint64_t freq_ = 0;
    sim::board::CanTestPeer *peer_ = nullptr;
};

TEST_F(TxObjects, AScheduleWithoutCounterLeavesEveryByteToTheUpdate) {
    ASSERT_EQ(object(CANCMD_OBJ_CREATE, kObject, 0x10), TELVO_SUCCESS);
    // First with an 8-bit counter in byte 3.
    ASSERT_EQ(schedule(kObject, 1u << CAN_SCHED_COUNTER_MODE_SHIFT | 3u << CAN_SCHED_COUNTER_POS_SHIFT, ms(5)),
              TELVO_SUCCESS);
    ASSERT_EQ(canIoctl(h_, CANCMD_SCHED_START, nullptr), TELVO_SUCCESS);
    ASSERT_TRUE(peer_->wait_received(2, kWait));
    ASSERT_EQ(canIoctl(h_, CANCMD_SCHED_STOP, nullptr), TELVO_SUCCESS);
    // Then without.
    ASSERT_EQ(schedule(kObject, 0, ms(5)), TELVO_SUCCESS);
    ASSERT_EQ(canIoctl(h_, CANCMD_SCHED_START, nullptr), TELVO_SUCCESS);
    ASSERT_EQ(object(CANCMD_OBJ_UPDATE, kObject, 0x20), TELVO_SUCCESS);
    ASSERT_TRUE(eventually([&] { return received(kObject, 0x20) >= 1; }));
    ASSERT_EQ(canIoctl(h_, CANCMD_SCHED_STOP, nullptr), TELVO_SUCCESS);
    for (const sim::board::CanPeerFrame &f : peer_->received()) {
        if (f.frame.data[0] != 0x20) continue;
        for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(f.frame.data[i], 0x20 + i) << "byte " << i;
    }
}

// A schedule's copies wait in the timestamped FIFO for the net's time offset before they are
// sent (the first one goes at once): at 1 ms per period an object soon has the most copies in
// flight it may have, 64. The offset leaves seconds for what a test does while the copies wait.
// A machine that stalls longer than that sends copies before the test stops the schedule, and
// each one sent makes room for another: the checks allow exactly those, as the board's clock
// tells them, so that only more copies than the clock explains fail.
class CopyLimit : public TxObjects {
protected:
    static constexpr uint32_t kOffsetMs = 3000;
    static constexpr size_t kLimit = 64;

    void SetUp() override {
        TxObjects::SetUp();
        uint32_t offset = kOffsetMs;
        ASSERT_EQ(canIoctl(h_, CANCMD_SET_TIME_OFFSET, &offset), TELVO_SUCCESS);
        // Objects that may answer make the handle keep entries for their copies: enough that
        // the limit, not the entries, holds the schedule back.
        for (uint32_t id = 0x200; id < 0x240; ++id) {
            ASSERT_EQ(object(CANCMD_OBJ_CREATE, id), TELVO_SUCCESS);
            ASSERT_EQ(object(CANCMD_OBJ_AUTOANSWER_ON, id), TELVO_SUCCESS);
        }
    }
    // Starts the schedule of the object at 1 ms and lets it run for `run` ms of board time;
    // `started` is the board's time just before the start.
    void run_schedule(uint64_t run, uint64_t &started) {
        ASSERT_EQ(schedule(kObject, 0, ms(1)), TELVO_SUCCESS);
        started = now();
        ASSERT_EQ(canIoctl(h_, CANCMD_SCHED_START, nullptr), TELVO_SUCCESS);
        ASSERT_TRUE(board_time_passes(started + ms(run)));
    }
    // Stops the schedule; the board's time just after.
    uint64_t stop_schedule() {
        EXPECT_EQ(canIoctl(h_, CANCMD_SCHED_STOP, nullptr), TELVO_SUCCESS);
        return now();
    }
    // The most copies of a schedule started after `started` that can have been sent before the
    // stop at `stopped`, each of which let the schedule make one more. The start's late first
    // tick moves the schedule on by whole periods, so a copy may fall due up to one period
    // before `started` plus the offset.
    uint64_t due_before_the_stop(uint64_t started, uint64_t stopped) const {
        const uint64_t first_due = started + ms(kOffsetMs) - ms(1);
        return static_cast<int64_t>(stopped - first_due) < 0 ? 0 : (stopped - first_due) / ms(1) + 1;
    }
    std::string board_time(const char *what, uint64_t from, uint64_t to) const {
        return std::string(what) + " took " + std::to_string((to - from) * 1000 / freq_) +
               " ms of board time, the copies wait " + std::to_string(kOffsetMs) + " ms";
    }
};

TEST_F(CopyLimit, AnswersToRemoteFramesDoNotFreeCopiesOfTheSchedule) {
    ASSERT_EQ(object(CANCMD_OBJ_CREATE, kObject, 0x10), TELVO_SUCCESS);
    ASSERT_EQ(object(CANCMD_OBJ_AUTOANSWER_ON, kObject), TELVO_SUCCESS);
    uint64_t started = 0;
    ASSERT_NO_FATAL_FAILURE(run_schedule(100, started));
    // Five remote frames, each answered at once through the normal FIFO, while the schedule's
    // copies wait.
    const size_t before = received(kObject);
    sim::board::CanWireFrame remote;
    remote.id = kObject;
    remote.remote = true;
    remote.dlc = 8;
    for (int i = 0; i < 5; ++i) peer_->send(remote);
    // At least: on a stalled machine copies may already go out beside the answers.
    ASSERT_TRUE(eventually([&] { return received(kObject) >= before + 5; }));
    ASSERT_TRUE(board_time_passes(now() + ms(50)));
    const uint64_t stopped = stop_schedule();
    ASSERT_NO_FATAL_FAILURE(wait_for_the_queue(ms(kOffsetMs)));
    EXPECT_LE(received(kObject), 1 + kLimit + 5 + due_before_the_stop(started, stopped))
        << "the first copy, the copies in flight, the answers and the copies sent before the stop ("
        << board_time("the schedule's run", started, stopped) << ")";
}

TEST_F(CopyLimit, CopiesOfADestroyedObjectDoNotFreeCopiesOfItsSuccessor) {
    ASSERT_EQ(object(CANCMD_OBJ_CREATE, kObject, 0x10), TELVO_SUCCESS);
    uint64_t started = 0;
    ASSERT_NO_FATAL_FAILURE(run_schedule(100, started));
    const uint64_t stopped = stop_schedule();
    // The same identifier again, with other data, while the first object's copies still wait.
    ASSERT_EQ(object(CANCMD_OBJ_DESTROY, kObject), TELVO_SUCCESS);
    ASSERT_EQ(object(CANCMD_OBJ_CREATE, kObject, 0x20), TELVO_SUCCESS);
    ASSERT_TRUE(board_time_passes(stopped + ms(1500)));
    uint64_t successor_started = 0;
    ASSERT_NO_FATAL_FAILURE(run_schedule(100, successor_started));
    // The first object's copies go out while the successor's wait: 1.5 s before those are due.
    ASSERT_TRUE(board_time_passes(stopped + ms(kOffsetMs + 100)));
    const uint64_t successor_stopped = stop_schedule();
    ASSERT_NO_FATAL_FAILURE(wait_for_the_queue(ms(kOffsetMs)));
    EXPECT_GT(received(kObject, 0x10), 1u);
    EXPECT_LE(received(kObject, 0x20), 1 + kLimit + due_before_the_stop(successor_started, successor_stopped))
        << "the successor's first copy, its copies in flight and those sent before the stop ("
        << board_time("the successor's run", successor_started, successor_stopped) << ")";
}

}  // namespace
}  // namespace api_machine
