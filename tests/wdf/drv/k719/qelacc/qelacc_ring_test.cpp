// The CAN ring handler, the interrupt routine and the interrupt set-up against the simulated
// board. The ring handler runs in the test's thread here; the machine tests run it in its own.
#include <atomic>
#include <chrono>
#include <thread>

#include "qelacc_rig.h"

namespace qelacc_test {
namespace {

using namespace std::chrono_literals;

class RingTest : public RigTest {
protected:
    // The FPGA does not run yet: each test starts it when its messages are in place.
    void SetUp() override {
        RigTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_rig({.manual_timers = true, .rings = true, .nets = RigNets::attached}));
        take_rx_buffer();
        record_backend(net_);
        rig_->card()->msi = 1;
        for (int id = 0; id < 0x10; ++id) ctrl_->prefilter[id] = 1;
        init_tx_entries(entries_);
        standin_reset();
    }

    void handle() { ctrl_dpc_can(&rig_->card()->nets[0]); }
    BM_RING_HOST &ring() { return rig_->card()->rings[1]; }
    void fill(TX_FIFO &f, int i) {
        f.entries[f.write_index] = &entries_[i].msg;
        f.write_index = (f.write_index + 1) % 16;
        ++f.count;
    }

    NUC_TX_ENTRY entries_[16]{};
};

TEST_F(RingTest, DrainsTheRingHandsOverAndAcknowledges) {
    rig_->run();
    for (ULONG i = 1; i <= 3; ++i) rig_->inject(1, rx_msg(i, 1, i, 0, 100 * i));
    ASSERT_EQ(rig_->counter(1), 3u);
    EXPECT_EQ(rig_->core(1, 0x08), 1u) << "the core has news to report";
    handle();
    auto got = recorded(net_);
    ASSERT_EQ(got.size(), 3u);
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].msg.id, i + 1);
        EXPECT_EQ(got[i].msg.timestamp, 100 * (i + 1));
    }
    EXPECT_EQ(recorded_runs(net_), 1u) << "one backend run after the ring is drained";
    EXPECT_EQ(ring().read_index, 3u);
    EXPECT_EQ(ring().acked, 3u);
    EXPECT_EQ(rig_->core(1, 0x08), 0u) << "acknowledged";
    EXPECT_EQ(ctrl_->handler_runs, 1u);
    EXPECT_EQ(ctrl_->idle_runs, 0u);
    handle();
    EXPECT_EQ(ctrl_->handler_runs, 2u);
    EXPECT_EQ(ctrl_->idle_runs, 1u);
    EXPECT_EQ(recorded_runs(net_), 1u);
}

TEST_F(RingTest, LegacyAcknowledgementUnmasksTheRing) {
    rig_->card()->msi = 0;
    rig_->run();
    rig_->inject(1, rx_msg(1, 1));
    rig_->set_ov(QELACC_OV_BM_MASK, 2u << 2);  // as the interrupt routine masks ring 1
    ASSERT_EQ(rig_->ov(QELACC_OV_BM_MASK), 2u << 2);
    handle();
    EXPECT_EQ(ring().acked, 1u);
    EXPECT_EQ(rig_->ov(QELACC_OV_BM_MASK), 0u);
    EXPECT_EQ(rig_->core(1, 0x08), 0u);
}

TEST_F(RingTest, CounterWithTheStopBitEndsTheRunAfterItsMessage) {
    // The FPGA does not run: the ring is written here as it would write it.
    for (ULONG i = 0; i < 3; ++i) *rig_->ring_slot(1, i) = rx_msg(i + 1, 1);
    WriteULongRelease(ring().counter, 0x80000003);
    handle();
    EXPECT_EQ(recorded(net_).size(), 1u);
    EXPECT_EQ(ring().read_index, 1u);
    EXPECT_EQ(ring().acked, 0x80000003u);
    // Without the bit the rest is read by the next run.
    WriteULongRelease(ring().counter, 3);
    handle();
    EXPECT_EQ(recorded(net_).size(), 3u);
    EXPECT_EQ(ring().acked, 3u);
}

TEST_F(RingTest, BackendRunsOncePerBatchAndAtTheEnd) {
    rig_->run();
    ctrl_->backend_batch = 2;
    for (ULONG i = 0; i < 5; ++i) rig_->inject(1, rx_msg(i, 1));
    handle();
    EXPECT_EQ(recorded(net_).size(), 5u);
    EXPECT_EQ(recorded_runs(net_), 3u);
    EXPECT_EQ(ctrl_->backend_batch, 2u);
}

