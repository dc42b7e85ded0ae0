// Timed transmission: due order, the time offset and the node timer.
#include "nucleus_fixture.h"

namespace nuctest {
namespace {

constexpr ULONG64 kFreq = 16000000;     // ticks per second
constexpr ULONG64 kOffset = 320000;     // 20 ms

class Timed : public NucleusTest {
protected:
    void SetUp() override {
        NucleusTest::SetUp();
        ctrl().ts_freq = kFreq;
        ctrl().now = 1000;
        a_ = open(CAN_MODE_TIMESTAMPED_TX | CAN_MODE_LOCAL_ECHO);
        set_baud();
    }
    std::vector<ULONG> timed_ids() {
        std::vector<ULONG> ids;
        for (PNUC_ELEM e = nuc_list_first(&nuc()->timed.head); e; e = nuc_list_next(&nuc()->timed.head, e))
            ids.push_back(nuc_record<NUC_TX_ENTRY>(e)->msg.id);
        return ids;
    }
    std::vector<ULONG> queue_ids(PNUC_QUEUE q) {
        std::vector<ULONG> ids;
        for (PNUC_ELEM e = nuc_list_first(&q->head); e; e = nuc_list_next(&q->head, e))
            ids.push_back(nuc_record<NUC_TX_ENTRY>(e)->msg.id);
        return ids;
    }
    void tick(ULONG64 now) {
        ctrl().now = now;
        timers_.fire(&nuc()->node_timer);
    }
    TestHandle *a_ = nullptr;
};

TEST_F(Timed, DueOrderSurvivesEqualTimesAndACounterWrap) {
    ctrl().fifo_depth = 0;
    const ULONG64 late = 0x7000000000000000ull;  // far ahead of now
    const ULONG64 before_wrap = 0xFFFFFFFFFFFFFF00ull + kOffset, after_wrap = 0x100 + kOffset;
    ctrl().now = 0xFFFFFFFFFFF00000ull;
    ASSERT_EQ(write(a_, {frame(7, 8, late), frame(5, 8, late), frame(5, 8, late, 1), frame(3, 8, after_wrap),
                         frame(9, 8, before_wrap)})
                  .count,
              5u);
    EXPECT_EQ(timed_ids(), (std::vector<ULONG>{9, 3, 5, 5, 7}));
    // Equal due time and identifier keep the order of submission.
    auto third = nuc_record<NUC_TX_ENTRY>(nuc_list_next(&nuc()->timed.head,
                                                        nuc_list_next(&nuc()->timed.head,
                                                                      nuc_list_next(&nuc()->timed.head,
                                                                                    nuc_list_first(&nuc()->timed.head)))));
    EXPECT_EQ(third->msg.data[0], 1);
    EXPECT_EQ(a_->o()->timed_waiting, 5u);
}

TEST_F(Timed, InsertionFromTheTailGivesTheSameOrder) {
    std::vector<NUC_TX_ENTRY> entries(6);
    const std::pair<ULONG64, ULONG> keys[] = {{50, 2}, {10, 9}, {50, 1}, {0xFFFFFFFFFFFFFFF0ull, 4}, {50, 1}, {10, 9}};
    ULONG heads = 0, tail_heads = 0;
    NUC_NODE *n = nuc();
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].msg.timestamp = keys[i].first;
        entries[i].msg.id = keys[i].second;
        entries[i].msg.data[0] = static_cast<UCHAR>(i);
        entries[i].elem.record = &entries[i];
        tail_heads += nuc_timed_insert_tail(n, &entries[i]);
    }
    std::vector<int> order;
    for (PNUC_ELEM e = nuc_list_first(&n->timed.head); e; e = nuc_list_next(&n->timed.head, e))
        order.push_back(nuc_record<NUC_TX_ENTRY>(e)->msg.data[0]);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 5, 2, 4, 0}));
    EXPECT_EQ(tail_heads, 3u);  // entries 0, 1 and 3 each became the head

    // Already on a list: left alone.
    EXPECT_EQ(nuc_timed_insert(n, &entries[3]), 0u);
    for (auto &e : entries) nuc_list_unlink(&e.elem.link);

    for (auto &e : entries) heads += nuc_timed_insert(n, &e);
    order.clear();
    for (PNUC_ELEM e = nuc_list_first(&n->timed.head); e; e = nuc_list_next(&n->timed.head, e))
        order.push_back(nuc_record<NUC_TX_ENTRY>(e)->msg.data[0]);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 5, 2, 4, 0}));
    EXPECT_EQ(heads, 3u);
    for (auto &e : entries) nuc_list_unlink(&e.elem.link);
}

