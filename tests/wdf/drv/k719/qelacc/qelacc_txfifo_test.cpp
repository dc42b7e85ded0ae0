// The transmit FIFOs of a CAN core against the simulated board: frames out onto the bus to a test
// peer, completions and refills from the ring, the timestamped FIFO, aborts of one entry and of
// whole FIFOs, and bus-off.
#include <cstring>

#include "qelacc_ctrl_fixture.h"

namespace qelacc_test {
namespace {

using sim::board::CanWireFrame;
using sim::board::TxFifo;

class TxFifoTest : public CtrlTest {};

// Frames of every kind the FIFO carries, by entry number.
struct Kind {
    ULONG id;
    UCHAR len;
};
Kind kind_of(size_t i) {
    switch (i % 5) {
    case 0: return {0x100u + static_cast<ULONG>(i), 8};                             // classic, 8 bytes
    case 1: return {0x200u + static_cast<ULONG>(i), CAN_LEN_RTR | 3};               // remote
    case 2: return {CAN_ID_EXT_FLAG | (0x1ABC000u + static_cast<ULONG>(i)), 5};      // 29-bit
    case 3: return {0x300u + static_cast<ULONG>(i), CAN_LEN_FD | 15};               // CAN FD, 64 bytes, bit-rate switch
    default: return {0x400u + static_cast<ULONG>(i), CAN_LEN_FD | CAN_LEN_RTR | 9};  // CAN FD, 12 bytes, no switch
    }
}

void expect_on_wire(const CanWireFrame &w, const NUC_TX_ENTRY &e) {
    const bool ext = (e.msg.id & CAN_ID_EXT_FLAG) != 0;
    EXPECT_EQ(w.extended, ext);
    EXPECT_EQ(w.id, ext ? e.msg.id & 0x1FFFFFFF : e.msg.id);
    const bool fd = (e.msg.len & CAN_LEN_FD) != 0;
    EXPECT_EQ(w.fd, fd);
    EXPECT_EQ(w.brs, fd && !(e.msg.len & CAN_LEN_RTR));
    EXPECT_EQ(w.remote, !fd && (e.msg.len & CAN_LEN_RTR));
    EXPECT_EQ(w.dlc, e.msg.len & 0x0F);
    EXPECT_EQ(std::memcmp(w.data.data(), e.msg.data, w.length()), 0);
}

TEST_F(TxFifoTest, QueuedFramesGoOutInOrderThroughFifteenHardwareSlots) {
    ASSERT_EQ(set_rate(), STATUS_SUCCESS);
    constexpr size_t kFrames = 40;
    for (size_t i = 0; i < kFrames; ++i) {
        const Kind k = kind_of(i);
        queue({frame(i, k.id, k.len)});
    }
    // No bus yet: what the kick writes stays in the hardware FIFO.
    kick();
    EXPECT_EQ(ctrl_->fifo.count, 15) << "one hardware slot stays free";
    EXPECT_EQ(hw_level(), 15u);
    kick();
    EXPECT_EQ(ctrl_->fifo.count, 15) << "a FIFO holding 15 frames gets none";
    EXPECT_EQ(hw_level(), 15u);

    join_bus();
    ASSERT_TRUE(completed_count(kFrames));
    ASSERT_TRUE(peer_->wait_received(kFrames, std::chrono::seconds(10)));
    const auto done = completed();
    const auto got = peer_->received();
    ULONG64 last = 0;
    for (size_t i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(done[i].entry, &entries_[i]);
        EXPECT_EQ(done[i].status, STATUS_SUCCESS);
        EXPECT_GT(done[i].msg.timestamp, last) << "completion times follow the bus";
        last = done[i].msg.timestamp;
        expect_on_wire(got[i].frame, entries_[i]);
    }
    EXPECT_EQ(ctrl_->fifo.count, 0);
    EXPECT_EQ(ctrl_->fifo.read_index, static_cast<LONG>(kFrames % 16));
    EXPECT_EQ(ctrl_->fifo.write_index, ctrl_->fifo.read_index);
}

TEST_F(TxFifoTest, EventRecordsTakeNoHardwareSlot) {
    ASSERT_EQ(set_rate(), STATUS_SUCCESS);
    // An event no unit takes, a timeslice switch that its unit takes, and frames between them.
    queue({frame(0, 0x400000B0, 0), frame(1, 0x101, 1), frame(2, 0x400000A6, 0), frame(3, 0x102, 1), frame(4, 0x103, 1),
           frame(5, 0x104, 1)});
    {
        OsifMutexGuard lock(&net_->mutex);
        qelacc_tx_start(net_, 12, FALSE);  // budget 16 - 12 - 1 = 3
    }
    EXPECT_EQ(ctrl_->fifo.count, 3);
    EXPECT_EQ(ctrl_->fifo.entries[2], &entries_[4].msg);
    const auto done = completed();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].entry, &entries_[0]);
    EXPECT_EQ(done[0].status, static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    EXPECT_NE(done[0].msg.timestamp, 0u);
    EXPECT_EQ(done[1].entry, &entries_[2]);
    EXPECT_EQ(done[1].status, STATUS_SUCCESS);
    EXPECT_NE(core(QELACC_CAN_MODE) & (1u << 7), 0u) << "the timeslice unit is on";
    EXPECT_FALSE(nuc_list_empty(&net_->nucleus->txq.head)) << "the last frame waits";

    queue({frame(6, 0x400000A7, 0)});
    kick();
    EXPECT_EQ(core(QELACC_CAN_MODE) & (1u << 7), 0u);
}

TEST_F(TxFifoTest, FrameRegistersTakeLengthFlagsAndRawPayload) {
    ASSERT_EQ(set_rate(), STATUS_SUCCESS);
    struct Case {
        UCHAR len;
        ULONG dlc_word;
        ULONG words;  // payload words written
    };
    const Case cases[] = {
        {3, 0x3, 1},                                     // classic
        {12, 0xC, 2},                                    // classic DLC 12 carries 8 bytes
        {CAN_LEN_RTR | 8, 0x18, 0},                      // remote: no payload
        {NUC_LEN_SINGLE_SHOT | 2, 0x01000002, 1},        // no automatic retransmission
        {CAN_LEN_FD | 15, 0x6000000F, 16},               // CAN FD with bit-rate switch, 64 bytes
        {CAN_LEN_FD | CAN_LEN_RTR | 9, 0x40000009, 3},   // CAN FD without switch, 12 bytes
        {CAN_LEN_FD | NUC_LEN_SINGLE_SHOT | 4, 0x61000004, 1},
    };
    PUCHAR regs = rig_->bar0() + QELACC_CORE_STRIDE;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &k = cases[i];
        SCOPED_TRACE(static_cast<int>(k.len));
        // Payload registers keep what an earlier frame left there: clear them first.
        for (ULONG w = 0; w < 16; ++w)
            qelacc_write_le(regs, w == 0 ? QELACC_CAN_TX_DATA0 : w == 1 ? QELACC_CAN_TX_DATA1 : QELACC_CAN_TX_DATA_MORE + 4 * (w - 2), 0);
        PNUC_TX_ENTRY e = frame(i, 0x120 + static_cast<ULONG>(i), k.len);
        qelacc_txfifo_write(regs, &e->msg);
        EXPECT_EQ(core(QELACC_CAN_TX_DLC), k.dlc_word);
        EXPECT_EQ(core(QELACC_CAN_TX_ID), e->msg.id);
        for (ULONG w = 0; w < 16; ++w) {
            const ULONG off = w == 0 ? QELACC_CAN_TX_DATA0 : w == 1 ? QELACC_CAN_TX_DATA1 : QELACC_CAN_TX_DATA_MORE + 4 * (w - 2);
            ULONG want = 0;
            if (w < k.words) std::memcpy(&want, e->msg.data + 4 * w, sizeof want);
            EXPECT_EQ(qelacc_read_le(regs, off), want) << "word " << w;
        }
    }
    qelacc_txfifo_write(regs, nullptr);  // nothing to write
}

