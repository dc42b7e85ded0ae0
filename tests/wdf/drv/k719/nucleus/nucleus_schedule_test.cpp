// The net's schedule of transmit objects: setting, starting and stopping it, the copies a running
// object makes at each period, their counters, their place in the transmit queues, and late ticks.
#include <cstring>

#include "nucleus_fixture.h"

namespace nuctest {
namespace {

constexpr ULONG64 kFreq = 16000000;      // ticks per second
// 16000000 >> 15 is 488 ticks, about 30 microseconds: the shortest interval a schedule record may
// ask for.
constexpr ULONG64 kMinInterval = kFreq >> 15;
constexpr ULONG64 kPeriod = kFreq / 1000;  // 1 ms
// Not zero, so that a start relative to the clock can be told from an absolute one: a relative
// start of 2 * kPeriod falls due at 33000, not at 32000.
constexpr ULONG64 kStart = 1000;

// Modes 1, 2 and 3 count up with 8, 16 and 32 bits, modes 4, 5 and 6 count down with the same
// widths; mode 0 is no counter. The position is a byte index into the data.
ULONG counter(ULONG mode, ULONG position) {
    return (mode << CAN_SCHED_COUNTER_MODE_SHIFT) | (position << CAN_SCHED_COUNTER_POS_SHIFT);
}

// The defaults give an object without a counter that is due as soon as the schedule starts and
// then once a millisecond.
CanTxSchedule sched(ULONG id, ULONG mode = 0, ULONG64 start = 0, ULONG64 interval = kPeriod, ULONG cstart = 0,
                    ULONG cend = 0) {
    return CanTxSchedule{id, mode, start, interval, cstart, cend};
}

class Schedule : public NucleusTest {
protected:
    void SetUp() override {
        NucleusTest::SetUp();
        ctrl().ts_freq = kFreq;
        ctrl().now = kStart;
        a_ = open();
        set_baud();
        // Without an offset a copy is due at its start time and goes to the plain queue; tests of
        // the timestamped queue set their own offset after this.
        set_offset(0);
    }
    void set_offset(ULONG ms) {
        OsifMutexGuard lock(&node_->mutex);
        nuc()->tx_offset_ms = ms;
        // Both fields change together under the mutex, the ticks derived from the milliseconds: 20
        // ms gives 20 * 16000000 / 1000 = 320000 ticks.
        nuc()->tx_offset_ticks = ULONG64{ms} * kFreq / 1000;
    }
    void create(TestHandle *t, ULONG id, UCHAR len = 8, UCHAR fill = 0xAA) {
        NUC_MSG m = frame(id, len);
        // All 8 data bytes are filled whatever the length, so that a byte the counter or an update
        // changed stands out against the fill.
        std::memset(m.data, fill, sizeof m.data);
        ASSERT_EQ(txobj(t, NUC_TXOBJ_CMD_CREATE, {m}), STATUS_SUCCESS);
    }
    // The entry is read after the guard is gone. That holds because these tests make their calls
    // from one thread, and the pointer must not be used once the object is destroyed.
    PNUC_TX_ENTRY object(ULONG id) {
        OsifMutexGuard lock(&node_->mutex);
        return nuc_txobj_lookup(nuc(), id);
    }
    // Lets the time come to `now` and runs the node timer as the provider would.
    void tick(ULONG64 now) {
        // The clock has to move first: the timer routine compares due times with it, and a tick at
        // the old time would find nothing new due.
        ctrl().now = now;
        timers_.fire(&nuc()->node_timer);
    }
    // Completes what was queued and returns what went on the bus since the last call.
    std::vector<NUC_MSG> sent() {
        ctrl_double::complete_all(node_.get());
        // The controller double keeps its whole history, so seen_ marks where the last call ended
        // and just the frames after it are returned.
        std::vector<NUC_MSG> out(ctrl().sent.begin() + static_cast<long>(seen_), ctrl().sent.end());
        seen_ = ctrl().sent.size();
        return out;
    }
    // Walks the queue from its head without taking anything off, so the order seen is the order in
    // which the entries would be sent.
    std::vector<ULONG> queue_ids(PNUC_QUEUE q) {
        std::vector<ULONG> ids;
        for (PNUC_ELEM e = nuc_list_first(&q->head); e; e = nuc_list_next(&q->head, e))
            ids.push_back(nuc_record<NUC_TX_ENTRY>(e)->msg.id);
        return ids;
    }
    TestHandle *a_ = nullptr;
    size_t seen_ = 0;
};

TEST_F(Schedule, IntervalZeroSendsOneCopyAtItsStartAndLeavesTheTimedList) {
    create(a_, 0x100);
    ASSERT_EQ(schedule(a_, {sched(0x100, 0, 2 * kPeriod, 0)}), STATUS_SUCCESS);
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
    // The timer is armed in milliseconds: the start is 32000 ticks away, which is 2 ms at 16000
    // ticks each.
    EXPECT_EQ(timers_.armed(&nuc()->node_timer), 2u);
    EXPECT_EQ(nuc()->sched_owner, &a_->h);

    tick(kStart + kPeriod);  // early: nothing due
    EXPECT_TRUE(sent().empty());
    tick(kStart + 2 * kPeriod);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 0x100u);
    EXPECT_EQ(frames[0].data[0], 0xAA);
    EXPECT_TRUE(nuc_list_empty(&nuc()->timed.head));
    // With the timed list empty there is no next due time, so the timer stays off until something
    // is scheduled again.
    EXPECT_EQ(timers_.armed(&nuc()->node_timer), 0u);
    EXPECT_EQ(object(0x100)->flags & NUC_TXF_RUNNING, 0u);
    EXPECT_EQ(object(0x100)->copies, 0u);
    EXPECT_EQ(a_->o()->obj_copies, 0u);
}

TEST_F(Schedule, ARecordIsCheckedBeforeItIsTakenOver) {
    create(a_, 0x100);
    create(a_, 0x200, CAN_LEN_RTR | 2);
    struct Case {
        const char *name;
        CanTxSchedule record;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"no object", sched(0x101), static_cast<NTSTATUS>(TELVO_ID_NOT_ENABLED)},
        {"interval below frequency >> 15", sched(0x100, 0, 0, kMinInterval - 1), STATUS_INVALID_PARAMETER},
        {"interval of frequency >> 15", sched(0x100, 0, 0, kMinInterval), STATUS_SUCCESS},
        {"an interval that runs due times backwards", sched(0x100, 0, 0, 1ull << 63), STATUS_INVALID_PARAMETER},
        {"remote frame with a counter", sched(0x200, counter(1, 0)), STATUS_INVALID_PARAMETER},
        {"remote frame without a counter", sched(0x200, CAN_SCHED_PAUSE), STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The count goes in as the number of records and comes back as the number taken over, so a
        // refused record must turn the 1 into 0.
        ULONG count = 1;
        EXPECT_EQ(schedule(a_, {c.record}, &count), c.status);
        EXPECT_EQ(count, c.status == STATUS_SUCCESS ? 1u : 0u);
    }
    // The refused interval of 1ull << 63 came after the accepted 488, so finding 488 here shows
    // that a refused record leaves the earlier schedule in place.
    EXPECT_EQ(object(0x100)->interval, kMinInterval);
    // The same for the remote frame: the refused counter left no mode bits behind, and just the
    // accepted pause was added.
    EXPECT_EQ(object(0x200)->flags, NUC_TXF_OBJECT | NUC_TXF_SCHED_SET | CAN_SCHED_PAUSE);
}

TEST_F(Schedule, OneHandleOwnsTheScheduleAndAStoppedScheduleMustBeSetAgain) {
    TestHandle *b = open();
    create(a_, 0x100);
    create(b, 0x200);
    ASSERT_EQ(schedule(a_, {sched(0x100)}), STATUS_SUCCESS);
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);