TEST_F(Timed, AnEntryLeavesTheOffsetEarlyForTheTimestampedFifo) {
    ctrl().fifo_depth = 0;
    const ULONG64 due = 1000 + kOffset + kFreq / 100;  // 10 ms after the offset
    ASSERT_EQ(write(a_, {frame(1, 8, due)}).count, 1u);
    PNUC_TX_ENTRY e = nuc_record<NUC_TX_ENTRY>(nuc_list_first(&nuc()->timed.head));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->msg.timestamp, due - kOffset);
    EXPECT_EQ(timers_.armed(&nuc()->node_timer), 10u);

    tick(due - kOffset - 1);  // not yet: armed again for the rest
    EXPECT_EQ(timed_ids().size(), 1u);
    EXPECT_EQ(timers_.armed(&nuc()->node_timer), 1u);

    tick(due - kOffset);
    EXPECT_TRUE(timed_ids().empty());
    EXPECT_EQ(queue_ids(&nuc()->txq_ts), std::vector<ULONG>{1});
    EXPECT_EQ(e->msg.timestamp, due);
    EXPECT_EQ(a_->o()->timed_waiting, 0u);
    EXPECT_GE(ctrl().count("kick"), 1u);
}

TEST_F(Timed, ChangingTheOffsetDoesNotMoveWaitingEntries) {
    ctrl().fifo_depth = 0;
    const ULONG64 due = 5000000;
    ASSERT_EQ(write(a_, {frame(1, 8, due)}).count, 1u);
    nuc()->tx_offset_ms = 0;  // as the time-offset command sets it
    nuc()->tx_offset_ticks = 0;
    ASSERT_EQ(write(a_, {frame(2, 8, due)}).count, 1u);
    tick(due);
    EXPECT_EQ(queue_ids(&nuc()->txq_ts), std::vector<ULONG>{1});
    EXPECT_EQ(queue_ids(&nuc()->txq), std::vector<ULONG>{2});
    EXPECT_EQ(nuc_record<NUC_TX_ENTRY>(nuc_list_first(&nuc()->txq_ts.head))->msg.timestamp, due);
    EXPECT_EQ(nuc_record<NUC_TX_ENTRY>(nuc_list_first(&nuc()->txq.head))->msg.timestamp, due);
}

TEST_F(Timed, AnOverdueHeadIsReleasedAtOnce) {
    ctrl().now = 10000000;
    ASSERT_EQ(write(a_, {frame(1, 8, 2000000)}).count, 1u);
    EXPECT_TRUE(timed_ids().empty());
    EXPECT_EQ(ctrl().timestamped.size(), 1u);
    EXPECT_EQ(a_->o()->timed_waiting, 0u);
    EXPECT_EQ(timers_.armed(&nuc()->node_timer), 0u);
    ctrl_double::complete_all(node_.get());
    ASSERT_EQ(a_->writes_done.size(), 1u);
    EXPECT_EQ(a_->writes_done[0], result(STATUS_SUCCESS, 1));
}

TEST_F(Timed, OnlyAHeadChangeRearmsTheTimer) {
    ASSERT_EQ(write(a_, {frame(1, 8, 1000 + kOffset + kFreq)}).count, 1u);
    const ULONG sets = timers_.find(&nuc()->node_timer)->sets;
    EXPECT_EQ(timers_.armed(&nuc()->node_timer), 1000u);
    ASSERT_EQ(write(a_, {frame(2, 8, 1000 + kOffset + 2 * kFreq)}).count, 1u);
    EXPECT_EQ(timers_.find(&nuc()->node_timer)->sets, sets);
    ASSERT_EQ(write(a_, {frame(3, 8, 1000 + kOffset + kFreq / 2)}).count, 1u);
    EXPECT_EQ(timers_.armed(&nuc()->node_timer), 500u);
}

