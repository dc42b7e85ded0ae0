// Reads and takes: records waiting in the FIFO, one pending read and what ends it, the receive
// and transmit timeouts with their late expiries, and the object-mode take.
#include "k719sim/kernel_control.h"
#include "nucleus_fixture.h"

namespace nuctest {
namespace {

class Take : public NucleusTest {
protected:
    void SetUp() override {
        NucleusTest::SetUp();
        t_ = open(0, 16, 16);
        enable(t_, 0, 0x800);
    }
    NTSTATUS take_object(TestHandle *t, ULONG &count, ULONG first_id) {
        OsifMutexGuard lock(&node_->mutex);
        return nuc_take_object(&t->h, &count, first_id, t->o());
    }
    void rx_abort(TestHandle *t, NTSTATUS status) {
        OsifMutexGuard lock(&node_->mutex);
        nuc_rx_abort(&t->h, status);
    }

    TestHandle *t_ = nullptr;
};

TEST_F(Take, AReadReturnsWhatTheFifoHoldsOldestFirst) {
    for (ULONG id : {1u, 2u, 3u}) post(frame(id));
    TakeResult r = take(t_, 10, 100);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.count, 3u);
    ASSERT_EQ(t_->read_out.size(), 3u);
    for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(t_->read_out[i].id, i + 1);
    ASSERT_EQ(t_->reads_done.size(), 1u);
    EXPECT_EQ(t_->reads_done[0], result(STATUS_SUCCESS, 3));
    EXPECT_EQ(timers_.armed(&t_->o()->rx_timer), 0u);
    EXPECT_EQ(t_->o()->read_pending, 0u);
    EXPECT_TRUE(fifo_of(t_).empty());