    EXPECT_EQ(txobj(b, NUC_TXOBJ_CMD_START), static_cast<NTSTATUS>(TELVO_CONTR_BUSY));
    // The owner itself is refused too: a running schedule has to be stopped before it can be
    // started again.
    EXPECT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), static_cast<NTSTATUS>(TELVO_CONTR_BUSY));
    // A stop by a handle that is not the owner gets the same status as a stop when nothing runs.
    EXPECT_EQ(txobj(b, NUC_TXOBJ_CMD_STOP), STATUS_INVALID_PARAMETER);
    // While it runs, an object without a schedule cannot get one.
    EXPECT_EQ(schedule(b, {sched(0x200)}), static_cast<NTSTATUS>(TELVO_CONTR_BUSY));
    EXPECT_EQ(sent().size(), 1u);  // the start was due at once

    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_STOP), STATUS_SUCCESS);
    EXPECT_EQ(nuc()->sched_owner, nullptr);
    EXPECT_TRUE(nuc_list_empty(&nuc()->timed.head));
    // Stopping clears the schedule along with the running state and keeps the object itself. That
    // is why the next start finds nothing to put on the timed list.
    EXPECT_EQ(object(0x100)->flags, NUC_TXF_OBJECT);
    EXPECT_EQ(txobj(a_, NUC_TXOBJ_CMD_STOP), STATUS_INVALID_PARAMETER);

    // Started again without a new schedule: nothing is sent.
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
    tick(kStart + 5 * kPeriod);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(nuc_list_empty(&nuc()->timed.head));
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_STOP), STATUS_SUCCESS);

    // Another handle's objects start with its own start.
    ASSERT_EQ(schedule(b, {sched(0x200, 0, kPeriod)}), STATUS_SUCCESS);
    ASSERT_EQ(txobj(b, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
    // The start lies one period after the clock at the time of b's start, so this tick reaches it
    // exactly and gives a single copy.
    tick(ctrl().now + kPeriod);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 0x200u);
}

