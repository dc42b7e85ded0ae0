// The controller node against the simulated board: attach and detach of CAN and LIN nets, the
// error-state evaluation, the receive pre-filter, and the re-enable of bus-error reports.
#include <cstring>

#include "qelacc_ctrl_fixture.h"
#include "qelcan_globals.h"

namespace qelacc_test {
namespace {

using namespace std::chrono_literals;

class CtrlNodeTest : public CtrlTest {
protected:
    NTSTATUS attach(PCAN_NODE node) {
        OsifMutexGuard lock(&node->mutex);
        return nuc_node_attach(node);
    }
    NTSTATUS detach(PCAN_NODE node) {
        OsifMutexGuard lock(&node->mutex);
        return nuc_node_detach(node);
    }
};

TEST_F(CtrlNodeTest, AttachSetsUpTheCanNode) {
    PCAN_CARD card = rig_->card();
    EXPECT_EQ(ctrl_->core_regs, net_->core_regs);
    EXPECT_EQ(ctrl_->ring, &card->rings[1]);
    EXPECT_EQ(ctrl_->backend_batch, NUC_RX_BUFFERS / 2);
    EXPECT_EQ(ctrl_->fifo.write_regs, &qelacc_txfifo_write);
    EXPECT_EQ(ctrl_->fifo.pop_next, &nuc_txq_pop);
    EXPECT_EQ(ctrl_->fifo_ts.write_regs, &qelacc_txfifo_ts_write);
    EXPECT_EQ(ctrl_->fifo_ts.pop_next, &nuc_txq_ts_pop);
    EXPECT_EQ(net_->ctrl_type, CTRL_TYPE_CAN_CORE);
    EXPECT_EQ(net_->ctrl_clock, rig_->board.config().can_clock_hz) << "a New Prescaler core runs at the full clock";
    const ULONG mode = core(QELACC_CAN_MODE);
    EXPECT_NE(mode & QELACC_CAN_MODE_BIT5, 0u);
    EXPECT_EQ(mode & QELACC_CAN_MODE_LATCH_SOF, 0u);
    ctrl_double::ManualTimers::Timer *t = timers_->find(&ctrl_->reenable_timer);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->routine, &qelacc_irq_reenable_cb);
    EXPECT_EQ(t->argument, net_);
    EXPECT_NE(ctrl_->reenable_dpc, nullptr);
    // The GPIO unit goes with the card's first net alone.
    EXPECT_NE(net_->features & CAN_FEATURE_GPIO, 0u);
    EXPECT_EQ(card->flags & CAN_FEATURE_GPIO, 0u);
    EXPECT_EQ(rig_->net(1)->features & CAN_FEATURE_GPIO, 0u);
}

TEST_F(CtrlNodeTest, AttachAgainKeepsTheNodeAndStartsItOver) {
    PCAN_NODE net = rig_->net(1);
    PCTRL_NODE ctrl = net->ctrl;
    ctrl->fifo.write_index = ctrl->fifo.read_index = 7;
    ctrl->fifo_ts.status[3] = 0;
    ctrl->last_stat_time = 99;
    net->mode |= QELCAN_MODE_TIMESTAMP_SOF;
    rig_->board.set_error_counters(1, 0, 130);
    {
        OsifMutexGuard lock(&net->mutex);
        ASSERT_EQ(qelacc_ctrl_attach(net, 0), STATUS_SUCCESS);
    }
    EXPECT_EQ(net->ctrl, ctrl);
    EXPECT_EQ(ctrl->backend_batch, NUC_RX_BUFFERS / 2) << "a count of 0 keeps the batch";
    EXPECT_EQ(ctrl->fifo.write_index, 0);
    EXPECT_EQ(ctrl->fifo.read_index, 0);
    EXPECT_EQ(ctrl->fifo_ts.status[3], TX_SLOT_PENDING);
    EXPECT_EQ(ctrl->last_stat_time, 0u);
    EXPECT_NE(rig_->core(2, QELACC_CAN_MODE) & QELACC_CAN_MODE_LATCH_SOF, 0u);
    EXPECT_EQ(net->state & CTRL_BUS_STATE_MASK, CTRL_BUS_PASSIVE) << "the error state is evaluated";
}

TEST_F(CtrlNodeTest, FailedAttachLeavesNoNodeBehind) {
    PCAN_NODE net = rig_->net(1);
    ASSERT_EQ(detach(net), STATUS_SUCCESS);
    const size_t timers = timers_->live();

    timers_->fail_creates(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(attach(net), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(net->ctrl, nullptr);

    sim::kernel::inject_failure("WdfDpcCreate", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(attach(net), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(net->ctrl, nullptr);
    EXPECT_EQ(timers_->live(), timers) << "the re-enable timer went with the node";

    sim::kernel::pool_fail_all(true);
    EXPECT_NE(attach(net), STATUS_SUCCESS);
    sim::kernel::pool_fail_all(false);
    EXPECT_EQ(net->ctrl, nullptr);

    // A net beyond the board's cores gets none.
    const ULONG index = net->index;
    net->index = rig_->card()->can_core_count + rig_->card()->lin_core_count;
    EXPECT_EQ(attach(net), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(net->ctrl, nullptr);
    net->index = index;

    EXPECT_EQ(attach(net), STATUS_SUCCESS);
    EXPECT_NE(net->ctrl, nullptr);
}

TEST_F(CtrlNodeTest, DetachStopsTheCoreUnlessTheBoardIsGone) {
    PCAN_NODE net = rig_->net(1);
    NUC_FD_REGSET regs{k500kNominal, kNoBitRate, 0, 0};
    {
        OsifMutexGuard lock(&net->mutex);
        ASSERT_EQ(qelacc_set_baud_fd(net, &regs), STATUS_SUCCESS);
    }
    ASSERT_EQ(rig_->core(2, QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET, 0u);
    POSIF_TIMER timer = &net->ctrl->reenable_timer;
    const size_t timers = timers_->live();
    ASSERT_EQ(detach(net), STATUS_SUCCESS);
    EXPECT_EQ(net->ctrl, nullptr);
    EXPECT_EQ(rig_->core(2, QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET, QELACC_CAN_MODE_RESET);
    EXPECT_TRUE(timers_->find(timer) == nullptr || timers_->find(timer)->destroyed);
    EXPECT_LT(timers_->live(), timers);

    // A removed board is left alone.
    ASSERT_EQ(attach(net), STATUS_SUCCESS);
    {
        OsifMutexGuard lock(&net->mutex);
        ASSERT_EQ(qelacc_set_baud_fd(net, &regs), STATUS_SUCCESS);
    }
    rig_->card()->board_down = 1;
    ASSERT_EQ(detach(net), STATUS_SUCCESS);
    rig_->card()->board_down = 0;
    EXPECT_EQ(net->ctrl, nullptr);
    EXPECT_EQ(rig_->core(2, QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET, 0u);
}

TEST_F(CtrlNodeTest, LinNetGetsALinNodeWithoutFifos) {
    PCAN_CARD card = rig_->card();
    const ULONG ring = rig_->ov(QELACC_OV_LIN_CONFIG) >> 24 & 0xFF;
    const ULONG index = card->can_core_count;
    auto node = std::make_unique<CAN_NODE>();
    std::memset(node.get(), 0, sizeof(CAN_NODE));
    PCAN_NODE lin = node.get();
    ExInitializeFastMutex(&lin->mutex);
    osif_spinlock_init(&lin->spinlock);
    lin->card = card;
    lin->index = index;
    lin->core_regs = rig_->bar0() + ring * QELACC_CORE_STRIDE;
    lin->features = CAN_FEATURE_LIN | CAN_FEATURE_TIMESTAMPS;
    card->nets[index] = lin;
    card->first_lin_net = static_cast<LONG>(index);

    ASSERT_EQ(attach(lin), STATUS_SUCCESS);
    PCTRL_NODE ctrl = lin->ctrl;
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(lin->ctrl_type, CTRL_TYPE_LIN_CORE);
    EXPECT_EQ(lin->features & ~NUC_FEATURES_OWN, CAN_FEATURE_LIN) << "exactly the LIN node bit";
    EXPECT_EQ(ctrl->ring, &card->rings[ring]);
    EXPECT_EQ(ctrl->core_regs, lin->core_regs);
    EXPECT_EQ(lin->ctrl_clock, rig_->board.config().can_clock_hz);
    EXPECT_EQ(ctrl->reenable_dpc, nullptr);
    EXPECT_EQ(ctrl->fifo.write_regs, nullptr);
    {
        OsifMutexGuard lock(&lin->mutex);
        qelacc_tx_start(lin, -1, FALSE);  // no FIFO to fill
        ASSERT_EQ(qelacc_ctrl_attach(lin, NUC_RX_BUFFERS), STATUS_SUCCESS);  // attach again: kept
    }
    EXPECT_EQ(lin->ctrl, ctrl);

    // Detach switches the core off and clears its bit in the LIN configuration register.
    ctrl->lin_core_bit = 1u << 16;
    {
        OsifMutexGuard lock(&lin->mutex);
        qelacc_core_irq_mask(lin, 1);
    }
    ASSERT_NE(rig_->ov(QELACC_OV_LIN_CONFIG) & (1u << 16), 0u);
    qelacc_write8(lin->core_regs, QELACC_LIN_ENABLE, 0x3F);
    ASSERT_EQ(detach(lin), STATUS_SUCCESS);
    EXPECT_EQ(lin->ctrl, nullptr);
    EXPECT_EQ(rig_->ov(QELACC_OV_LIN_CONFIG) & (1u << 16), 0u);
    EXPECT_EQ(qelacc_read(lin->core_regs, QELACC_LIN_ENABLE) & 0xFF, 0u);
    card->nets[index] = nullptr;
}

TEST_F(CtrlNodeTest, ErrorStateFollowsTheCounters) {
    struct Case {
        ULONG status;  // REC bits 0-7, TEC 8-15, bit 17 warning, bit 19 bus-off
        ULONG before;
        ULONG after;
    };
    constexpr ULONG kWarn = BM_STATUS_WARNING;
    const Case cases[] = {
        {kWarn | 10 << 8 | 100, 0, CTRL_BUS_WARNING},
        {kWarn | 130, CTRL_BUS_WARNING, CTRL_BUS_PASSIVE},
        {kWarn | 200 << 8, 0, CTRL_BUS_PASSIVE},
        {kWarn | BM_STATUS_BUS_OFF, 0, CTRL_BUS_OFF},              // whatever the counters say
        {100, CTRL_BUS_PASSIVE, CTRL_BUS_PASSIVE},                 // REC 100 without bit 17: unchanged
        {kWarn | 50, CTRL_BUS_WARNING, CTRL_BUS_WARNING},          // bit 17 with low counters: unchanged
        {BM_STATUS_BUS_OFF | 10, CTRL_BUS_WARNING, CTRL_BUS_WARNING},  // bit 19 alone: unchanged
        {20 << 8 | 20, CTRL_BUS_PASSIVE, 0},
    };
    rig_->card()->stat_messages_on = 1;  // the statistic message's status word counts
    for (const Case &k : cases) {
        SCOPED_TRACE(k.status);
        OsifMutexGuard lock(&net_->mutex);
        net_->state = 1 | k.before;
        ctrl_->stat_status = k.status;
        qelacc_error_state_update(net_);
        EXPECT_EQ(net_->state, 1 | k.after);
    }
    rig_->card()->stat_messages_on = 0;
    // Without statistic messages the core's Status register counts.
    rig_->board.set_error_counters(0, 100, 0);
    {
        OsifMutexGuard lock(&net_->mutex);
        qelacc_error_state_update(net_);
    }
    EXPECT_EQ(net_->state & CTRL_BUS_STATE_MASK, CTRL_BUS_WARNING);
    rig_->board.set_error_counters(0, 0, 0);
    {
        OsifMutexGuard lock(&net_->mutex);
        qelacc_error_state_update(net_);
    }
    EXPECT_EQ(net_->state & CTRL_BUS_STATE_MASK, 0u);
}

TEST_F(CtrlNodeTest, PreFilterFollowsTheCombinedMarks) {
    auto hook = [&](UCHAR mark, ULONG first, ULONG count) {
        OsifMutexGuard lock(&net_->mutex);
        EXPECT_EQ(qelacc_filter_hook(net_, mark, first, &count), STATUS_SUCCESS);
    };
    std::memset(ctrl_->prefilter, 0, sizeof ctrl_->prefilter);
    ASSERT_EQ(ctrl_->prefilter_ext, 0u);
    // The whole top-level block from identifier 0: all 2048 bytes and nothing beyond them.
    hook(1, 0, 0x400000);
    for (ULONG id = 0; id < CTRL_PREFILTER_IDS; ++id) ASSERT_EQ(ctrl_->prefilter[id], 1) << id;
    EXPECT_EQ(ctrl_->prefilter_ext, 0u);
    hook(0, 5, 3);
    EXPECT_EQ(ctrl_->prefilter[4], 1);
    EXPECT_EQ(ctrl_->prefilter[5] | ctrl_->prefilter[6] | ctrl_->prefilter[7], 0);
    EXPECT_EQ(ctrl_->prefilter[8], 1);
    hook(0x12, 2040, 100);
    EXPECT_EQ(ctrl_->prefilter[2039], 1);
    EXPECT_EQ(ctrl_->prefilter[2047], 0x12);

    // 29-bit identifiers pass from the first mark on, until the node goes.
    hook(NUC_MARK_DATA, CAN_ID_EXT_FLAG | 0x123, 1);
    EXPECT_NE(ctrl_->prefilter_ext, 0u);
    hook(0, CAN_ID_EXT_FLAG | 0x123, 1);
    EXPECT_NE(ctrl_->prefilter_ext, 0u);

    // The bus-load event runs while someone wants it.
    PNUC_NODE n = net_->nucleus;
    hook(NUC_MARK_DATA, CAN_EVENT_BUSLOAD, 1);
    EXPECT_EQ(n->busload_enabled, 1u);
    EXPECT_EQ(timers_->armed(&n->busload_timer), n->busload_period);
    hook(0, CAN_EVENT_BUSLOAD, 1);
    EXPECT_EQ(n->busload_enabled, 0u);
    EXPECT_EQ(timers_->armed(&n->busload_timer), 0u);
    hook(NUC_MARK_DATA, 0x40000001, 1);  // another event: nothing
    EXPECT_EQ(n->busload_enabled, 0u);
    hook(NUC_MARK_DATA, CAN_EVENT_ID_FIRST, 256);  // the whole block of events
    EXPECT_EQ(n->busload_enabled, 1u);
    hook(0, CAN_EVENT_ID_FIRST, 256);
    EXPECT_EQ(n->busload_enabled, 0u);
    hook(NUC_MARK_DATA, 0x40000004, 252);  // a block after it
    EXPECT_EQ(n->busload_enabled, 0u);
}

TEST_F(CtrlNodeTest, RepeatedBusErrorsSwitchTheReportsOffFor100Milliseconds) {
    ASSERT_EQ(set_rate(), STATUS_SUCCESS);
    ASSERT_NE(core(QELACC_CAN_MODE) & QELACC_CAN_MODE_BUS_ERRORS, 0u);
    for (int i = 0; i < 12; ++i) rig_->board.report_bus_error(0, 0x99);
    ASSERT_TRUE(pump([&] { return (core(QELACC_CAN_MODE) & QELACC_CAN_MODE_BUS_ERRORS) == 0; }));
    // The procedure arms the re-enable timer from its own thread.
    ASSERT_TRUE(eventually([&] { return timers_->armed(&ctrl_->reenable_timer) == 100; }, 2s));
    ASSERT_TRUE(timers_->fire(&ctrl_->reenable_timer));
    EXPECT_NE(core(QELACC_CAN_MODE) & QELACC_CAN_MODE_BUS_ERRORS, 0u);
}

}  // namespace
}  // namespace qelacc_test
