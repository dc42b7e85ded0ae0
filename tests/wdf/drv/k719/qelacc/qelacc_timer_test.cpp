// The card's hardware timer as timer provider, the overview ring's handler, and the nets'
// timestamps with the drift filter. Hardware-timer messages are written into ring 0 here and
// the handler runs in the test's thread; the machine tests let the board fire them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "qelacc_rig.h"

namespace qelacc_test {
namespace {

using namespace std::chrono_literals;

constexpr ULONG64 kSecond = 1ull << 32;

class CardTimerTest : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        // The FPGA's timer stays off: its messages come from the test.
        ASSERT_NO_FATAL_FAILURE(make_rig({.rings = true, .run = true, .nets = RigNets::made}));
        c_ = rig_->card();
        card_timer_init(c_);
        c_->calib_min = 0;
        osif_timer_ops = card_timer_ops;
    }
    void TearDown() override {
        for (auto &t : slots_)
            if (t.card_timer) card_timer_delete(&t);
        RigTest::TearDown();
    }

    POSIF_TIMER make(OSIF_ROUTINE routine, PVOID arg) {
        POSIF_TIMER t = &slots_[used_++];
        EXPECT_EQ(card_timer_create(t, routine, arg, rig_->net(0)), STATUS_SUCCESS);
        return t;
    }
    ULONG64 compare() { return ULONG64{rig_->ov(QELACC_OV_COMPARE_HIGH)} << 32 | rig_->ov(QELACC_OV_COMPARE_LOW); }
    ULONG64 now() {
        ULONG64 v;
        card_timer_read(c_, &v);
        return v;
    }
    // The FPGA reports the timer reached `value`; the overview ring's handler runs.
    void fire(ULONG64 value) {
        BM_MSG m{};
        m.status.id = BM_MSG_ID_HW_TIMER;
        m.status.timestamp = value;
        rig_->inject(0, m);
        card_overview_ring_dpc(c_);
    }
    std::vector<PCARD_TIMER> active() {
        std::vector<PCARD_TIMER> out;
        for (PCARD_TIMER t = c_->timers_active.first; t; t = t->active.next) out.push_back(t);
        return out;
    }

    PCAN_CARD c_ = nullptr;
    OSIF_TIMER slots_[8]{};
    int used_ = 0;
};

struct Log {
    std::vector<int> order;
    PCAN_CARD card = nullptr;
    bool mutex_free = true;
    bool running = true;
    POSIF_TIMER timer = nullptr;
};
struct Tag {
    Log *log;
    int id;
};
void note(PVOID arg) {
    auto tag = static_cast<Tag *>(arg);
    tag->log->order.push_back(tag->id);
    if (PCAN_CARD card = tag->log->card) {
        if (ExTryToAcquireFastMutex(&card->timer_mutex))
            ExReleaseFastMutex(&card->timer_mutex);
        else
            tag->log->mutex_free = false;
    }
    if (tag->log->timer) tag->log->running = tag->log->running && tag->log->timer->card_timer->running == 1;
}

TEST_F(CardTimerTest, DelayIsTheTimeLessTheMeasuredLatency) {
    struct Case {
        ULONG ms;
        ULONG latency;
        ULONG64 delay;
    };
    const Case cases[] = {
        {1000, 0x1000, 0x00000000FFFFF000ull},
        {1, 0x1000, kSecond / 1000 - 0x1000},
        {1500, 0, kSecond + kSecond / 2},
        {2, 0xFFFFFFFF, 0},  // the latency exceeds the fraction: due at the next counter reading
        {1002, 0xFFFFFFFF, (kSecond / 1000) * 2 + 1},
    };
    Log log;
    Tag tag{&log, 1};
    POSIF_TIMER t = make(note, &tag);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ms);
        c_->calib_min = k.latency;
        const ULONG64 before = now();
        ASSERT_EQ(card_timer_set(t, k.ms), STATUS_SUCCESS);
        const ULONG64 after = now();
        EXPECT_GE(t->card_timer->expiry, before + k.delay);
        EXPECT_LE(t->card_timer->expiry, after + k.delay);
    }
}