TEST_F(RingTest, CompletionsAreReclaimedInOrderAndTheFifosRefilled) {
    rig_->run();
    TX_FIFO &f = ctrl_->fifo;
    fill(f, 0);
    fill(f, 1);
    fill(f, 2);
    BM_MSG done0 = tx_done_msg(0, 0x21, 10);
    done0.rxtx.tx_level = 5;
    done0.rxtx.ts_level = 1;
    BM_MSG done2 = tx_done_msg(2, 0x21, 11);
    done2.rxtx.tx_level = 4;
    done2.rxtx.ts_level = 2;
    BM_MSG fd{};
    fd.fd_data.id = BM_MSG_ID_CAN_FD_DATA_0;
    fd.fd_data.data[0] = 9;  // byte 4: no FIFO level in a data message
    // Thirteen more frames wait in the nucleus's transmit queue.
    PNUC_NODE n = net_->nucleus;
    for (int i = 3; i < 16; ++i) nuc_list_append(&n->txq.head, &entries_[i].elem);
    rig_->inject(1, done0);
    rig_->inject(1, done2);
    rig_->inject(1, fd);
    handle();
    EXPECT_EQ(f.read_index, 1) << "slot 2 waits for slot 1";
    EXPECT_EQ(f.status[2], 0u);
    // The refill takes the last levels the ring carried: 16 - 4 - 1 free hardware slots.
    EXPECT_EQ(f.count, 2 + 11);
    EXPECT_EQ(f.entries[13], &entries_[13].msg);
    EXPECT_EQ(rig_->core(1, QELACC_CAN_TX_STATUS) >> 16 & 0xFF, 11u);
    auto got = recorded(net_);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].entry, &entries_[0]);
    EXPECT_EQ(got[1].entry, &entries_[2]);

    rig_->inject(1, tx_done_msg(1, 0x21, 12));
    handle();
    EXPECT_EQ(f.read_index, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.status[i], TX_SLOT_PENDING);
    EXPECT_EQ(f.count, 13) << "the last two queued frames follow";
    EXPECT_TRUE(nuc_list_empty(&n->txq.head));
}

TEST_F(RingTest, FlaggedMessageBringsAControllerStateEvent) {
    rig_->run();
    BM_MSG m = status_msg(BM_MSG_ID_OVERRUN, 0, 0, 2);
    m.status.flags = BM_FLAG_FLAGGED;
    BM_MSG warn = status_msg(BM_MSG_ID_ERROR_WARNING, BM_STATUS_WARNING | 97, 777);
    rig_->inject(1, m);
    rig_->inject(1, warn);
    handle();
    auto got = recorded(net_);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msg.id, CAN_EVENT_CTRL_STATE);
    EXPECT_EQ(got[0].msg.data[2], 1);  // flagged
    EXPECT_EQ(got[0].msg.data[3], 2);  // overruns
    EXPECT_EQ(got[1].msg.id, CAN_EVENT_CTRL_STATE);
    EXPECT_EQ(got[1].msg.timestamp, 777u);
    EXPECT_EQ(got[1].msg.data[1], 0x40) << "error warning";
    EXPECT_EQ(got[1].msg.data[2], 0);
}

TEST_F(RingTest, RingOfANetWithoutControllerNodeIsSkipped) {
    rig_->run();
    rig_->inject(1, rx_msg(1, 1));
    PCTRL_NODE saved = net_->ctrl;
    net_->ctrl = nullptr;
    handle();
    net_->ctrl = saved;
    EXPECT_TRUE(recorded(net_).empty());
    EXPECT_EQ(ring().read_index, 1u);
    EXPECT_EQ(ring().acked, 1u);
    EXPECT_EQ(ctrl_->handler_runs, 0u);
    PCAN_NODE none = nullptr;
    ctrl_dpc_can(&none);  // an empty net slot
}

// ---- Interrupt routine and set-up -----------------------------------------------------------

struct Counter {
    std::atomic<int> runs{0};
};
void count_run(PVOID arg) { static_cast<Counter *>(arg)->runs.fetch_add(1); }

class IsrTest : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        fw_ = std::make_unique<Framework>();
        ASSERT_NO_FATAL_FAILURE(make_rig({.rings = true, .run = true}));
        PCAN_CARD c = rig_->card();
        for (int r = 0; r <= c->highest_ring; ++r)
            ASSERT_EQ(osif_dpc_create(&c->rings[r].procedure, count_run, &counters_[r], fw_->device()), STATUS_SUCCESS);
    }
    void TearDown() override {
        PCAN_CARD c = rig_->card();
        for (auto &ring : c->rings)
            if (ring.procedure) osif_dpc_destroy(ring.procedure);
        rig_.reset();
        fw_.reset();
        RigTest::TearDown();
    }
    BOOLEAN isr() { return qelacc_isr(nullptr, rig_->card()); }
    bool settle(std::initializer_list<int> want) {
        return k719_test::eventually([&] {
            int r = 0;
            for (int w : want)
                if (counters_[r++].runs.load() != w) return false;
            return true;
        });
    }
    void acknowledge_all() {
        PCAN_CARD c = rig_->card();
        for (int r = 0; r <= c->highest_ring; ++r) c->rings[r].acked = ReadULongAcquire(c->rings[r].counter);
    }

    std::unique_ptr<Framework> fw_;
    Counter counters_[QELCAN_CARD_RINGS];
};