TEST_F(TxFifoTest, TimestampedFifoSendsAtTheDueTime) {
    ASSERT_EQ(set_rate(), STATUS_SUCCESS);
    join_bus();
    // Far enough ahead that the frames still wait when the FIFOs are looked at, also on a loaded
    // machine.
    const ULONG64 due = rig_->board.timestamp_now() + rig_->card()->ts_freq / 2;
    queue({frame(0, 0x10, CAN_LEN_FD | 10, due), frame(1, 0x11, 2, due + 1)}, true);
    queue({frame(2, 0x12, 1, 0x123456)});
    kick();
    EXPECT_EQ(ctrl_->fifo_ts.count, 2);
    EXPECT_EQ(ctrl_->fifo.count, 1);
    EXPECT_EQ(ULONG64{core(QELACC_CAN_TS_DUE_HIGH)} << 32 | core(QELACC_CAN_TS_DUE_LOW), due + 1);
    EXPECT_EQ(entries_[2].msg.timestamp, 0u) << "a frame of the normal FIFO carries no time";

    ASSERT_TRUE(completed_count(3));
    const auto done = completed();
    EXPECT_EQ(done[0].entry, &entries_[2]) << "the normal frame does not wait";
    EXPECT_EQ(done[1].entry, &entries_[0]);
    EXPECT_EQ(done[2].entry, &entries_[1]);
    EXPECT_GE(done[1].msg.timestamp, due);
    EXPECT_GE(done[2].msg.timestamp, due + 1);
    for (const Done &d : done) EXPECT_EQ(d.status, STATUS_SUCCESS);
    ASSERT_TRUE(peer_->wait_received(3, std::chrono::seconds(10)));
    expect_on_wire(peer_->received()[1].frame, entries_[0]);
    EXPECT_EQ(ctrl_->fifo_ts.count, 0);
}

