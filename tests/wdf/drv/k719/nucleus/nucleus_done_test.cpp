// The done-queue: pops, posts, buffer exchanges, the backend and the change markers.
#include "nucleus_fixture.h"

namespace nuctest {
namespace {

class DoneQueue : public NucleusTest {
protected:
    void SetUp() override {
        NucleusTest::SetUp();
        set_baud();
        ctrl().fifo_depth = 0;  // kicks take nothing: the test pops itself
    }
    PNUC_MSG pop() {
        OsifMutexGuard lock(&node_->mutex);
        PNUC_MSG msg = reinterpret_cast<PNUC_MSG>(1);
        nuc_txq_pop(node_.get(), &msg);
        return msg;
    }
};

TEST_F(DoneQueue, PopsMoveEntriesToTheirInFlightListAndMarkBothLists) {
    TestHandle *a = open(CAN_MODE_TIMESTAMPED_TX);
    ASSERT_EQ(write(a, {frame(1), frame(2)}).count, 2u);
    PNUC_NODE n = nuc();
    n->txq.changed = n->inflight.changed = 0;

    PNUC_MSG first = pop();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(n->txq.changed, 1u);
    EXPECT_EQ(n->inflight.changed, 1u);
    EXPECT_EQ(list_size(&n->inflight.head), 1u);
    EXPECT_EQ(list_size(&n->txq.head), 1u);

    // The timestamped queue is empty: nothing changes.
    n->txq_ts.changed = n->inflight_ts.changed = 0;
    PNUC_MSG none = reinterpret_cast<PNUC_MSG>(1);
    {
        OsifMutexGuard lock(&node_->mutex);
        nuc_txq_ts_pop(node_.get(), &none);
    }
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(n->txq_ts.changed, 0u);
    EXPECT_EQ(n->inflight_ts.changed, 0u);
}

TEST_F(DoneQueue, PostRunsTheBackendOnlyWhenTheQueueWasEmpty) {
    TestHandle *a = open();
    ASSERT_EQ(write(a, {frame(1), frame(2)}).count, 2u);
    PNUC_MSG m1 = pop(), m2 = pop();
    PNUC_NODE n = nuc();
    OsifMutexGuard lock(&node_->mutex);
    n->inflight.changed = n->inflight_ts.changed = 0;
    nuc_done_put(node_.get(), STATUS_SUCCESS, nuc_tx_entry_of(m1));
    EXPECT_EQ(n->inflight.changed, 1u);
    EXPECT_EQ(n->inflight_ts.changed, 1u);
    EXPECT_EQ(nuc_tx_entry_of(m1)->status, 0u);
    // The queue holds m1 already: posting m2 leaves both for the ring handler's backend run.
    nuc_done_post(node_.get(), TELVO_TX_ERROR, nuc_tx_entry_of(m2));
    EXPECT_EQ(list_size(&n->done), 2u);
    EXPECT_TRUE(a->writes_done.empty());
    nuc_backend(node_.get());
    EXPECT_TRUE(nuc_list_empty(&n->done));
    ASSERT_EQ(a->writes_done.size(), 1u);
    EXPECT_EQ(a->writes_done[0], result(NTSTATUS(TELVO_TX_ERROR), 1));
    EXPECT_EQ(list_size(&a->o()->tx_free), 16u);
}

TEST_F(DoneQueue, BackendHandsReceivedBuffersBackInOrderAndClearsTheirBytes) {
    open();
    PNUC_NODE n = nuc();
    OsifMutexGuard lock(&node_->mutex);
    // Three buffers filled by the controller, collected without the backend.
    PNUC_MSG slot = nullptr;
    ASSERT_EQ(nuc_rx_buf_swap(node_.get(), &slot), STATUS_SUCCESS);
    std::vector<PNUC_MSG> filled;
    for (int i = 0; i < 3; ++i) {
        slot->id = 0x100 + i;
        slot->reserved = 0x55;
        slot->lost = 3;
        filled.push_back(slot);
        ASSERT_EQ(nuc_rx_buf_swap(node_.get(), &slot), STATUS_SUCCESS);
    }
    const size_t free_before = list_size(&n->rx_free);
    EXPECT_EQ(list_size(&n->done), 3u);
    nuc_backend(node_.get());
    EXPECT_EQ(list_size(&n->rx_free), free_before + 3);
    // Returned to the tail, in the order they were queued.
    PNUC_ELEM e = nuc_list_last(&n->rx_free);
    for (int i = 2; i >= 0; --i, e = nuc_list_prev(&n->rx_free, e)) {
        EXPECT_EQ(&nuc_record<NUC_RX_ENTRY>(e)->msg, filled[i]);
        EXPECT_EQ(filled[i]->reserved, 0);
        EXPECT_EQ(filled[i]->lost, 0);
    }
    nuc_list_append(&n->rx_free, &nuc_rx_entry_of(slot)->elem);
}

TEST_F(DoneQueue, BufferExchangeWithoutFreeBuffersLeavesTheSlotEmpty) {
    open();
    PNUC_NODE n = nuc();
    OsifMutexGuard lock(&node_->mutex);
    // The event form runs the backend, which hands the buffer straight back.
    PNUC_MSG slot = ctrl().rx_buffer;
    ASSERT_NE(slot, nullptr);
    const size_t free_before = list_size(&n->rx_free);
    ASSERT_EQ(nuc_event_buf_swap(node_.get(), &slot), STATUS_SUCCESS);
    EXPECT_EQ(list_size(&n->rx_free), free_before);
    EXPECT_TRUE(nuc_list_empty(&n->done));
    ctrl().rx_buffer = slot;

    // Every buffer queued: an exchange leaves the slot empty, a nucleus event is dropped.
    std::vector<PNUC_RX_ENTRY> taken;
    while (PNUC_RX_ENTRY b = nuc_event_buf_get(node_.get())) taken.push_back(b);
    EXPECT_EQ(taken.size(), 1023u);
    PNUC_MSG empty = nullptr;
    EXPECT_EQ(nuc_rx_buf_swap(node_.get(), &empty), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(nuc_event_buf_get(node_.get()), nullptr);
    for (PNUC_RX_ENTRY b : taken) nuc_event_buf_post(node_.get(), b);
    EXPECT_EQ(list_size(&n->rx_free), 1023u);
}

TEST_F(DoneQueue, ReceivedRecordsCirculateThroughTheController) {
    open();
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(ctrl_double::post_rx(node_.get(), frame(0x123)), STATUS_SUCCESS);
    EXPECT_EQ(list_size(&nuc()->rx_free), 1023u);
    EXPECT_EQ(ctrl_double::post_event(node_.get(), frame(0x40000001)), STATUS_SUCCESS);
    EXPECT_EQ(list_size(&nuc()->rx_free), 1023u);
}

// The walk over the transmit queues starts again when a call-out popped meanwhile: here the
// echo of each removed entry (slot 9) makes the controller take the queue's head.
TEST_F(DoneQueue, AbortWalkRestartsWhenACallOutPops) {
    TestHandle *a = open(CAN_MODE_LOCAL_ECHO, 16, 64, nullptr, &kCallbacksNotify);
    TestHandle *b = open();
    ASSERT_EQ(write(a, {frame(1), frame(2)}).count, 2u);
    ASSERT_EQ(write(b, {frame(10)}).count, 1u);
    ASSERT_EQ(write(a, {frame(3), frame(4)}).count, 2u);
    ASSERT_EQ(write(b, {frame(11)}).count, 1u);
    int pops = 0;
    a->on_notify = [&] {
        PNUC_MSG m = nullptr;
        nuc_txq_pop(node_.get(), &m);
        if (m) ++pops;
    };
    {
        OsifMutexGuard lock(&node_->mutex);
        nuc_tx_abort(&a->h, STATUS_CANCELLED);
    }
    a->on_notify = nullptr;
    // Every frame of a was either echoed as a status record or is being aborted in the
    // controller; none stayed queued, and b's frames were left alone.
    size_t echoed = 0;
    for (PNUC_ELEM e = nuc_list_first(&a->o()->fifo_filled); e; e = nuc_list_next(&a->o()->fifo_filled, e))
        echoed += nuc_record<NUC_RX_ENTRY>(e)->msg.id == ULONG(STATUS_CANCELLED);
    EXPECT_GT(pops, 0);
    EXPECT_EQ(echoed + ctrl().count("abort"), 4u);
    for (PNUC_ELEM e = nuc_list_first(&nuc()->txq.head); e; e = nuc_list_next(&nuc()->txq.head, e))
        EXPECT_EQ(nuc_record<NUC_TX_ENTRY>(e)->owner, &b->h);
    for (auto &c : ctrl().calls) {
        if (c.name == "abort") {
            EXPECT_LT(c.id, 10u);
        }
    }
}

}  // namespace
}  // namespace nuctest
