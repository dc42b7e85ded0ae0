// The LIN core of a LIN net against the simulated board on a LIN bus with a test peer: headers
// and responses sent and received, the no-response state, errors and cancellations. The ring
// handler runs by hand in the test's thread; a small backend plays the nucleus's LIN
// distribution (answer a header from a table, or tell the core that this node gives no response).
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "k719sim/board/lin_bus.h"
#include "k719sim/board/lin_peer.h"
#include "nucleus_list.h"
#include "qelacc_rig.h"
#include "qelacc_units.h"
#include "telvo_result.h"

namespace qelacc_test {
namespace {

using namespace std::chrono_literals;
using sim::board::BitRate;
using sim::board::LinBus;
using sim::board::LinTestPeer;

constexpr ULONG kLinData = 0x00;
constexpr ULONG kLinHeaderId = 0x08;
constexpr ULONG kLinControl = 0x14;
constexpr ULONG kBaud19200 = 260;  // 80 MHz / 16 / 260: 19230 bit/s

class LinTest : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_rig({.manual_timers = true, .rings = true, .run = true, .nets = RigNets::made}));
        PCAN_CARD card = rig_->card();
        ASSERT_EQ(card->lin_core_count, 1u);
        ring_ = (rig_->ov(QELACC_OV_LIN_CONFIG) >> 24) & 0xFF;
        index_ = card->can_core_count;

        // The LIN net as the frame and the board attach make it.
        node_ = std::make_unique<CAN_NODE>();
        std::memset(node_.get(), 0, sizeof(CAN_NODE));
        lin_ = node_.get();
        ExInitializeFastMutex(&lin_->mutex);
        osif_spinlock_init(&lin_->spinlock);
        lin_->card = card;
        lin_->index = index_;
        lin_->net_number = index_;
        lin_->core_regs = rig_->bar0() + ring_ * QELACC_CORE_STRIDE;
        lin_->features = CAN_FEATURE_LIN;
        lin_->ctrl_type = CTRL_TYPE_LIN_CORE;
        lin_->time_offset = CAN_NODE_TIME_OFFSET_DEFAULT;
        card->nets[index_] = lin_;
        card->first_lin_net = static_cast<LONG>(index_);
        {
            OsifMutexGuard lock(&lin_->mutex);
            ASSERT_EQ(nuc_node_attach(lin_), STATUS_SUCCESS);
            ctrl_ = lin_->ctrl;
            ASSERT_NE(ctrl_, nullptr);
            // What the controller attach gives a LIN net.
            ctrl_->core_regs = lin_->core_regs;
            ctrl_->ring = &card->rings[ring_];
            ctrl_->lin_state = 0;
            ctrl_->lin_control = 0;
            ctrl_->lin_pending = nullptr;
            lin_->features = CAN_FEATURE_LIN;
            lin_->ctrl_type = CTRL_TYPE_LIN_CORE;
            if (!ctrl_->rx_buf) nuc_event_buf_swap(lin_, &ctrl_->rx_buf);
            lin_->nucleus->backend = distribution;
            EXPECT_EQ(qelacc_set_baud(lin_, kBaud19200), STATUS_SUCCESS);
        }
        current_ = this;
        init_tx_entries(entries_);
        bus_ = std::make_unique<LinBus>(false, 5'000'000'000);
        bus_->attach(rig_->board.lin_port(0));
        bus_->attach(peer_);
    }

    void TearDown() override {
        bus_.reset();
        if (lin_ && lin_->nucleus) {
            OsifMutexGuard lock(&lin_->mutex);
            // The test's entries leave the nucleus's lists before the net goes.
            if (lin_->ctrl) lin_->ctrl->lin_pending = nullptr;
            for (auto &e : entries_)
                if (nuc_link_on_list(&e.elem.link)) nuc_list_unlink(&e.elem.link);
            EXPECT_EQ(nuc_node_detach(lin_), STATUS_SUCCESS);
        }
        if (rig_) rig_->card()->nets[index_] = nullptr;
        current_ = nullptr;
        RigTest::TearDown();
    }