TEST_F(TxFifoTest, AbortedSlotCompletesThroughTheCoreAndWaitsForOlderSlots) {
    ASSERT_EQ(set_rate(), STATUS_SUCCESS);
    for (size_t i = 0; i < 8; ++i) queue({frame(i, 0x50 + static_cast<ULONG>(i), 1)});
    kick();
    ASSERT_EQ(ctrl_->fifo.count, 8);

    EXPECT_EQ(abort(&entries_[5], static_cast<NTSTATUS>(TELVO_TX_TIMEOUT)), STATUS_SUCCESS);
    EXPECT_EQ(ctrl_->fifo.abort[5], TELVO_TX_TIMEOUT);
    // A second abort finds the slot finishing; one for an entry in no slot does nothing.
    EXPECT_EQ(abort(&entries_[5], STATUS_CANCELLED), STATUS_SUCCESS);
    EXPECT_EQ(ctrl_->fifo.abort[5], TELVO_TX_TIMEOUT);
    EXPECT_EQ(abort(frame(20, 0x70, 1), STATUS_CANCELLED), STATUS_SUCCESS);

    ASSERT_TRUE(completed_count(1));
    auto done = completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].entry, &entries_[5]);
    EXPECT_EQ(done[0].status, TELVO_TX_TIMEOUT);
    EXPECT_EQ(ctrl_->fifo.count, 8) << "slot 5 waits for slots 0 to 4";
    EXPECT_EQ(ctrl_->fifo.status[5], TELVO_TX_TIMEOUT);
    EXPECT_EQ(hw_level(), 7u);

    join_bus();
    ASSERT_TRUE(completed_count(8));
    done = completed();
    ASSERT_EQ(done.size(), 8u);
    for (size_t k = 1; k < done.size(); ++k) EXPECT_EQ(done[k].status, STATUS_SUCCESS);
    EXPECT_EQ(ctrl_->fifo.count, 0);
    EXPECT_EQ(ctrl_->fifo.abort[5], TX_SLOT_PENDING);
    ASSERT_TRUE(peer_->wait_received(7, std::chrono::seconds(10)));
    for (const auto &f : peer_->received()) EXPECT_NE(f.frame.id, 0x55u);
}

