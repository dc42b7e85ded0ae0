// Nets and handles: attach, detach, open, close and the final free.
#include "nucleus_fixture.h"

namespace nuctest {
namespace {

class Lifecycle : public NucleusTest {};

// Lets the node timer through and fails the bus-load timer.
decltype(osif_timer_ops.timer_create) saved_create = nullptr;
NTSTATUS fail_busload_timer(POSIF_TIMER t, OSIF_ROUTINE r, PVOID a, PCAN_NODE n) {
    if (r == &nuc_busload_timer_cb) return STATUS_INSUFFICIENT_RESOURCES;
    return saved_create(t, r, a, n);
}

TEST_F(Lifecycle, AttachStartsWithoutBitRateAndWithAllReceiveBuffersFree) {
    PNUC_NODE n = nuc();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->bitrate.baud_code, CAN_BAUD_NONE);
    EXPECT_EQ(n->bitrate.status, 0xFFFFFFFFu);
    EXPECT_EQ(n->bitrate.reg, 0xFFFFFFFFu);
    EXPECT_EQ(n->fd_regs.nominal, 0x7FFFFFFFu);
    EXPECT_EQ(n->fd_regs.data, 0x7FFFFFFFu);
    EXPECT_EQ(n->brx.mode, 0u);
    EXPECT_EQ(n->ab_mask, 0xFFFFu);
    EXPECT_EQ(n->busload_period, 1000u);
    EXPECT_EQ(n->bitrate.ctrl_type, BAUD_CTRL_CAN_CORE);
    EXPECT_EQ(n->bitrate.clock, 80000000u);
    EXPECT_EQ(node_->features, CAN_FEATURE_FD | CAN_FEATURE_EXT_ID | 0x718u);
    EXPECT_EQ(n->backend, &nuc_backend);
    EXPECT_EQ(n->backend_arg, node_.get());

    // In address order.
    ASSERT_EQ(list_size(&n->rx_free), 1024u);
    PNUC_ELEM e = nuc_list_first(&n->rx_free);
    for (ULONG i = 0; i < 1024; ++i, e = nuc_list_next(&n->rx_free, e)) ASSERT_EQ(e->record, &n->rx_buffers[i]);

    ASSERT_EQ(ctrl().count("attach"), 1u);
    EXPECT_EQ(ctrl().calls[0].value, 1024u);
    EXPECT_EQ(timers_.find(&n->node_timer)->routine, &nuc_sched_timer_cb);
    EXPECT_EQ(timers_.find(&n->busload_timer)->routine, &nuc_busload_timer_cb);
    EXPECT_EQ(timers_.live(), 2u);
}

TEST_F(Lifecycle, FailedAttachUndoesWhatItMade) {
    struct Case {
        const char *what;
        int pool_fail_after;  // -1: none
        NTSTATUS ctrl_result;
        int timer_failures;  // 1: a timer create fails
        bool second_timer;   // it is the bus-load timer's
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"node allocation", 0, STATUS_SUCCESS, 0, false, STATUS_NO_MEMORY},
        {"controller attach", -1, STATUS_UNSUCCESSFUL, 0, false, STATUS_UNSUCCESSFUL},
        {"node timer", -1, STATUS_SUCCESS, 1, false, STATUS_INSUFFICIENT_RESOURCES},
        {"bus-load timer", -1, STATUS_SUCCESS, 1, true, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto node = make_node();
        ctrl(node.get()).attach_result = c.ctrl_result;
        sim::kernel::pool_fail_after(c.pool_fail_after);
        if (c.timer_failures && !c.second_timer) timers_.fail_creates(STATUS_INSUFFICIENT_RESOURCES);
        if (c.second_timer) {
            saved_create = osif_timer_ops.timer_create;
            osif_timer_ops.timer_create = fail_busload_timer;
            EXPECT_EQ(attach(node.get()), c.expected);
            osif_timer_ops.timer_create = saved_create;
        } else {
            EXPECT_EQ(attach(node.get()), c.expected);
        }
        sim::kernel::pool_fail_after(-1);
        EXPECT_EQ(node->nucleus, nullptr);
        EXPECT_EQ(node->ctrl, nullptr);
        EXPECT_EQ(ctrl(node.get()).count("detach"), c.timer_failures ? 1u : 0u);
        EXPECT_EQ(timers_.live(), 2u);  // the fixture's net only
        EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 1u);  // the fixture's net
    }
}