TEST_F(Timed, AFrameWithoutTimestampOrWithoutTheFlagIsSentNow) {
    TestHandle *plain = open();
    ctrl().fifo_depth = 0;
    ASSERT_EQ(write(a_, {frame(1, 8, 0)}).count, 1u);
    ASSERT_EQ(write(plain, {frame(2, 8, 123456789)}).count, 1u);
    EXPECT_TRUE(timed_ids().empty());
    EXPECT_EQ(queue_ids(&nuc()->txq), (std::vector<ULONG>{1, 2}));
}

TEST_F(Timed, WithoutATimestampFrequencyTimedFramesAreRefused) {
    auto node = make_node();
    ctrl(node.get()).ts_freq_result = STATUS_UNSUCCESSFUL;
    ASSERT_EQ(attach(node.get()), STATUS_SUCCESS);
    TestHandle *t = open(CAN_MODE_TIMESTAMPED_TX, 16, 16, node.get());
    {
        OsifMutexGuard lock(&node->mutex);
        node->nucleus->bitrate.baud_code = 2;
    }
    WriteResult r = write(t, {frame(1, 8, 0), frame(2, 8, 5000)});
    EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.count, 1u);
    ctrl_double::complete_all(node.get());
    EXPECT_EQ(close(t), STATUS_SUCCESS);
    EXPECT_EQ(detach(node.get()), STATUS_SUCCESS);
}

TEST_F(Timed, AnAbortTakesWaitingEntriesOffUnsentAndUnechoed) {
    ASSERT_EQ(write(a_, {frame(1, 8, 1 << 30), frame(2, 8, 1 << 30)}, 50).count, 2u);
    TestHandle *other = open(CAN_MODE_TIMESTAMPED_TX);
    ASSERT_EQ(write(other, {frame(3, 8, 1 << 30)}).count, 1u);
    {
        OsifMutexGuard lock(&node_->mutex);
        EXPECT_EQ(nuc_tx_abort(&a_->h, STATUS_CANCELLED), STATUS_SUCCESS);
    }
    EXPECT_EQ(timed_ids(), std::vector<ULONG>{3});
    EXPECT_EQ(a_->o()->timed_waiting, 0u);
    ASSERT_EQ(a_->writes_done.size(), 1u);
    EXPECT_EQ(a_->writes_done[0], result(STATUS_CANCELLED, 0));
    EXPECT_TRUE(nuc_list_empty(&a_->o()->fifo_filled));
    EXPECT_EQ(list_size(&a_->o()->tx_free), 16u);
    EXPECT_EQ(timers_.armed(&a_->o()->tx_timer), 0u);
}

TEST_F(Timed, TicksToMillisecondsFollowTheShift) {
    struct Case {
        ULONG64 freq;
        LONG shift;
        ULONG64 ticks, ms;
    };
    const Case cases[] = {
        {16000000, 0, 16000, 1},
        {16000000, 0, 16001, 2},  // rounded up
        {16000000, 0, 0, 0},
        {0x300000000ull, 2, 0x300000000ull, 1000},
        {1000, 0, 1, 1},
        // The whole shifted frequency divides, not its low 32 bits (here 2).
        {0x200000002ull, 0, 0x200000002ull / 10, 100},
        {0x100000000ull, 0, 0x100000000ull, 1000},
    };
    for (const Case &c : cases) {
        nuc()->ts_freq = c.freq;
        qelcan_perf_shift = c.shift;
        EXPECT_EQ(nuc_ticks_to_ms(nuc(), c.ticks), c.ms) << c.freq << " " << c.ticks;
    }
    nuc()->ts_freq = 0;
    EXPECT_FALSE(nuc_ticks_known(nuc()));
    qelcan_perf_shift = 0;
    nuc()->ts_freq = kFreq;
}

}  // namespace
}  // namespace nuctest