    post(frame(4));
    post(frame(5));
    EXPECT_EQ(take(t_, 1).count, 1u);  // at most what is asked
    EXPECT_EQ(fifo_of(t_).size(), 1u);
}

TEST_F(Take, APendingReadEndsWithTheFirstRecordOnly) {
    TakeResult r = take(t_, 10, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(t_->o()->read_pending, 1u);
    EXPECT_EQ(timers_.armed(&t_->o()->rx_timer), 0u);  // no timeout: waits until a record comes
    EXPECT_TRUE(t_->reads_done.empty());

    EXPECT_EQ(take(t_, 10).status, NTSTATUS(TELVO_PENDING_READ));  // and a second read is refused
    EXPECT_EQ(t_->o()->read_pending, 1u);

    post(frame(7));
    post(frame(8));
    ASSERT_EQ(t_->reads_done.size(), 1u);
    EXPECT_EQ(t_->reads_done[0], result(STATUS_SUCCESS, 1));
    ASSERT_EQ(t_->read_out.size(), 1u);
    EXPECT_EQ(t_->read_out[0].id, 7u);
    EXPECT_EQ(fifo_of(t_).size(), 1u);
    EXPECT_EQ(t_->o()->read_pending, 0u);
}

TEST_F(Take, APendingReadEndsWithItsTimeoutOrAnAbort) {
    ASSERT_EQ(take(t_, 5, 100).count, 0u);
    EXPECT_EQ(timers_.armed(&t_->o()->rx_timer), 100u);
    ASSERT_TRUE(timers_.fire(&t_->o()->rx_timer));
    ASSERT_EQ(t_->reads_done.size(), 1u);
    EXPECT_EQ(t_->reads_done[0], result(TELVO_RX_TIMEOUT, 0));
    EXPECT_EQ(t_->o()->read_pending, 0u);

    ASSERT_EQ(take(t_, 5, 100).count, 0u);
    rx_abort(t_, STATUS_CANCELLED);
    ASSERT_EQ(t_->reads_done.size(), 2u);
    EXPECT_EQ(t_->reads_done[1], result(STATUS_CANCELLED, 0));
    EXPECT_EQ(timers_.armed(&t_->o()->rx_timer), 0u);

    // A record arriving with a timeout armed cancels it.
    ASSERT_EQ(take(t_, 5, 100).count, 0u);
    post(frame(1));
    EXPECT_EQ(timers_.armed(&t_->o()->rx_timer), 0u);
    EXPECT_EQ(t_->reads_done.size(), 3u);
}

TEST_F(Take, ATakeOnAnEmptyFifoCompletesAtOnceWithNothing) {
    // What the dispatcher does for a take: no wait, and the registered read withdrawn at once.
    TakeResult r = take(t_, 4, 0);
    ASSERT_EQ(r.count, 0u);
    rx_abort(t_, STATUS_SUCCESS);
    ASSERT_EQ(t_->reads_done.size(), 1u);
    EXPECT_EQ(t_->reads_done[0], result(STATUS_SUCCESS, 0));
    EXPECT_EQ(t_->o()->read_pending, 0u);
    post(frame(1));
    EXPECT_EQ(t_->reads_done.size(), 1u);
    EXPECT_EQ(fifo_of(t_).size(), 1u);
}

TEST_F(Take, CountZeroCompletesAtOnce) {
    post(frame(1));
    TakeResult r = take(t_, 0, 100);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.count, 0u);
    ASSERT_EQ(t_->reads_done.size(), 1u);
    EXPECT_EQ(t_->reads_done[0], result(STATUS_SUCCESS, 0));
    EXPECT_EQ(t_->o()->read_pending, 0u);
    EXPECT_EQ(fifo_of(t_).size(), 1u);
}

TEST_F(Take, ARecordTheBufferRefusesStaysAndEndsTheRead) {
    for (ULONG id : {1u, 2u, 3u}) post(frame(id));
    t_->rx_put_room = 1;
    TakeResult r = take(t_, 3);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(t_->reads_done.back(), result(STATUS_BUFFER_OVERFLOW, 1));
    EXPECT_EQ(fifo_of(t_).size(), 2u);

    // Refused at the first record: the read still ends, never waits beside waiting records.
    r = take(t_, 3);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(t_->o()->read_pending, 0u);
    EXPECT_EQ(fifo_of(t_).size(), 2u);
}

TEST_F(Take, AClosingHandleTakesNothing) {
    set_baud();
    ASSERT_EQ(write(t_, {frame(1)}).count, 1u);
    ASSERT_EQ(close(t_), STATUS_DEVICE_BUSY);
    TakeResult r = take(t_, 1, 100);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(t_->o()->read_pending, 0u);
    ULONG count = 1;
    EXPECT_EQ(take_object(t_, count, 0x100), STATUS_CANCELLED);
    ctrl_double::complete_all(node_.get());
    EXPECT_EQ(t_->closed, 1);
}

TEST_F(Take, ALateReceiveExpiryNeverEndsTheNextRead) {
    // The expiry of the first read is under way when a record ends that read.
    ASSERT_EQ(take(t_, 1, 100).count, 0u);
    const ULONG late = nuc_rx_timeout_arming(&t_->h);
    post(frame(1));
    ASSERT_EQ(t_->reads_done.size(), 1u);

    // The next read waits without a timeout, then with one of its own.
    ASSERT_EQ(take(t_, 1, 0).count, 0u);
    nuc_rx_timeout_expired(&t_->h, late);
    EXPECT_EQ(t_->reads_done.size(), 1u);
    rx_abort(t_, STATUS_CANCELLED);

    ASSERT_EQ(take(t_, 1, 100).count, 0u);
    nuc_rx_timeout_expired(&t_->h, late);
    EXPECT_EQ(t_->reads_done.size(), 2u);
    EXPECT_EQ(t_->o()->read_pending, 1u);

    // An expiry that notes the count only after this arming, right after it, is an earlier one's.
    nuc_rx_timeout_expired(&t_->h, nuc_rx_timeout_arming(&t_->h));
    EXPECT_EQ(t_->reads_done.size(), 2u);

    // Its own expiry, once its time has passed, ends it.
    sim::kernel::advance_time(100 * 10000);
    nuc_rx_timeout_expired(&t_->h, nuc_rx_timeout_arming(&t_->h));
    ASSERT_EQ(t_->reads_done.size(), 3u);
    EXPECT_EQ(t_->reads_done.back(), result(TELVO_RX_TIMEOUT, 0));
}

TEST_F(Take, ALateTransmitExpiryNeverEndsTheNextWrite) {
    set_baud();
    ctrl().fifo_depth = 0;  // nothing leaves until the test says so
    ASSERT_EQ(write(t_, {frame(1)}, 100).count, 1u);
    const ULONG late = nuc_tx_timeout_arming(&t_->h);
    ctrl().fifo_depth = 15;
    ctrl_double::complete_all(node_.get());
    ASSERT_EQ(t_->writes_done.size(), 1u);
    ctrl().fifo_depth = 0;

    for (ULONG timeout : {0u, 100u}) {
        SCOPED_TRACE(timeout);
        const size_t done = t_->writes_done.size();
        ASSERT_EQ(write(t_, {frame(2)}, timeout).count, 1u);
        nuc_tx_timeout_expired(&t_->h, late);
        EXPECT_EQ(t_->writes_done.size(), done);
        EXPECT_EQ(t_->o()->submitted, 1u);
        OsifMutexGuard lock(&node_->mutex);
        nuc_tx_abort(&t_->h, STATUS_CANCELLED);
    }
    ASSERT_EQ(t_->writes_done.size(), 3u);

    ASSERT_EQ(write(t_, {frame(3)}, 100).count, 1u);
    nuc_tx_timeout_expired(&t_->h, nuc_tx_timeout_arming(&t_->h));
    EXPECT_EQ(t_->writes_done.size(), 3u);  // too early to be this write's own expiry
    sim::kernel::advance_time(100 * 10000);
    nuc_tx_timeout_expired(&t_->h, nuc_tx_timeout_arming(&t_->h));
    ASSERT_EQ(t_->writes_done.size(), 4u);
    EXPECT_EQ(t_->writes_done.back(), result(TELVO_TX_TIMEOUT, 0));
}

TEST_F(Take, ACancelRefusedByABoardThatIsDownCountsNoStaleExpiry) {
    set_baud();
    ASSERT_EQ(write(t_, {frame(1)}, 100).count, 1u);
    timers_.find(&t_->o()->tx_timer)->next_cancel = STATUS_DEVICE_REMOVED;
    ctrl_double::complete_all(node_.get());
    ASSERT_EQ(t_->writes_done.size(), 1u);
    EXPECT_EQ(t_->o()->stale_expiries, 0u);

    // So the next write's own timeout still ends it.
    ctrl().fifo_depth = 0;
    ASSERT_EQ(write(t_, {frame(2)}, 100).count, 1u);
    ASSERT_TRUE(timers_.fire(&t_->o()->tx_timer));
    ASSERT_EQ(t_->writes_done.size(), 2u);
    EXPECT_EQ(t_->writes_done.back(), result(TELVO_TX_TIMEOUT, 0));
}

class TakeObject : public Take {};

TEST_F(TakeObject, ObjectsStartEmptyAndShowTheLatestFrame) {
    TestHandle *t = open(CAN_MODE_OBJECT);
    t->take_ids = {0x20000100};
    ULONG count = 2;
    ASSERT_EQ(take_object(t, count, 0x100), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(t->taken.size(), 2u);
    for (const NUC_MSG &m : t->taken) {
        EXPECT_EQ(m.len, CAN_LEN_ECHO);  // nothing yet
        EXPECT_EQ(m.lost, 0);
        EXPECT_EQ(m.data[0], 0);
    }
    EXPECT_EQ(t->taken[0].id, 0x100u);
    EXPECT_EQ(t->taken[1].id, 0x20000100u);

    post(frame(0x100, 8, 55, 0x11));
    // Nothing is consumed: two takes see the same frame.
    for (int i = 0; i < 2; ++i) {
        t->take_ids = {0x20000100};
        count = 2;
        ASSERT_EQ(take_object(t, count, 0x100), STATUS_SUCCESS);
        const NUC_MSG &m = t->taken[t->taken.size() - 2];
        EXPECT_EQ(m.len, 8);
        EXPECT_EQ(m.lost, 1);
        EXPECT_EQ(m.timestamp, 55u);
        EXPECT_EQ(m.data[0], 0x11);
        EXPECT_EQ(t->taken.back().len, CAN_LEN_ECHO);
    }
    EXPECT_EQ(list_size(&nuc()->rxobj_used), 2u);
}

TEST_F(TakeObject, InvalidIdentifiersEndTheTakeWithTheCountFilled) {
    struct Case {
        const char *what;
        ULONG flags;
        std::vector<ULONG> wanted;
        ULONG filled;
    };
    const Case cases[] = {
        {"past the 11-bit identifiers", 0, {0x800}, 0},
        {"second of three", 0, {0x100, 0x1FFFFFFF, 0x101}, 1},
        {"past the events", 0, {0x40000100}, 0},
        {"LIN identifier 64", CAN_MODE_LIN, {64}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CAN_NODE> lin;
        PCAN_NODE net = node_.get();
        if (c.flags & CAN_MODE_LIN) {
            lin = make_node(CAN_FEATURE_LIN);
            ASSERT_EQ(attach(lin.get()), STATUS_SUCCESS);
            net = lin.get();
        }
        TestHandle *t = open(c.flags | CAN_MODE_OBJECT, 16, 16, net);
        const size_t objects = list_size(&net->nucleus->rxobj_used);
        t->take_ids.assign(c.wanted.begin() + 1, c.wanted.end());
        ULONG count = static_cast<ULONG>(c.wanted.size());
        {
            OsifMutexGuard lock(&net->mutex);
            EXPECT_EQ(nuc_take_object(&t->h, &count, c.wanted[0], t->o()), STATUS_INVALID_PARAMETER);
        }
        EXPECT_EQ(count, c.filled);
        EXPECT_EQ(t->taken.size(), c.filled);
        EXPECT_EQ(list_size(&net->nucleus->rxobj_used), objects + c.filled);
        if (lin) {
            EXPECT_EQ(close(t), STATUS_SUCCESS);
            EXPECT_EQ(detach(lin.get()), STATUS_SUCCESS);
        }
    }
}

TEST_F(TakeObject, ALinHandleTakesLinIdentifiersAndEvents) {
    auto lin = make_node(CAN_FEATURE_LIN);
    ASSERT_EQ(attach(lin.get()), STATUS_SUCCESS);
    TestHandle *t = open(CAN_MODE_LIN | CAN_MODE_OBJECT, 16, 16, lin.get());
    t->take_ids = {0x40000001};
    ULONG count = 2;
    {
        OsifMutexGuard lock(&lin->mutex);
        EXPECT_EQ(nuc_take_object(&t->h, &count, 63, t->o()), STATUS_SUCCESS);
    }
    EXPECT_EQ(t->taken.size(), 2u);
    EXPECT_EQ(close(t), STATUS_SUCCESS);
    EXPECT_EQ(detach(lin.get()), STATUS_SUCCESS);
}

TEST_F(TakeObject, FailuresUndoTheObjectTheyWereMaking) {
    TestHandle *t = open(CAN_MODE_OBJECT);
    const auto pool = sim::kernel::pool_outstanding(QELCAN_POOL_TAG);
    ULONG count = 1;
    sim::kernel::pool_fail_after(0);  // the block of receive objects
    EXPECT_EQ(take_object(t, count, 0x100), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), pool);

    count = 1;
    sim::kernel::pool_fail_after(1);  // the block comes, the table's first page does not
    EXPECT_EQ(take_object(t, count, 0x20000100), STATUS_NO_MEMORY);
    EXPECT_EQ(count, 0u);

    count = 1;
    ctrl().filter_result = STATUS_UNSUCCESSFUL;  // the filter refuses the registration
    sim::kernel::pool_fail_after(-1);
    EXPECT_EQ(take_object(t, count, 0x100), STATUS_UNSUCCESSFUL);
    ctrl().filter_result = STATUS_SUCCESS;
    EXPECT_EQ(count, 0u);
    OsifMutexGuard lock(&node_->mutex);
    EXPECT_EQ(nuc_rxobj_lookup(nuc(), 0x100), nullptr);
    EXPECT_EQ(nuc_filter_lookup(nuc(), 0x100)->count, 1u);  // only the handle of the fixture
    EXPECT_TRUE(nuc_list_empty(&nuc()->rxobj_used));
    EXPECT_EQ(list_size(&nuc()->rxobj_free), 64u);
}

TEST_F(TakeObject, ASlotSevenFailureStopsTheTake) {
    TestHandle *t = open(CAN_MODE_OBJECT);
    t->take_put_result = STATUS_BUFFER_TOO_SMALL;
    ULONG count = 3;
    EXPECT_EQ(take_object(t, count, 0x100), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 0u);
}

TEST_F(TakeObject, TheLastCloseRemovesTheObjectsAndANewTakeMakesThemAgain) {
    TestHandle *a = open(CAN_MODE_OBJECT), *b = open(CAN_MODE_OBJECT);
    ULONG count = 1;
    ASSERT_EQ(take_object(a, count, 0x100), STATUS_SUCCESS);
    post(frame(0x100, 8, 0, 9));
    EXPECT_EQ(close(a), STATUS_SUCCESS);
    count = 1;
    ASSERT_EQ(take_object(b, count, 0x100), STATUS_SUCCESS);
    EXPECT_EQ(b->taken.back().data[0], 9);  // the net's object outlives the handle that made it

    EXPECT_EQ(close(t_), STATUS_SUCCESS);
    EXPECT_EQ(close(b), STATUS_SUCCESS);
    EXPECT_TRUE(nuc_list_empty(&nuc()->rxobj_used));
    EXPECT_EQ(nuc_rxobj_lookup(nuc(), 0x100), nullptr);
    EXPECT_EQ(nuc_filter_lookup(nuc(), 0x100), nullptr);

    TestHandle *c = open(CAN_MODE_OBJECT);
    count = 1;
    ASSERT_EQ(take_object(c, count, 0x100), STATUS_SUCCESS);
    EXPECT_EQ(c->taken.back().len, CAN_LEN_ECHO);
}

}  // namespace
}  // namespace nuctest