    // The nucleus's part: collect what the core reports; a header that this node answers gets the
    // answer queued, any other header is left to the others (no response, receiving).
    static void distribution(PCAN_NODE node) {
        LinTest *t = current_;
        while (PNUC_ELEM e = nuc_list_pop(&node->nucleus->done)) {
            auto rx = nuc_record<NUC_RX_ENTRY>(e);
            if (rx->kind == NUC_KIND_RX) {
                const NUC_MSG m = rx->msg;
                nuc_list_append(&node->nucleus->rx_free, &rx->elem);
                t->received_.push_back(m);
                t->order_.push_back(m.id);
                if (m.len != CAN_LEN_RTR || !t->distribute_) continue;
                auto answer = t->answers_.find(static_cast<UCHAR>(m.id));
                if (answer != t->answers_.end()) {
                    t->queue(m.id, answer->second);
                    qelacc_tx_kick(node);
                } else {
                    qelacc_lin_no_response(node);
                }
            } else {
                auto tx = nuc_record<NUC_TX_ENTRY>(e);
                t->completed_.push_back(tx);
                t->order_.push_back(0x100 | tx->msg.id);
            }
        }
    }

    // Queues entry n: a header, or a response with the given bytes.
    PNUC_TX_ENTRY queue(ULONG id, const std::vector<UCHAR> &data, bool header = false) {
        PNUC_TX_ENTRY e = &entries_[next_entry_++ % 16];
        std::memset(&e->msg, 0, sizeof e->msg);
        e->msg.id = id;
        e->msg.len = header ? CAN_LEN_RTR : static_cast<UCHAR>(data.size());
        if (!data.empty()) std::memcpy(e->msg.data, data.data(), data.size());
        e->status = 0xFFFFFFFFu;
        nuc_list_append(&lin_->nucleus->txq.head, &e->elem);
        return e;
    }
    PNUC_TX_ENTRY queue_header(ULONG id) { return queue(id, {}, true); }

    void start() {
        OsifMutexGuard lock(&lin_->mutex);
        lin_tx_start(lin_);
    }
    // Runs the ring handler until `done` holds (checked with the net mutex held).
    bool pump(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5s) {
        return eventually(
            [&] {
                lin_ring_dpc(&rig_->card()->nets[index_]);
                OsifMutexGuard lock(&lin_->mutex);
                return done();
            },
            timeout);
    }
    bool pump_completed(size_t n) { return pump([&] { return completed_.size() >= n; }); }
    bool pump_received(size_t n) { return pump([&] { return received_.size() >= n; }); }

    UCHAR reg(ULONG off) { return static_cast<UCHAR>(rig_->core(ring_, off) & 0xFF); }
    void set_reg(ULONG off, UCHAR value) { rig_->set_core(ring_, off, value); }
    UCHAR state() {
        OsifMutexGuard lock(&lin_->mutex);
        return ctrl_->lin_state;
    }
    // A LIN-done message as the core writes it.
    void inject_done(UCHAR lsr, UCHAR id, UCHAR ler = 0) {
        BM_MSG m{};
        m.lin.id = BM_MSG_ID_LIN_DONE;
        m.lin.line_status = lsr;
        m.lin.line_error = ler;
        m.lin.lin_id = id;
        m.lin.timestamp = 4242;
        rig_->inject(ring_, m);
    }