TEST_F(Schedule, CountersStepWithEveryPeriodAndReloadAtTheirEnd) {
    struct Case {
        const char *name;
        ULONG mode, position, cstart, cend;
        std::vector<ULONG> values;  // what the copies carry at the counter position
        ULONG first_byte;           // the counter's first byte
        ULONG width;
    };
    // The first copy carries cstart, and the counter reloads after the copy that carries cend. The
    // end is met by equality, not by order: 0xFE up to 0x01 runs through 0xFF and 0x00 first.
    // Wider counters are aligned down to their width, so a 16-bit one at position 5 begins at byte
    // 4, and a 32-bit one at position 7 does as well.
    const Case cases[] = {
        {"8-bit up", 1, 3, 0xFE, 0xFF, {0xFE, 0xFF, 0xFE, 0xFF, 0xFE}, 3, 1},
        {"8-bit down", 4, 0, 5, 0, {5, 4, 3, 2, 1, 0, 5}, 0, 1},
        {"8-bit up wraps at its width", 1, 1, 0xFE, 0x01, {0xFE, 0xFF, 0x00, 0x01, 0xFE}, 1, 1},
        {"16-bit up on an even byte", 2, 5, 0x12FF, 0x1301, {0x12FF, 0x1300, 0x1301, 0x12FF}, 4, 2},
        {"16-bit down wraps", 5, 0, 1, 0xFFFE, {1, 0, 0xFFFF, 0xFFFE, 1}, 0, 2},
        {"32-bit up on a 4-byte position", 3, 7, 0xFFFFFFFE, 1, {0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 0xFFFFFFFE}, 4, 4},
        {"32-bit down", 6, 0, 0x10000, 0xFFFE, {0x10000, 0xFFFF, 0xFFFE, 0x10000}, 0, 4},
    };
    // Each case gets an identifier of its own. The objects of earlier cases stay, but their stop
    // cleared their schedules, so they send nothing in later ones.
    ULONG id = 0x10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        create(a_, id);
        ASSERT_EQ(schedule(a_, {sched(id, counter(c.mode, c.position), 0, kPeriod, c.cstart, c.cend)}), STATUS_SUCCESS);
        ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
        // The start already sends the first copy, so n values need n - 1 ticks: five values take
        // four.
        for (size_t i = 1; i < c.values.size(); ++i) tick(ctrl().now + kPeriod);
        auto frames = sent();
        ASSERT_EQ(frames.size(), c.values.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            ULONG value = 0;
            // The counter lies in the data with its low byte first: 0x12FF is 0xFF at byte 4 and
            // 0x12 at byte 5.
            for (ULONG k = 0; k < c.width; ++k) value |= ULONG{frames[i].data[c.first_byte + k]} << (8 * k);
            EXPECT_EQ(value, c.values[i]) << "copy " << i;
            // The bytes around the counter keep the object's data.
            for (ULONG k = 0; k < 8; ++k) {
                if (k < c.first_byte || k >= c.first_byte + c.width) {
                    EXPECT_EQ(frames[i].data[k], 0xAA) << k;
                }
            }
        }
        EXPECT_EQ(object(id)->range_start, c.first_byte);
        // The end is exclusive: a 16-bit counter at byte 4 covers the range 4 to 6.
        EXPECT_EQ(object(id)->range_end, c.first_byte + c.width);
        // Without the stop this handle would still own a running schedule, and the start of the
        // next case would be refused as busy.
        ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_STOP), STATUS_SUCCESS);
    }
}