TEST_F(CardTimerTest, CompareRegistersFollowTheFirstTimer) {
    Log log;
    Tag a{&log, 1}, b{&log, 2}, c{&log, 3};
    POSIF_TIMER ta = make(note, &a), tb = make(note, &b), tc = make(note, &c);
    EXPECT_EQ(c_->timers_all.first, ta->card_timer);
    EXPECT_EQ(c_->timers_all.last, tc->card_timer);
    ASSERT_EQ(card_timer_set(ta, 3000), STATUS_SUCCESS);
    ASSERT_EQ(card_timer_set(tb, 1000), STATUS_SUCCESS);
    ASSERT_EQ(card_timer_set(tc, 2000), STATUS_SUCCESS);
    EXPECT_EQ(active(), (std::vector<PCARD_TIMER>{tb->card_timer, tc->card_timer, ta->card_timer}));
    EXPECT_EQ(compare(), tb->card_timer->expiry);

    // Changing a timer behind the first one leaves the registers alone.
    rig_->set_ov(QELACC_OV_COMPARE_HIGH, 0x12345678);
    ASSERT_EQ(card_timer_set(ta, 0), STATUS_SUCCESS);
    EXPECT_EQ(rig_->ov(QELACC_OV_COMPARE_HIGH), 0x12345678u);
    // Cancelling the first loads the next one's expiry, and an empty list the no-expiry value.
    ASSERT_EQ(card_timer_set(tb, 0), STATUS_SUCCESS);
    EXPECT_EQ(compare(), tc->card_timer->expiry);
    ASSERT_EQ(card_timer_delete(tc), STATUS_SUCCESS);
    EXPECT_EQ(compare(), CARD_TIMER_NO_EXPIRY);
    EXPECT_EQ(tc->card_timer, nullptr);
    EXPECT_TRUE(active().empty());
}

TEST_F(CardTimerTest, ExpiredTimersRunInExpiryOrderOutsideTheLock) {
    Log log;
    log.card = c_;
    Tag a{&log, 1}, b{&log, 2}, c{&log, 3}, d{&log, 4};
    POSIF_TIMER ta = make(note, &a), tb = make(note, &b), tc = make(note, &c), td = make(note, &d);
    card_timer_set(ta, 30);
    card_timer_set(tb, 10);
    card_timer_set(tc, 20);
    card_timer_set(td, 60000);
    // Their expiries come from the board's running counter, so a thread held up between the
    // settings can change which is due first; the routines must run in expiry order whatever it is.
    std::vector<std::pair<ULONG64, int>> due{
        {ta->card_timer->expiry, 1}, {tb->card_timer->expiry, 2}, {tc->card_timer->expiry, 3}};
    std::sort(due.begin(), due.end());
    std::vector<int> expected;
    for (const auto &d : due) expected.push_back(d.second);
    fire(due.back().first + 1);  // after the three short ones, long before the fourth
    EXPECT_EQ(log.order, expected);
    EXPECT_TRUE(log.mutex_free);
    EXPECT_EQ(active(), (std::vector<PCARD_TIMER>{td->card_timer}));
    EXPECT_EQ(compare(), td->card_timer->expiry);
    EXPECT_EQ(c_->rings[0].acked, rig_->counter(0)) << "ring 0 acknowledged";
    EXPECT_EQ(rig_->ov(0x28), 0u);

    // A message for a value before every expiry runs nothing and leaves the registers alone.
    rig_->set_ov(QELACC_OV_COMPARE_HIGH, 0xABCD);
    fire(1);
    EXPECT_EQ(log.order.size(), 3u);
    EXPECT_EQ(rig_->ov(QELACC_OV_COMPARE_HIGH), 0xABCDu);
}

struct Rearm {
    POSIF_TIMER timer;
    int runs = 0;
};
void rearm_self(PVOID arg) {
    auto r = static_cast<Rearm *>(arg);
    if (++r->runs == 1) card_timer_set(r->timer, 50);
}

TEST_F(CardTimerTest, RoutineSetsItsOwnTimerAgain) {
    Rearm r;
    r.timer = make(rearm_self, &r);
    card_timer_set(r.timer, 5);
    fire(r.timer->card_timer->expiry);
    EXPECT_EQ(r.runs, 1);
    ASSERT_EQ(active().size(), 1u);
    EXPECT_EQ(compare(), r.timer->card_timer->expiry);
    EXPECT_EQ(r.timer->card_timer->running, 0u);
    fire(r.timer->card_timer->expiry);
    EXPECT_EQ(r.runs, 2);
    EXPECT_EQ(compare(), CARD_TIMER_NO_EXPIRY);
}