    static inline LinTest *current_ = nullptr;
    std::unique_ptr<CAN_NODE> node_;
    PCAN_NODE lin_ = nullptr;
    ULONG ring_ = 0;
    ULONG index_ = 0;
    NUC_TX_ENTRY entries_[16]{};
    size_t next_entry_ = 0;
    std::vector<NUC_MSG> received_;
    std::vector<PNUC_TX_ENTRY> completed_;
    std::vector<ULONG> order_;  // received identifiers; completions with 0x100 added
    std::map<UCHAR, std::vector<UCHAR>> answers_;
    bool distribute_ = true;
    LinTestPeer peer_{BitRate::bps(19'200)};
    std::unique_ptr<LinBus> bus_;
};

TEST_F(LinTest, HeaderIsSentAndThePeersResponseReceived) {
    peer_.set_response(0x3C, {1, 2, 3, 4, 5, 6, 7, 8});
    set_reg(0x20, 0x55);
    set_reg(0x24, 0x55);
    PNUC_TX_ENTRY header = queue_header(0x3C);
    {
        // The registers before the bus takes the header.
        OsifMutexGuard lock(&lin_->mutex);
        lin_tx_start(lin_);
        EXPECT_EQ(ctrl_->lin_pending, &header->msg);
        EXPECT_EQ(ctrl_->lin_state, 1);
        EXPECT_EQ(ctrl_->lin_control, 0x81);
        EXPECT_EQ(reg(kLinHeaderId), 0x3C);
        EXPECT_EQ(reg(0x20), 0);
        EXPECT_EQ(reg(0x24), 0);
    }
    ASSERT_TRUE(pump([&] { return completed_.size() == 1 && received_.size() == 1; }));
    EXPECT_EQ(completed_[0], header);
    EXPECT_EQ(header->status, 0u);
    EXPECT_NE(header->msg.timestamp, 0u) << "the timestamp of the core's message";
    // Nothing else queued after a header: the core is told to receive.
    EXPECT_EQ(reg(kLinControl), 0x01);
    EXPECT_EQ(ctrl_->lin_control, 0x01);

    const NUC_MSG &r = received_[0];
    EXPECT_EQ(r.id, 0x3Cu);
    EXPECT_EQ(r.len, 8);
    const UCHAR want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(r.data, want, 8), 0);
    EXPECT_NE(r.timestamp, 0u);
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(ctrl_->lin_pending, nullptr);
}

TEST_F(LinTest, QueuedHeadersGoOutOneAfterTheOther) {
    peer_.set_response(0x01, {0xA1, 0xA2});
    peer_.set_response(0x02, {0xB1});
    PNUC_TX_ENTRY first = queue_header(0x01);
    PNUC_TX_ENTRY second = queue_header(0x02);
    start();
    {
        OsifMutexGuard lock(&lin_->mutex);
        EXPECT_EQ(ctrl_->lin_pending, &first->msg);
        EXPECT_FALSE(nuc_list_empty(&lin_->nucleus->txq.head)) << "the second waits in the queue";
        lin_tx_start(lin_);  // a transfer is in progress: nothing happens
        EXPECT_EQ(ctrl_->lin_pending, &first->msg);
        EXPECT_EQ(reg(kLinHeaderId), 0x01);
    }
    ASSERT_TRUE(pump([&] { return completed_.size() == 2 && received_.size() == 2; }));
    EXPECT_EQ(first->status, 0u);
    EXPECT_EQ(second->status, 0u);
    // Each header's response reached the net before the next header went out, and neither was
    // taken for the end of the other's transfer.
    const std::vector<ULONG> want = {0x101, 0x01, 0x102, 0x02};
    EXPECT_EQ(order_, want);
    EXPECT_EQ(received_[0].len, 2);
    EXPECT_EQ(received_[0].data[1], 0xA2);
    EXPECT_EQ(received_[1].len, 1);
    EXPECT_EQ(received_[1].data[0], 0xB1);
    EXPECT_GT(second->msg.timestamp, received_[0].timestamp);
    std::vector<UCHAR> headers;
    for (const auto &e : peer_.events())
        if (e.header) headers.push_back(e.id);
    EXPECT_EQ(headers, (std::vector<UCHAR>{0x01, 0x02}));
}

TEST_F(LinTest, HeaderWaitsForTheEmptyResponsePhaseOfTheLast) {
    // Nobody answers: this node declines at once, and the next header follows the empty phase.
    PNUC_TX_ENTRY first = queue_header(0x08);
    PNUC_TX_ENTRY second = queue_header(0x09);
    start();
    ASSERT_TRUE(pump_completed(2));
    EXPECT_EQ(first->status, 0u);
    EXPECT_EQ(second->status, 0u);
    EXPECT_TRUE(received_.empty());
    EXPECT_EQ(reg(kLinControl), 0x01);
    ASSERT_TRUE(pump([&] { return ctrl_->lin_phase_open == 0 && peer_.events().size() >= 4; }));
    EXPECT_EQ(state(), 0);
}

TEST_F(LinTest, ThisNodeAnswersAPeersHeader) {
    answers_[0x21] = {0xA1, 0xA2, 0xA3};
    peer_.send_header(0x21);
    // The header arrives, the answer is queued and sent as a response of 3 bytes.
    ASSERT_TRUE(pump([&] { return completed_.size() == 1; }));
    ASSERT_GE(received_.size(), 1u);
    EXPECT_EQ(received_[0].id, 0x21u);
    EXPECT_EQ(received_[0].len, CAN_LEN_RTR) << "a header record";
    EXPECT_EQ(completed_[0]->status, 0u);
    EXPECT_EQ(reg(kLinControl), 3 * 4 + 2);
    ASSERT_TRUE(peer_.wait_events(2, 5s));
    const auto ev = peer_.events();
    const auto &resp = ev.back();
    EXPECT_FALSE(resp.header);
    EXPECT_FALSE(resp.none);
    EXPECT_EQ(resp.error, 0);
    ASSERT_EQ(resp.length, 3);
    EXPECT_EQ(resp.data[0], 0xA1);
    EXPECT_EQ(resp.data[2], 0xA3);
    EXPECT_EQ(state(), 0);
}

TEST_F(LinTest, UnansweredHeaderPutsTheCoreInReceiveState) {
    // Nobody answers 0x22: the core receives, and the empty response phase ends it.
    peer_.send_header(0x22);
    ASSERT_TRUE(pump([&] { return received_.size() == 1 && ctrl_->lin_state == 0 && peer_.events().size() >= 2; }));
    EXPECT_EQ(received_.size(), 1u) << "an empty response phase gives no record";
    EXPECT_EQ(reg(kLinControl), 0x3B);

    // The peer answers its own header 0x23: this node receives the response as a record.
    peer_.set_response(0x23, {9, 8, 7});
    peer_.send_header(0x23);
    ASSERT_TRUE(pump_received(3));
    EXPECT_EQ(received_[1].id, 0x23u);
    EXPECT_EQ(received_[1].len, CAN_LEN_RTR);
    EXPECT_EQ(received_[2].id, 0x23u);
    EXPECT_EQ(received_[2].len, 3);
    EXPECT_EQ(received_[2].data[0], 9);
    EXPECT_EQ(received_[2].data[2], 7);
    EXPECT_EQ(state(), 0);
}

TEST_F(LinTest, FramesTakenWhileReceivingCompleteBusy) {
    // Held in the receive state: a header queued now is refused at once, never sent.
    {
        OsifMutexGuard lock(&lin_->mutex);
        qelacc_lin_no_response(lin_);
        EXPECT_EQ(ctrl_->lin_state, 3);
        EXPECT_EQ(ctrl_->lin_control, 0x3B);
    }
    PNUC_TX_ENTRY header = queue_header(0x05);
    start();
    ASSERT_EQ(completed_.size(), 1u);
    EXPECT_EQ(header->status, TELVO_CONTR_BUSY);
    EXPECT_NE(header->msg.timestamp, 0u);
    EXPECT_EQ(state(), 3);
    {
        // The core is told only while it is idle.
        OsifMutexGuard lock(&lin_->mutex);
        ctrl_->lin_state = 1;
        ctrl_->lin_control = 0x81;
        qelacc_lin_no_response(lin_);
        EXPECT_EQ(ctrl_->lin_state, 1);
        EXPECT_EQ(ctrl_->lin_control, 0x81);
        ctrl_->lin_state = 3;
    }
    // A LIN-done without response bytes ends the receive state and yields no record.
    inject_done(0x02, 0x05);
    ASSERT_TRUE(pump([&] { return ctrl_->lin_state == 0; }));
    EXPECT_TRUE(received_.empty());
}

TEST_F(LinTest, EventRecordsAreRefusedOnALinNet) {
    PNUC_TX_ENTRY event = queue(CAN_EVENT_GET_TIMESLICE, {0, 0, 0, 0});
    PNUC_TX_ENTRY header = queue_header(0x07);
    start();
    ASSERT_EQ(completed_.size(), 1u);
    EXPECT_EQ(event->status, static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(ctrl_->lin_pending, &header->msg) << "the next entry was started";
    ASSERT_TRUE(pump_completed(2));
    EXPECT_EQ(header->status, 0u);
}

TEST_F(LinTest, ResponseWithAnErrorCompletesWithLineStatusAndError) {
    answers_[0x30] = {1, 2};
    peer_.inject_errors(1);
    peer_.send_header(0x30);
    ASSERT_TRUE(pump_completed(1));
    PNUC_TX_ENTRY e = completed_[0];
    EXPECT_EQ(e->status, TELVO_TX_ERROR);
    EXPECT_EQ(e->msg.data[0], 0x06) << "LSR: finished with error";
    EXPECT_EQ(e->msg.data[1], 0x01) << "LER: bit error of the responder";
    EXPECT_EQ(state(), 0);
}

TEST_F(LinTest, ErrorWhileReceivingReturnsTheCoreToIdle) {
    // The peer's response to its own header is corrupted while this node receives it.
    peer_.set_response(0x31, {5, 6});
    peer_.inject_errors(1);
    peer_.send_header(0x31);
    ASSERT_TRUE(pump([&] { return peer_.events().size() >= 2 && ctrl_->lin_state == 0 && received_.size() == 1; }));
    EXPECT_EQ(received_.size(), 1u) << "only the header; the failed response gives no record";
    // The net sends again instead of refusing every frame as busy.
    distribute_ = false;
    PNUC_TX_ENTRY header = queue_header(0x32);
    start();
    ASSERT_TRUE(pump_completed(1));
    EXPECT_EQ(header->status, 0u);
}

TEST_F(LinTest, CancelledHeaderCompletesWhenTheCoreReportsIt) {
    // Without a bit rate the header stays waiting in the core.
    {
        OsifMutexGuard lock(&lin_->mutex);
        qelacc_write8(lin_->core_regs, QELACC_LIN_RATE_LOW, 0);
        qelacc_write8(lin_->core_regs, QELACC_LIN_RATE_HIGH, 0);
    }
    PNUC_TX_ENTRY header = queue_header(0x3C);
    PNUC_TX_ENTRY next = queue_header(0x3D);
    start();
    // A finished transfer that crossed the cancel is not taken for the cancel.
    inject_done(0x02, 0x3C);
    {
        OsifMutexGuard lock(&lin_->mutex);
        lin_tx_cancel(lin_);
        EXPECT_EQ(ctrl_->lin_state, 0);
        EXPECT_EQ(ctrl_->lin_control, 0);
        EXPECT_EQ(ctrl_->lin_pending, &header->msg) << "stays pending until the core reports it";
        lin_tx_cancel(lin_);  // nothing in progress: no second cancel
    }
    EXPECT_EQ(reg(kLinControl), 0);
    ASSERT_TRUE(pump_completed(1));
    EXPECT_EQ(completed_[0], header);
    EXPECT_EQ(header->status, static_cast<ULONG>(STATUS_CANCELLED));
    EXPECT_TRUE(received_.empty());
    // The next header was started after the cancel.
    EXPECT_EQ(ctrl_->lin_pending, &next->msg);
    EXPECT_EQ(ctrl_->lin_state, 1);
}

TEST_F(LinTest, CancelReportedAfterAPeersHeaderStillCompletes) {
    {
        OsifMutexGuard lock(&lin_->mutex);
        qelacc_write8(lin_->core_regs, QELACC_LIN_RATE_LOW, 0);
    }
    PNUC_TX_ENTRY header = queue_header(0x14);
    start();
    // A peer's header reached the ring before the core's report of the cancel: the net goes
    // into the receiving state with the cancelled entry still pending.
    inject_done(0x03, 0x15);
    {
        OsifMutexGuard lock(&lin_->mutex);
        lin_tx_cancel(lin_);
    }
    ASSERT_TRUE(pump_completed(1));
    EXPECT_EQ(header->status, static_cast<ULONG>(STATUS_CANCELLED));
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].id, 0x15u);
    EXPECT_EQ(ctrl_->lin_pending, nullptr);
}