TEST_F(TxFifoTest, ListenOnlyCoreCompletesAbortsAtOnce) {
    ASSERT_EQ(set_rate(k500kNominal, QELACC_FD_LISTEN_ONLY), STATUS_SUCCESS);
    ASSERT_EQ(ctrl_->listen_only, 2u);
    queue({frame(0, 0x60, 1), frame(1, 0x61, 1), frame(2, 0x62, 1)});
    kick();
    ASSERT_EQ(ctrl_->fifo.count, 3);
    TX_FIFO &f = ctrl_->fifo;

    abort(&entries_[0], STATUS_CANCELLED);  // at the read index: freed at once
    EXPECT_EQ(completed().size(), 1u);
    EXPECT_EQ(f.count, 2);
    EXPECT_EQ(f.read_index, 1);
    abort(&entries_[2], STATUS_CANCELLED);  // behind slot 1: done, freed when slot 1 is
    EXPECT_EQ(completed().size(), 2u);
    EXPECT_EQ(f.count, 2);
    EXPECT_EQ(f.status[2], static_cast<ULONG>(STATUS_CANCELLED));
    abort(&entries_[1], static_cast<NTSTATUS>(TELVO_TX_TIMEOUT));
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(f.read_index, 2);

    // The core's own abort messages for the three slots complete nothing twice.
    pump([&] { return f.count == 0; });
    EXPECT_EQ(f.count, 0);
    const auto done = completed();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].status, static_cast<ULONG>(STATUS_CANCELLED));
    EXPECT_EQ(done[2].entry, &entries_[1]);
    EXPECT_EQ(done[2].status, TELVO_TX_TIMEOUT);
    for (ULONG i = 0; i < TX_FIFO_SLOTS; ++i) {
        EXPECT_EQ(f.abort[i], TX_SLOT_PENDING) << i;
        EXPECT_EQ(f.status[i], TX_SLOT_PENDING) << i;
    }
}

TEST_F(TxFifoTest, FrameTheCoreGivesUpCompletesWithTheBusState) {
    ASSERT_EQ(set_rate(), STATUS_SUCCESS);
    struct Case {
        ULONG bus_state;
        ULONG want;
    };
    const Case cases[] = {
        {0, TELVO_TX_ERROR},
        {CTRL_BUS_PASSIVE, TELVO_TX_ERROR},
        {CTRL_BUS_OFF, TELVO_CONTR_OFF_BUS},
    };
    size_t i = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.bus_state);
        const LONG slot = ctrl_->fifo.write_index;
        queue({frame(i, 0x80 + static_cast<ULONG>(i), 1)});
        kick();
        {
            OsifMutexGuard lock(&net_->mutex);
            net_->state = (net_->state & ~CTRL_BUS_STATE_MASK) | k.bus_state;
        }
        rig_->board.abort_unrequested(0, TxFifo::normal, static_cast<uint16_t>(1u << slot));
        ++i;
        ASSERT_TRUE(completed_count(i));
        EXPECT_EQ(completed().back().status, k.want);
    }
    EXPECT_EQ(ctrl_->fifo.count, 0);
}