TEST_F(Lifecycle, DetachRefusesWhileHandlesAreOpenAndKeepsEverything) {
    TestHandle *a = open();
    EXPECT_EQ(detach(node_.get()), STATUS_DEVICE_BUSY);
    EXPECT_NE(node_->nucleus, nullptr);
    EXPECT_EQ(ctrl().count("detach"), 0u);
    EXPECT_EQ(a->o()->net, node_.get());
    // A second attach must not replace the node that the handle's entries live in.
    EXPECT_EQ(attach(node_.get()), STATUS_DEVICE_BUSY);
    EXPECT_EQ(close(a), STATUS_SUCCESS);
    EXPECT_EQ(detach(node_.get()), STATUS_SUCCESS);
    EXPECT_EQ(node_->nucleus, nullptr);
    EXPECT_EQ(timers_.live(), 0u);
}

TEST_F(Lifecycle, ControllerDetachFailureChangesNothing) {
    ctrl().detach_result = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(detach(node_.get()), STATUS_UNSUCCESSFUL);
    EXPECT_NE(node_->nucleus, nullptr);
    EXPECT_EQ(nuc()->backend, &nuc_backend);
    EXPECT_EQ(timers_.live(), 2u);
    ctrl().detach_result = STATUS_SUCCESS;
}

TEST_F(Lifecycle, OpenChecksTheKindOfNetBeforeAllocating) {
    auto lin = make_node(CAN_FEATURE_LIN);
    ASSERT_EQ(attach(lin.get()), STATUS_SUCCESS);
    auto classic = make_node(0);
    ASSERT_EQ(attach(classic.get()), STATUS_SUCCESS);
    const uint64_t before = sim::kernel::pool_stats().allocations;

    struct Case {
        const char *what;
        PCAN_NODE net;
        ULONG flags, txq, rxq;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"LIN open on a CAN net", node_.get(), CAN_MODE_LIN, 16, 16, NTSTATUS(TELVO_NO_LIN_CAPABILITY)},
        {"CAN open on a LIN net", lin.get(), 0, 16, 16, NTSTATUS(TELVO_NO_CAN_CAPABILITY)},
        {"CAN FD open on a classic net", classic.get(), CAN_MODE_FD, 16, 16, STATUS_NOT_SUPPORTED},
        {"empty transmit queue", node_.get(), 0, 0, 16, STATUS_INVALID_PARAMETER},
        {"receive FIFO too large", node_.get(), 0, 16, 16385, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestHandle *t = nullptr;
        EXPECT_EQ(try_open(&t, c.flags, c.txq, c.rxq, c.net), c.expected);
        EXPECT_EQ(t->h.ocb, nullptr);
        EXPECT_EQ(t->h.holder, nullptr);
    }
    EXPECT_EQ(sim::kernel::pool_stats().allocations, before);

    TestHandle *t = nullptr;
    EXPECT_EQ(try_open(&t, CAN_MODE_LIN, 4, 4, lin.get()), STATUS_SUCCESS);
    EXPECT_EQ(close(t), STATUS_SUCCESS);
    EXPECT_EQ(detach(lin.get()), STATUS_SUCCESS);
    EXPECT_EQ(detach(classic.get()), STATUS_SUCCESS);
}