TEST_F(Schedule, PauseSkipsTheCopiesButTheCounterMovesOn) {
    create(a_, 0x100);
    ASSERT_EQ(schedule(a_, {sched(0x100, counter(1, 0), 0, kPeriod, 0, 0xFF)}), STATUS_SUCCESS);
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
    tick(ctrl().now + kPeriod);
    // While it runs only the pause bit of the record is taken over.
    ASSERT_EQ(schedule(a_, {sched(0x100, CAN_SCHED_PAUSE, 0, 0)}), STATUS_SUCCESS);
    // The record that set the pause had an interval of 0, which would have made the object a
    // one-shot had it been taken over.
    EXPECT_EQ(object(0x100)->interval, kPeriod);
    tick(ctrl().now + kPeriod);
    tick(ctrl().now + kPeriod);
    ASSERT_EQ(schedule(a_, {sched(0x100, 0)}), STATUS_SUCCESS);
    tick(ctrl().now + kPeriod);
    auto frames = sent();
    // Five periods ran: 0 went out with the start and 1 with the first tick, 2 and 3 fell into the
    // pause, and 4 is the first copy after it.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data[0], 0);
    EXPECT_EQ(frames[1].data[0], 1);
    EXPECT_EQ(frames[2].data[0], 4);
}

TEST_F(Schedule, AnUpdateLeavesTheCounterBytesAsTheScheduleLeftThem) {
    create(a_, 0x100);
    ASSERT_EQ(schedule(a_, {sched(0x100, counter(1, 2), 0, kPeriod, 7, 0xFF)}), STATUS_SUCCESS);
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
    tick(ctrl().now + kPeriod);
    // By now copies with 7 and 8 were made and the object already holds 9 for the next one. The
    // update must not put its 0x77 over that byte.
    NUC_MSG update = frame(0x100, 6);
    std::memset(update.data, 0x77, sizeof update.data);
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_UPDATE, {update}), STATUS_SUCCESS);
    tick(ctrl().now + kPeriod);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 3u);
    // Only the length's bytes are taken: those beyond it are not sent.
    const UCHAR expect[8] = {0x77, 0x77, 9, 0x77, 0x77, 0x77, 0, 0};
    // Bytes 6 and 7 are 0 in the copy, neither the 0xAA of the creation nor the 0x77 the update
    // carried beyond its length.
    EXPECT_EQ(std::memcmp(frames[2].data, expect, sizeof expect), 0);
    EXPECT_EQ(frames[2].len, 6);
    // A write of the owner changes the object the same way.
    NUC_MSG written = frame(0x100, 8);
    std::memset(written.data, 0x55, sizeof written.data);
    ASSERT_EQ(write(a_, {written}).count, 1u);
    // The third copy stepped the counter from 9 to 10, and the write left it there while it
    // replaced the bytes around it.
    EXPECT_EQ(object(0x100)->msg.data[2], 10);
    EXPECT_EQ(object(0x100)->msg.data[3], 0x55);
}

TEST_F(Schedule, CopiesGoFirstInTheQueueInIdentifierOrder) {
    ctrl().fifo_depth = 0;  // everything stays queued
    ASSERT_EQ(write(a_, {frame(0x50)}).count, 1u);
    for (ULONG id : {0x300u, 0x100u, 0x200u}) {
        create(a_, id);
        ASSERT_EQ(schedule(a_, {sched(id, 0, kPeriod)}), STATUS_SUCCESS);
    }
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
    tick(kStart + kPeriod);
    tick(kStart + 2 * kPeriod);
    // Identifier order holds across periods: the second copy of 0x100 goes ahead of the first of
    // 0x200. The ordinary write of 0x50 was queued first and has the lowest identifier, yet it
    // stays behind the copies.
    EXPECT_EQ(queue_ids(&nuc()->txq), (std::vector<ULONG>{0x100, 0x100, 0x200, 0x200, 0x300, 0x300, 0x50}));
    // Copies are counted twice, per handle and per object: three objects with two periods each
    // make 6 for the handle and 2 for each object. Both counts fall again as the copies complete.
    EXPECT_EQ(a_->o()->obj_copies, 6u);
    EXPECT_EQ(object(0x200)->copies, 2u);
    ctrl().fifo_depth = 15;
    EXPECT_EQ(sent().size(), 7u);
    EXPECT_EQ(a_->o()->obj_copies, 0u);
    EXPECT_EQ(object(0x200)->copies, 0u);
}