struct Blocking {
    KEVENT entered;
    KEVENT release;
};
void block(PVOID arg) {
    auto b = static_cast<Blocking *>(arg);
    KeSetEvent(&b->entered, 0, FALSE);
    KeWaitForSingleObject(&b->release, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(CardTimerTest, DeleteWaitsForItsRunningRoutine) {
    Blocking b;
    KeInitializeEvent(&b.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&b.release, NotificationEvent, FALSE);
    POSIF_TIMER t = make(block, &b);
    card_timer_set(t, 1);
    const ULONG64 value = t->card_timer->expiry;
    std::thread ring_thread([&] { fire(value); });
    KeWaitForSingleObject(&b.entered, Executive, KernelMode, FALSE, nullptr);
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        EXPECT_EQ(card_timer_delete(t), STATUS_SUCCESS);
        deleted = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(deleted.load());
    KeSetEvent(&b.release, 0, FALSE);
    deleter.join();
    ring_thread.join();
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(c_->timers_all.first, nullptr);
}

TEST_F(CardTimerTest, RefusalsAndFailures) {
    OSIF_TIMER empty{};
    EXPECT_EQ(card_timer_delete(&empty), STATUS_UNSUCCESSFUL);
    ULONG ms = 7;
    EXPECT_EQ(card_timer_remaining(&empty, &ms), STATUS_SUCCESS);
    EXPECT_EQ(ms, 0u);

    sim::kernel::pool_fail_all(true);
    OSIF_TIMER failed{};
    EXPECT_EQ(card_timer_create(&failed, note, nullptr, rig_->net(0)), STATUS_NO_MEMORY);
    sim::kernel::pool_fail_all(false);
    EXPECT_EQ(failed.card_timer, nullptr);
    EXPECT_EQ(card_timer_create(&failed, note, nullptr, nullptr), STATUS_INVALID_PARAMETER);

    // While the board is down a setting neither arms nor cancels.
    Log log;
    Tag a{&log, 1};
    POSIF_TIMER t = make(note, &a);
    card_timer_set(t, 100);
    const ULONG64 expiry = t->card_timer->expiry;
    c_->board_down = 1;
    EXPECT_EQ(card_timer_set(t, 0), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(card_timer_set(t, 500), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(active().size(), 1u);
    EXPECT_EQ(t->card_timer->expiry, expiry);
    // Deleting takes it off the list but leaves the registers of the board that is gone alone.
    rig_->set_ov(QELACC_OV_COMPARE_HIGH, 0x5555);
    EXPECT_EQ(card_timer_delete(t), STATUS_SUCCESS);
    EXPECT_EQ(rig_->ov(QELACC_OV_COMPARE_HIGH), 0x5555u);
    c_->board_down = 0;
}

TEST_F(CardTimerTest, RemainingTime) {
    Log log;
    Tag a{&log, 1};
    POSIF_TIMER t = make(note, &a);
    const ULONG64 before = now();
    card_timer_set(t, 1500);
    ULONG ms = 0;
    EXPECT_EQ(card_timer_remaining(t, &ms), STATUS_SUCCESS);
    // The board's counter ran on meanwhile, by as much as a loaded machine lets pass.
    const ULONG64 elapsed_ms = ((now() - before) * 1000 >> 32) + 1;
    EXPECT_LE(ms, 1500u);
    EXPECT_GE(ms + elapsed_ms, 1500u);
}

TEST_F(CardTimerTest, HotplugSkipsTheRestOfTheRingAndAcknowledges) {
    Log log;
    Tag a{&log, 1};
    POSIF_TIMER t = make(note, &a);
    card_timer_set(t, 1);
    BM_MSG hotplug{};
    hotplug.id = BM_MSG_ID_HOTPLUG;
    BM_MSG timer{};
    timer.status.id = BM_MSG_ID_HW_TIMER;
    timer.status.timestamp = ~0ull;
    rig_->inject(0, hotplug);
    rig_->inject(0, timer);
    card_overview_ring_dpc(c_);
    EXPECT_TRUE(log.order.empty()) << "the timer message behind the hotplug message is skipped";
    EXPECT_EQ(c_->rings[0].read_index, 2u);
    EXPECT_EQ(c_->rings[0].acked, 2u);
    EXPECT_EQ(rig_->ov(0x28), 0u) << "the FPGA was told";
}

void count(PVOID arg) { ++*static_cast<int *>(arg); }

TEST_F(CardTimerTest, TimersKeptAcrossAResumeFireAfterTheStart) {
    int runs = 0;
    POSIF_TIMER t = make(count, &runs);
    POSIF_TIMER idle = make(count, &runs);
    card_timer_set(t, 60000);
    c_->power_state = QELCAN_POWER_D3;
    card_timer_init(c_);  // the resume attach
    EXPECT_EQ(c_->timers_all.first, t->card_timer);
    EXPECT_EQ(c_->timers_all.last, idle->card_timer);
    ASSERT_EQ(active().size(), 1u);
    card_timer_rearm(c_);  // the board start
    EXPECT_EQ(compare(), 1u);
    fire(now());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(compare(), CARD_TIMER_NO_EXPIRY);
}

// ---- Timestamps --------------------------------------------------------------------------------

// The samples below are a few thousand performance-counter ticks apart: at 16 kHz a statistic
// interval (a sixteenth of a second) is 1000 of them.
class TimestampTest : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        sim::kernel::set_performance_frequency(16'000);
        ASSERT_NO_FATAL_FAILURE(make_rig({.run = true, .nets = RigNets::made}));
        c_ = rig_->card();
    }
    void TearDown() override {
        RigTest::TearDown();
        sim::kernel::set_performance_frequency(10'000'000);
    }
    PCAN_CARD c_ = nullptr;
};

TEST_F(TimestampTest, DriftFilterStepsDownAsSamplesGrow) {
    qelacc_stat_reset(c_, TRUE);
    ULONG64 p = 1'000'000;
    qelacc_stat_filter(c_, 1, p);  // first message: only remembered
    EXPECT_EQ(c_->stat_interval, 0u);
    EXPECT_EQ(c_->stat_filtered_perf, p);
    p += 1000;
    qelacc_stat_filter(c_, 2, p);  // second: the first estimate
    EXPECT_EQ(c_->stat_interval, 1000u);
    // Every further sample comes 64 ticks later than the estimate says.
    ULONG64 ts = 3;
    auto late_sample = [&] {
        p += c_->stat_interval + 64;
        qelacc_stat_filter(c_, ts++, p);
    };
    for (int i = 1; i < 30; ++i) late_sample();
    EXPECT_EQ(c_->stat_interval, 1000u + 29 * 16) << "a quarter of the error for samples 1-29";
    EXPECT_EQ(c_->stat_filtered_perf, p);
    for (int i = 30; i <= 100; ++i) late_sample();
    EXPECT_EQ(c_->stat_interval, 1464u + 71 * 2) << "a 32nd for samples 30-100";
    const ULONG64 predicted = c_->stat_filtered_perf + c_->stat_interval;
    late_sample();
    EXPECT_EQ(c_->stat_interval, 1607u) << "then a 512th, rounded away from zero";
    EXPECT_EQ(c_->stat_filtered_perf, predicted + 64 / 64);
    // An early sample: the error is negative and rounds to -1.
    p += c_->stat_interval - 64;
    qelacc_stat_filter(c_, ts++, p);
    EXPECT_EQ(c_->stat_interval, 1606u);
    EXPECT_EQ(c_->stat_last_timestamp, ts - 1);
}

TEST_F(TimestampTest, InterpolationCountsOneIntervalAsASixteenthOfTheFrequency) {
    c_->half_latency = 0;
    ULONG64 out = 0;
    EXPECT_FALSE(qelacc_timestamp_interpolate(c_, 0, &out)) << "statistic messages off";
    qelacc_stat_reset(c_, TRUE);
    qelacc_stat_filter(c_, 7'000'000, 10'000);
    EXPECT_FALSE(qelacc_timestamp_interpolate(c_, 10'500, &out)) << "before the second message";
    qelacc_stat_filter(c_, 12'000'000, 11'000);  // interval 1000 performance-counter ticks
    ASSERT_TRUE(qelacc_timestamp_interpolate(c_, 11'500, &out));
    EXPECT_EQ(out, 12'000'000u + 2'500'000u);  // half an interval: half of 80 MHz / 16
    ASSERT_TRUE(qelacc_timestamp_interpolate(c_, 10'900, &out));
    EXPECT_EQ(out, 12'000'000u) << "never before the last statistic timestamp";
    c_->half_latency = 100;
    ASSERT_TRUE(qelacc_timestamp_interpolate(c_, 11'400, &out));
    EXPECT_EQ(out, 12'000'000u + 2'500'000u);
    qelcan_perf_shift = 1;
    ASSERT_TRUE(qelacc_timestamp_interpolate(c_, 11'400, &out));
    EXPECT_EQ(out, 12'000'000u + 2'500'000u);
    qelacc_stat_reset(c_, TRUE);
    EXPECT_FALSE(qelacc_timestamp_interpolate(c_, 11'400, &out));
}

// A ring thread late for one statistic message takes it right before the next: the two seem one
// tick apart. The net time still advances at about the board's rate, not thousands of times faster.
TEST_F(TimestampTest, TwoStatisticMessagesTakenTogetherDoNotMakeTheTimeRunAhead) {
    c_->half_latency = 0;
    qelacc_stat_reset(c_, TRUE);
    qelacc_stat_filter(c_, 7'000'000, 10'000);
    qelacc_stat_filter(c_, 12'000'000, 10'001);
    ULONG64 out = 0;
    ASSERT_TRUE(qelacc_timestamp_interpolate(c_, 10'001 + 1000, &out));  // one interval later
    const ULONG64 interval = c_->ts_freq / 16;
    EXPECT_GE(out, 12'000'000u + interval * 7 / 8);
    EXPECT_LE(out, 12'000'000u + interval * 8 / 7 + 1) << "the estimate is taken no lower than 7/8 of an interval";
}

TEST_F(TimestampTest, InterpolatedNetTimeHoldsRatherThanStepBackAtANewStatisticMessage) {
    c_->half_latency = 0;
    PCAN_NODE net = rig_->net(0);
    auto perf = [] { return static_cast<ULONG64>(KeQueryPerformanceCounter(nullptr).QuadPart); };
    constexpr ULONG64 kLate = 1'000'000'000'000;
    auto two_messages = [&](ULONG64 first_ts) {
        const ULONG64 p = perf();
        qelacc_stat_filter(c_, first_ts, p - 2000);
        qelacc_stat_filter(c_, first_ts + 1000, p - 1000);
    };
    qelacc_stat_reset(c_, TRUE);
    two_messages(kLate);
    ULONG64 ahead = 0;
    qelacc_timestamp_get(net, &ahead);
    EXPECT_GT(ahead, kLate + 1000 + c_->ts_freq / 16 / 2) << "a whole interval past the last message";

    // The next message says the board is only just past the last one; taken "later" than any
    // call below, it gives the interpolation nothing to add.
    qelacc_stat_filter(c_, kLate + 1001, perf() + 1'000'000'000);
    ULONG64 ts = 0;
    qelacc_timestamp_get(net, &ts);
    EXPECT_EQ(ts, ahead);

    // A new interpolation (board start) starts afresh.
    qelacc_stat_reset(c_, TRUE);
    two_messages(10);
    qelacc_timestamp_get(net, &ts);
    EXPECT_LT(ts, kLate);
}

TEST_F(TimestampTest, WithoutInterpolationTheCountersAreRead) {
    PCAN_NODE net = rig_->net(0);
    ULONG64 ts = 0;
    const ULONG64 before = rig_->board.timestamp_now();
    qelacc_timestamp_get(net, &ts);
    const ULONG64 after = rig_->board.timestamp_now();
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    // A LIN net reads the overview counter.
    net->features |= CAN_FEATURE_LIN;
    net->core_regs = nullptr;
    qelacc_timestamp_get(net, &ts);
    EXPECT_GE(ts, after);
    EXPECT_LE(ts, rig_->board.timestamp_now());
    // While the board is down: 0.
    c_->board_down = 1;
    qelacc_timestamp_get(net, &ts);
    EXPECT_EQ(ts, 0u);
    // With statistic messages the interpolation wins, down or not.
    qelacc_stat_reset(c_, TRUE);
    qelacc_stat_filter(c_, 1234, 10);
    qelacc_stat_filter(c_, 5678, 20);
    qelacc_timestamp_get(net, &ts);
    EXPECT_GE(ts, 5678u);
    c_->board_down = 0;
}

}  // namespace
}  // namespace qelacc_test