TEST_F(LinTest, CancelIsReportedEvenWithoutAReceiveBuffer) {
    {
        OsifMutexGuard lock(&lin_->mutex);
        qelacc_write8(lin_->core_regs, QELACC_LIN_RATE_LOW, 0);
    }
    PNUC_TX_ENTRY header = queue_header(0x10);
    start();
    std::vector<PNUC_ELEM> taken;
    {
        // The nucleus has no receive buffer left.
        OsifMutexGuard lock(&lin_->mutex);
        while (PNUC_ELEM e = nuc_list_pop(&lin_->nucleus->rx_free)) taken.push_back(e);
        if (ctrl_->rx_buf) taken.push_back(&nuc_rx_entry_of(ctrl_->rx_buf)->elem);
        ctrl_->rx_buf = nullptr;
        lin_tx_cancel(lin_);
    }
    ASSERT_TRUE(pump_completed(1));
    EXPECT_EQ(header->status, static_cast<ULONG>(STATUS_CANCELLED));
    // A header received now is dropped and the core is idle again.
    inject_done(0x03, 0x11);
    ASSERT_TRUE(pump([&] { return ctrl_->handler_runs > 0 && (rig_->counter(ring_) & 0xFF) == ctrl_->ring->read_index; }));
    EXPECT_TRUE(received_.empty());
    EXPECT_EQ(state(), 0);
    OsifMutexGuard lock(&lin_->mutex);
    for (PNUC_ELEM e : taken) nuc_list_append(&lin_->nucleus->rx_free, e);
}