TEST_F(Lifecycle, FailedOpenUndoesWhatItMade) {
    struct Case {
        const char *what;
        int pool_fail_after;
        int timer_failures;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"handle block", 0, 0, STATUS_NO_MEMORY},
        {"transmit timer", -1, 1, STATUS_INSUFFICIENT_RESOURCES},
        {"holder record", 1, 0, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t timers = timers_.live();
        sim::kernel::pool_fail_after(c.pool_fail_after);
        if (c.timer_failures) timers_.fail_creates(STATUS_INSUFFICIENT_RESOURCES, c.timer_failures);
        TestHandle *t = nullptr;
        EXPECT_EQ(try_open(&t, 0), c.expected);
        sim::kernel::pool_fail_after(-1);
        EXPECT_EQ(t->h.ocb, nullptr);
        EXPECT_EQ(nuc()->open_count, 0u);
        EXPECT_TRUE(nuc_list_empty(&nuc()->handles));
        EXPECT_EQ(timers_.live(), timers);
        EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 1u);  // the net's node
    }
}

TEST_F(Lifecycle, OpenSetsUpEntriesTimersAndTheControllersBuffer) {
    TestHandle *a = open(CAN_MODE_LOCAL_ECHO, 3, 5);
    POCB o = a->o();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->owner, &a->h);
    EXPECT_EQ(o->net, node_.get());
    EXPECT_EQ(o->callbacks, &kCallbacks);
    EXPECT_EQ(o->open_flags, CAN_MODE_LOCAL_ECHO);
    EXPECT_EQ(list_size(&o->tx_free), 3u);
    EXPECT_EQ(list_size(&o->fifo_free), 5u);
    PNUC_ELEM e = nuc_list_first(&o->tx_free);
    for (ULONG i = 0; i < 3; ++i, e = nuc_list_next(&o->tx_free, e)) {
        auto t = nuc_record<NUC_TX_ENTRY>(e);
        EXPECT_EQ(t, &o->tx_entries[i]);
        EXPECT_EQ(t->kind, NUC_KIND_TX);
        EXPECT_EQ(t->owner, &a->h);
    }
    EXPECT_EQ(reinterpret_cast<PUCHAR>(o->rx_entries), reinterpret_cast<PUCHAR>(o + 1) + 3 * sizeof(NUC_TX_ENTRY));
    ASSERT_NE(a->h.holder, nullptr);
    EXPECT_EQ(a->h.holder->ctrl, node_->ctrl);
    EXPECT_EQ(timers_.find(&o->tx_timer)->routine, &nuc_tx_timeout_cb);
    EXPECT_EQ(timers_.find(&o->tx_timer)->argument, &a->h);
    EXPECT_EQ(timers_.find(&o->rx_timer)->routine, &nuc_rx_timeout_cb);
    EXPECT_EQ(ctrl().last_open_flags, CAN_MODE_LOCAL_ECHO);
    EXPECT_NE(ctrl().rx_buffer, nullptr);
    EXPECT_EQ(list_size(&nuc()->rx_free), 1023u);
    EXPECT_EQ(nuc()->open_count, 1u);
}

TEST_F(Lifecycle, FirstOpenFetchesTheFrequencyAndTheOffsetLaterOnesLeaveThem) {
    ctrl().ts_freq_result = STATUS_UNSUCCESSFUL;
    open();
    EXPECT_EQ(nuc()->ts_freq, 0u);  // the next open tries again

    ctrl().ts_freq_result = STATUS_SUCCESS;
    ctrl().ts_freq = 16000000;
    open();
    EXPECT_EQ(nuc()->ts_freq, 16000000u);
    EXPECT_EQ(nuc()->tx_offset_ms, 20u);
    EXPECT_EQ(nuc()->tx_offset_ticks, 320000u);

    ctrl().ts_freq = 1000;
    node_->time_offset = 5;
    open();
    EXPECT_EQ(nuc()->ts_freq, 16000000u);
    EXPECT_EQ(nuc()->tx_offset_ticks, 320000u);
    size_t fetches = 0;
    for (auto &c : ctrl().calls) fetches += c.name == "ioctl" && c.value == QELACC_CMD_GET_TS_FREQ;
    EXPECT_EQ(fetches, 2u);
}