TEST_F(Schedule, WithATimeOffsetCopiesGoToTheTimestampedQueueAtTheirStartTime) {
    set_offset(20);
    // 320000 ticks, so a start at 1000000 falls due at 680000.
    const ULONG64 offset = 20 * kPeriod;
    create(a_, 0x100);
    constexpr ULONG64 start = 1000000;
    ASSERT_EQ(schedule(a_, {sched(0x100, CAN_SCHED_ABSOLUTE, start, 0)}), STATUS_SUCCESS);
    // While it waits, the object's timestamp holds the due time, which is the start less the
    // offset. The copy made then carries the start time itself.
    EXPECT_EQ(object(0x100)->msg.timestamp, start - offset);
    ctrl().fifo_depth = 0;
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
    // One tick before the due time there must be no copy yet; the next tick of the clock makes it.
    tick(start - offset - 1);
    EXPECT_TRUE(nuc_list_empty(&nuc()->txq_ts.head));
    tick(start - offset);
    ASSERT_EQ(list_size(&nuc()->txq_ts.head), 1u);
    EXPECT_EQ(nuc_record<NUC_TX_ENTRY>(nuc_list_first(&nuc()->txq_ts.head))->msg.timestamp, start);
    EXPECT_TRUE(nuc_list_empty(&nuc()->txq.head));
}

TEST_F(Schedule, NoMoreThan64CopiesInFlightButTheCounterKeepsStepping) {
    ctrl().fifo_depth = 0;
    // A pool with more than 64 free entries: two chunks, one object left.
    std::vector<NUC_MSG> records;
    for (ULONG id = 0; id < 70; ++id) records.push_back(frame(id));
    ULONG count = 70;
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_CREATE, records, &count), STATUS_SUCCESS);
    // Identifier 0 is taken out of the records, so the destroy removes 1 to 69 and leaves object 0
    // with the freed entries to draw on.
    records.erase(records.begin());
    count = 69;
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_DESTROY, records, &count), STATUS_SUCCESS);

    ASSERT_EQ(schedule(a_, {sched(0, counter(1, 0), 0, kPeriod, 0, 0xFF)}), STATUS_SUCCESS);
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
    tick(kStart + 69 * kPeriod);  // 70 periods due at once
    EXPECT_EQ(object(0)->copies, NUC_TXOBJ_COPIES_MAX);
    EXPECT_EQ(list_size(&nuc()->txq.head), size_t{NUC_TXOBJ_COPIES_MAX});
    // The counter steps with each period, copy or not: values 0 to 63 went out, 64 to 69 found the
    // limit reached, and the object is left holding 70 with its next due time at period 70.
    EXPECT_EQ(object(0)->msg.data[0], 70);
    EXPECT_EQ(object(0)->msg.timestamp, kStart + 70 * kPeriod);

    ctrl().fifo_depth = 15;
    auto frames = sent();
    ASSERT_EQ(frames.size(), size_t{NUC_TXOBJ_COPIES_MAX});
    EXPECT_EQ(frames.back().data[0], 63);
    EXPECT_EQ(object(0)->copies, 0u);
}

TEST_F(Schedule, AStartFarInThePastSkipsThePeriodsItCannotMakeUp) {
    create(a_, 0x100);
    const ULONG64 now = 1000000000000ull;  // 17 hours of 16 MHz ticks
    ctrl().now = now;
    // The absolute start at tick 0 lies about two billion intervals of 488 ticks back. Making them
    // up one by one would keep the tick busy far too long, so the due time has to jump.
    ASSERT_EQ(schedule(a_, {sched(0x100, CAN_SCHED_ABSOLUTE | counter(1, 0), 0, kMinInterval, 0, 0xFF)}),
              STATUS_SUCCESS);
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);  // due at once: runs the tick
    const ULONG64 due = object(0x100)->msg.timestamp;
    // Read as a signed difference, since a due time still in the past would show as a huge
    // unsigned number. The next due time lies above now and at most one interval ahead.
    EXPECT_GT(static_cast<LONG64>(due - now), 0);
    EXPECT_LE(due - now, kMinInterval);
    EXPECT_LE(object(0x100)->copies, 258u);
    // Less than a millisecond remains, and the timer is armed with 1 and not 0.
    EXPECT_EQ(timers_.armed(&nuc()->node_timer), 1u);
}