TEST_F(LinTest, ResponseOfMoreThanEightBytesIsCutToEight) {
    // An answer record with a CAN FD length: the core takes at most 8 bytes.
    PNUC_TX_ENTRY e = queue(0x12, {1, 2, 3, 4, 5, 6, 7, 8});
    e->msg.len = CAN_LEN_FD | 0x0F;
    start();
    EXPECT_EQ(state(), 2);
    EXPECT_EQ(reg(kLinControl), 8 * 4 + 2);
    OsifMutexGuard lock(&lin_->mutex);
    lin_tx_cancel(lin_);
}

TEST_F(LinTest, HandlerAcknowledgesTheRingAndCountsIdleRuns) {
    rig_->card()->msi = 0;
    inject_done(0x40, 0x01);  // not finished: skipped
    inject_done(0x03, 0x02);
    const ULONG c = rig_->counter(ring_);
    lin_ring_dpc(&rig_->card()->nets[index_]);
    EXPECT_EQ(received_.size(), 1u);
    EXPECT_EQ(rig_->core(ring_, QELACC_CAN_BM_COUNTER), c);
    EXPECT_EQ(ctrl_->ring->acked, c);
    EXPECT_EQ(ctrl_->handler_runs, 1u);
    EXPECT_EQ(ctrl_->idle_runs, 0u);
    lin_ring_dpc(&rig_->card()->nets[index_]);
    EXPECT_EQ(ctrl_->handler_runs, 2u);
    EXPECT_EQ(ctrl_->idle_runs, 1u);
    (void)kLinData;
}

}  // namespace
}  // namespace qelacc_test