TEST_F(Lifecycle, HandleNextVisitsInOpenOrder) {
    TestHandle *a = open(), *b = open(), *c = open();
    OsifMutexGuard lock(&node_->mutex);
    EXPECT_EQ(nuc_handle_next(node_.get(), nullptr), &a->h);
    EXPECT_EQ(nuc_handle_next(node_.get(), &a->h), &b->h);
    EXPECT_EQ(nuc_handle_next(node_.get(), &b->h), &c->h);
    EXPECT_EQ(nuc_handle_next(node_.get(), &c->h), nullptr);
    CAN_OPEN_HANDLE stranger{};
    EXPECT_EQ(nuc_handle_next(node_.get(), &stranger), nullptr);
}

TEST_F(Lifecycle, CloseWithNothingPendingFinishesBeforeItReturns) {
    TestHandle *a = open();
    EXPECT_EQ(close(a), STATUS_SUCCESS);
    EXPECT_EQ(a->closed, 1);
    EXPECT_TRUE(a->ocb_gone_at_close);
    EXPECT_EQ(a->h.holder, nullptr);
    EXPECT_TRUE(a->writes_done.empty());
    EXPECT_EQ(ctrl().count("close"), 1u);
    EXPECT_EQ(nuc()->open_count, 0u);
    EXPECT_TRUE(nuc_list_empty(&nuc()->handles));
    EXPECT_EQ(timers_.live(), 2u);
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 1u);
}

TEST_F(Lifecycle, CloseCancelsAPendingRead) {
    TestHandle *a = open();
    {
        OsifMutexGuard lock(&node_->mutex);
        a->o()->read_pending = 1;
        a->o()->read_timeout = 100;
        osif_timer_ops.timer_set(&a->o()->rx_timer, 100);
    }
    EXPECT_EQ(close(a), STATUS_SUCCESS);
    ASSERT_EQ(a->reads_done.size(), 1u);
    EXPECT_EQ(a->reads_done[0], result(STATUS_CANCELLED, 0));
}

TEST_F(Lifecycle, LastCloseResetsTheBitRateOnlyWithSmartDisconnect) {
    for (bool smart : {false, true}) {
        SCOPED_TRACE(smart);
        node_->mode = smart ? QELCAN_MODE_SMART_DISCONNECT : 0;
        TestHandle *a = open(), *b = open();
        set_baud(2);
        ctrl().last_baud_code = 0;
        EXPECT_EQ(close(a), STATUS_SUCCESS);
        EXPECT_EQ(nuc()->bitrate.baud_code, 2u);  // b still open
        EXPECT_EQ(close(b), STATUS_SUCCESS);
        EXPECT_EQ(nuc()->bitrate.baud_code, smart ? CAN_BAUD_NONE : 2u);
        EXPECT_EQ(ctrl().last_baud_code, smart ? CAN_BAUD_NONE : 0u);
    }
}

// A command the controller kept may never finish: the close ends it, so that neither the close
// nor the caller waiting for the command waits for ever.
TEST_F(Lifecycle, TheCloseEndsAKeptCommandCancelledAndALateFinishChangesNothing) {
    TestHandle *a = open();
    NUC_COMPLETION done{};
    KeInitializeEvent(&done.event, NotificationEvent, FALSE);
    {
        OsifMutexGuard lock(&node_->mutex);
        nuc_sync_pending(&a->h, &done);
        EXPECT_EQ(a->o()->sync_outstanding, 1);
    }
    EXPECT_EQ(close(a), STATUS_SUCCESS);
    EXPECT_EQ(a->closed, 1);
    EXPECT_EQ(a->h.ocb, nullptr);
    EXPECT_EQ(KeReadStateEvent(&done.event), 1);
    EXPECT_EQ(done.status, STATUS_CANCELLED);
    {
        OsifMutexGuard lock(&node_->mutex);
        nuc_sync_done(&a->h, &done, STATUS_SUCCESS);
    }
    ASSERT_EQ(a->syncs.size(), 1u);
    EXPECT_EQ(done.status, STATUS_CANCELLED);
}

TEST_F(Lifecycle, ScheduleCleanupWithoutASchedulerIsHarmless) {
    open();
    OsifMutexGuard lock(&node_->mutex);
    EXPECT_EQ(nuc_sched_cleanup(node_.get()), STATUS_SUCCESS);
}

}  // namespace
}  // namespace nuctest