TEST_F(Schedule, ClosingTheOwnerOrLeavingTheWorkingStateStopsTheSchedule) {
    TestHandle *b = open();
    create(a_, 0x100);
    ASSERT_EQ(schedule(a_, {sched(0x100, 0, kPeriod)}), STATUS_SUCCESS);
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
    // The start is still a period away, so no copy is in flight and the close finishes at once.
    ASSERT_EQ(close(a_), STATUS_SUCCESS);
    EXPECT_EQ(nuc()->sched_owner, nullptr);
    EXPECT_TRUE(nuc_list_empty(&nuc()->timed.head));
    EXPECT_EQ(a_->closed, 1);

    create(b, 0x200);
    ASSERT_EQ(schedule(b, {sched(0x200, 0, kPeriod)}), STATUS_SUCCESS);
    ASSERT_EQ(txobj(b, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
    {
        OsifMutexGuard lock(&node_->mutex);
        // The cleanup is called with the node's mutex held and gives up the ownership and the
        // timed list, as the owner's close did.
        EXPECT_EQ(nuc_sched_cleanup(node_.get()), STATUS_SUCCESS);
    }
    EXPECT_EQ(nuc()->sched_owner, nullptr);
    EXPECT_TRUE(nuc_list_empty(&nuc()->timed.head));
    tick(kStart + 3 * kPeriod);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Schedule, ACloseAbortsTheCopiesInFlightAndCompletesNoWrite) {
    create(a_, 0x100);
    create(a_, 0x200);
    ULONG two = 2;
    ASSERT_EQ(schedule(a_, {sched(0x100), sched(0x200)}, &two), STATUS_SUCCESS);
    // Room for a single frame splits the two copies: one is with the controller, the other waits
    // in the queue, and the close has to deal with both.
    ctrl().fifo_depth = 1;
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
    ASSERT_EQ(ctrl().normal.size(), 1u);  // one copy in flight, one queued
    EXPECT_EQ(a_->o()->obj_copies, 2u);

    // The copy at the controller has to be aborted first, so the close stays pending and finishes
    // when the abort is delivered. The queued copy needs no abort.
    EXPECT_EQ(close(a_), STATUS_DEVICE_BUSY);
    ASSERT_EQ(ctrl().aborts.size(), 1u);
    EXPECT_EQ(ctrl().aborts[0].second, STATUS_CANCELLED);
    EXPECT_EQ(ctrl_double::deliver_aborts(node_.get()), 1u);
    EXPECT_EQ(a_->closed, 1);
    // Copies belong to the schedule and not to a write of the application, so their end must not
    // complete one.
    EXPECT_TRUE(a_->writes_done.empty());
    EXPECT_TRUE(ctrl().sent.empty());
}

TEST_F(Schedule, DestroyingARunningObjectTakesItOffTheTimedList) {
    create(a_, 0x100);
    create(a_, 0x200);
    ULONG two = 2;
    ASSERT_EQ(schedule(a_, {sched(0x100, 0, kPeriod), sched(0x200, 0, kPeriod)}, &two), STATUS_SUCCESS);
    EXPECT_EQ(two, 2u);
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_DESTROY, {frame(0x100)}), STATUS_SUCCESS);
    // Both objects were due at this tick. Had the destroyed one stayed on the timed list, the tick
    // would have worked on an entry that no longer is an object.
    tick(kStart + kPeriod);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 0x200u);
}

TEST_F(Schedule, TicksTakeNothingFromThePool) {
    create(a_, 0x100);
    ASSERT_EQ(schedule(a_, {sched(0x100, 0, 0, kPeriod)}), STATUS_SUCCESS);
    ASSERT_EQ(txobj(a_, NUC_TXOBJ_CMD_START), STATUS_SUCCESS);
    sent();
    // Taken after the first copy went out, so that whatever the start needed is not counted
    // against the ticks.
    const auto before = sim::kernel::pool_stats();
    for (int i = 1; i <= 100; ++i) {
        tick(kStart + i * kPeriod);
        // Completing each copy gives its entry back before the next tick, so one entry can serve
        // all 100 periods.
        sent();
    }
    EXPECT_EQ(sim::kernel::pool_stats().allocations, before.allocations);
    // One copy from the start and one from each of the 100 ticks.
    EXPECT_EQ(seen_, 101u);
}

}  // namespace
}  // namespace nuctest