TEST_F(TxFifoTest, BusOffAbortsBothFifosAndRestartsTheCore) {
    // The slowest bit rate: the core's recovery after bus-off (128 x 11 bits) takes seconds, so the
    // bus-off state is still there when the test looks.
    ASSERT_EQ(set_rate(0x80FFFFFF), STATUS_SUCCESS);
    const ULONG64 later = rig_->board.timestamp_now() + rig_->card()->ts_freq * 60;
    queue({frame(0, 0x90, 1), frame(1, 0x91, 1), frame(2, 0x92, 1)});
    queue({frame(3, 0x93, 1, later), frame(4, 0x94, 1, later)}, true);
    kick();
    ASSERT_EQ(ctrl_->fifo.count, 3);
    ASSERT_EQ(ctrl_->fifo_ts.count, 2);

    rig_->board.set_error_counters(0, 0, 256);  // the core goes bus-off and into reset mode
    ASSERT_TRUE(completed_count(5));
    for (const Done &d : completed()) EXPECT_EQ(d.status, TELVO_CONTR_OFF_BUS);
    EXPECT_EQ(net_->state & CTRL_BUS_STATE_MASK, CTRL_BUS_OFF);
    EXPECT_EQ(core(QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET, 0u) << "the core rejoins at once";
    EXPECT_EQ(ctrl_->fifo.count, 0);
    EXPECT_EQ(ctrl_->fifo_ts.count, 0);
}

// The core was reset (board stop, return from a sleep, attach again): it will report none of the
// frames it held, so they complete at once, each with the abort status asked for it, else as
// cancelled.
TEST_F(TxFifoTest, AResetCompletesEveryEntryTheFifosHeld) {
    ASSERT_EQ(set_rate(), STATUS_SUCCESS);
    const ULONG64 later = rig_->board.timestamp_now() + rig_->card()->ts_freq * 60;
    queue({frame(0, 0x90, 1), frame(1, 0x91, 1), frame(2, 0x92, 1)});
    queue({frame(3, 0x93, 1, later)}, true);
    kick();
    ASSERT_EQ(ctrl_->fifo.count, 3);
    ASSERT_EQ(ctrl_->fifo_ts.count, 1);
    EXPECT_EQ(abort(&entries_[1], static_cast<NTSTATUS>(TELVO_TX_TIMEOUT)), STATUS_SUCCESS);

    {
        OsifMutexGuard lock(&net_->mutex);
        qelacc_txfifo_init(net_);
        EXPECT_TRUE(nuc_list_empty(&net_->nucleus->inflight.head));
        EXPECT_TRUE(nuc_list_empty(&net_->nucleus->inflight_ts.head));
    }
    std::vector<Done> done = completed();
    ASSERT_EQ(done.size(), 4u);
    for (const Done &d : done) {
        SCOPED_TRACE(d.entry - entries_.get());
        EXPECT_EQ(d.status, d.entry == &entries_[1] ? TELVO_TX_TIMEOUT : static_cast<ULONG>(STATUS_CANCELLED));
    }
    for (const TX_FIFO *f : {&ctrl_->fifo, &ctrl_->fifo_ts}) {
        EXPECT_EQ(f->count, 0);
        for (ULONG i = 0; i < TX_FIFO_SLOTS; ++i) {
            EXPECT_EQ(f->entries[i], nullptr) << i;
            EXPECT_EQ(f->status[i], TX_SLOT_PENDING) << i;
            EXPECT_EQ(f->abort[i], TX_SLOT_PENDING) << i;
        }
    }
    // A report the core still had on its way names an empty slot and changes nothing.
    handle();
    EXPECT_EQ(completed().size(), 4u);
}

// The close's last resort: an in-flight entry that no FIFO slot holds completes; the ones the
// FIFO holds stay for the core to report.
TEST_F(TxFifoTest, OnlyEntriesNoSlotHoldsAreReleased) {
    ASSERT_EQ(set_rate(), STATUS_SUCCESS);
    queue({frame(0, 0x90, 1), frame(1, 0x91, 1)});
    kick();
    ASSERT_EQ(ctrl_->fifo.count, 2);
    {
        OsifMutexGuard lock(&net_->mutex);
        // An entry the nucleus counts as in flight without the controller holding it.
        nuc_list_append(&net_->nucleus->inflight.head, &frame(2, 0x92, 1)->elem);
        qelacc_tx_release_unheld(net_, nullptr, STATUS_CANCELLED);
    }
    std::vector<Done> done = completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].entry, &entries_[2]);
    EXPECT_EQ(done[0].status, static_cast<ULONG>(STATUS_CANCELLED));
    EXPECT_EQ(ctrl_->fifo.count, 2);
}

}  // namespace
}  // namespace qelacc_test