TEST_F(IsrTest, MessageSignalledTriggersEveryRingWithNewsRoundRobin) {
    PCAN_CARD c = rig_->card();
    c->msi = 1;
    EXPECT_FALSE(isr());
    EXPECT_EQ(c->ring_position, 1u) << "the next interrupt starts one ring further";
    rig_->inject(1, rx_msg(1, 1));
    rig_->inject(3, rx_msg(1, 1));
    EXPECT_TRUE(isr());
    EXPECT_TRUE(settle({0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(c->ring_position, 2u);
    EXPECT_EQ(c->interrupt_count, 2u);
    acknowledge_all();
    EXPECT_FALSE(isr());
    // The scan wraps after the highest ring.
    c->ring_position = 5;
    EXPECT_FALSE(isr());
    EXPECT_EQ(c->ring_position, 0u);
    // Rings outside the mask are never looked at.
    rig_->inject(2, rx_msg(1, 1));
    c->ring_mask &= ~(1u << 2);
    EXPECT_FALSE(isr());
    EXPECT_EQ(c->ring_position, 1u);
    c->ring_position = 1;
    EXPECT_FALSE(isr());
    EXPECT_EQ(c->ring_position, 3u) << "ring 2 is skipped";
}

TEST_F(IsrTest, LegacyMasksTheRingsItHandsOver) {
    PCAN_CARD c = rig_->card();
    c->msi = 0;
    EXPECT_FALSE(isr());
    EXPECT_EQ(rig_->ov(QELACC_OV_BM_MASK), 0u) << "nothing written without news";
    rig_->inject(2, rx_msg(1, 1));
    rig_->inject(4, rx_msg(1, 1));
    EXPECT_TRUE(isr());
    EXPECT_EQ(rig_->ov(QELACC_OV_BM_MASK), (2u << 4) | (2u << 8));
    EXPECT_TRUE(settle({0, 0, 1, 0, 1, 0}));
    acknowledge_all();
    EXPECT_FALSE(isr());
}

TEST_F(IsrTest, InterruptSetUpForMessagesAndForTheLine) {
    PCAN_CARD c = rig_->card();
    sim::kernel::DebugCapture out;
    osif_trace_mask = 0x2;
    rig_->board.configure_msi(true, 0xFEE01234, 0x41);
    c->msi = 1;
    qelacc_msi_keep_config(c);
    rig_->board.configure_msi(true, 0xFEE0FFFF, 0x99);  // what is kept counts, not a later read
    EXPECT_EQ(qelacc_irq_config(c), STATUS_SUCCESS);
    auto bridge = [&](ULONG off) { return rig_->board.mmio_read(QELACC_BRIDGE_BLOCK + off, 4); };
    EXPECT_EQ(bridge(QELACC_BRIDGE_MSI_LOW), 0xFEE00000u);
    EXPECT_EQ(bridge(QELACC_BRIDGE_MSI_HIGH), 0u);
    EXPECT_EQ(rig_->ov(QELACC_OV_MSI_OFFSET), 0x1234u);
    EXPECT_EQ(rig_->ov(QELACC_OV_MSI_DATA), 0x41u);
    EXPECT_EQ(rig_->ov(QELACC_OV_MODE) & (QELACC_OV_MODE_IRQ | QELACC_OV_MODE_MSI),
              QELACC_OV_MODE_IRQ | QELACC_OV_MODE_MSI);
    EXPECT_EQ(bridge(QELACC_BRIDGE_IRQ_ENABLE), 1u);
    EXPECT_TRUE(out.contains("Interrupt:      MSI\n"));
    EXPECT_FALSE(out.contains("strange"));

    // An address with a high word, and one outside the usual range.
    rig_->board.configure_msi(true, 0x1ABC00000ull, 0x42);
    qelacc_msi_keep_config(c);
    EXPECT_TRUE(out.contains("WARNING: MSI Address is strange! Expected something like 0xFEExxxxx.\n"));
    EXPECT_EQ(qelacc_irq_config(c), STATUS_SUCCESS);
    EXPECT_EQ(bridge(QELACC_BRIDGE_MSI_LOW), 0xABC00001u);
    EXPECT_EQ(bridge(QELACC_BRIDGE_MSI_HIGH), 1u);

    c->msi = 0;
    EXPECT_EQ(qelacc_irq_config(c), STATUS_SUCCESS);
    EXPECT_EQ(rig_->ov(QELACC_OV_MODE) & (QELACC_OV_MODE_IRQ | QELACC_OV_MODE_MSI), QELACC_OV_MODE_IRQ);
    EXPECT_TRUE(out.contains("Interrupt:      Legacy\n"));
}

TEST_F(IsrTest, MsiCapabilityOfThe0721Board) {
    sim::board::BoardConfig cfg;
    cfg.pci.device = sim::board::kDeviceK721;
    cfg.pci.subsystem = 0x1721;
    Rig rig(cfg);
    rig.board.configure_msi(true, 0xFEE00000, 0x77);
    ULONG low = 0, high = 0, data = 0;
    EXPECT_EQ(qelacc_msi_read_config(rig.card(), &low, &high, &data), STATUS_SUCCESS);
    EXPECT_EQ(low, 0xFEE00000u);
    EXPECT_EQ(data, 0x77u);
}

}  // namespace
}  // namespace qelacc_test
