// Decoding of every kind of ring message into the net's done-queue, the transmit FIFO slots and
// the bus state.
#include <cstring>

#include "qelacc_rig.h"
#include "telvo_result.h"

namespace qelacc_test {
namespace {

// Fixture for feeding single ring messages to the decoder. Each test builds a message, hands it to
// process() and then checks three results: the returned flags, what take_done() removes from the
// net's done-queue, and the fields and counters the message changed. Because take_done() empties
// the queue, each later size check covers just what was posted since the previous call.
class DecodeTest : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        // A fatal failure inside a helper only leaves that helper. The wrapper makes SetUp stop as
        // well, before the lines below use net_ and ctrl_.
        ASSERT_NO_FATAL_FAILURE(make_rig({.manual_timers = true, .run = true, .nets = RigNets::attached}));
        take_rx_buffer();
        init_tx_entries(entries_);
        standin_reset();
    }

    ULONG process(const BM_MSG &msg) {
        // Starts with a value no test expects, so a decoder that returned without writing the
        // flags would show up in the comparison. The status must be success even for messages that
        // are ignored.
        ULONG flags = 0xDEAD;
        EXPECT_EQ(ctrl_process_message(net_, ctrl_, &msg, &flags), STATUS_SUCCESS);
        return flags;
    }
    // Puts transmit entry `i` into the next slot of a FIFO, as the fill does.
    void fill(TX_FIFO &f, int i, ULONG id = 0x100) {
        entries_[i].msg.id = id + i;
        // The FIFO keeps a pointer into entries_, not a copy, which is why tests can read the
        // timestamp and ctrl of a finished frame from the entry. The slot is chosen by
        // write_index, not by `i`; they agree only if the caller has lined them up. Nothing stops
        // a 17th fill from overwriting slot 0.
        f.entries[f.write_index] = &entries_[i].msg;
        f.write_index = (f.write_index + 1) % 16;
        ++f.count;
    }
    const CanBusCounters &counters() { return net_->stats.counters; }

    NUC_TX_ENTRY entries_[16]{};
};

TEST_F(DecodeTest, ReceivedClassicFrameIsPostedWithItsTimestamp) {
    ctrl_->prefilter[0x123] = 1;
    EXPECT_EQ(process(rx_msg(0x123, 5, 0x44332211, 0x88776655, 1000)), CTRL_MSG_POSTED);
    auto done = take_done(net_);
    ASSERT_EQ(done.size(), 1u);
    const NUC_MSG &m = done[0].msg;
    EXPECT_EQ(done[0].kind, NUC_KIND_RX);
    EXPECT_EQ(m.id, 0x123u);
    EXPECT_EQ(m.len, 5);
    EXPECT_EQ(m.ctrl, 0);
    EXPECT_EQ(m.timestamp, 1000u);
    // The data words are unpacked lowest byte first: 0x44332211 gives 11 22 33 44. All eight bytes
    // are compared although the length is 5, so the copy does not stop at the length, while
    // rx_bytes counts just the 5.
    const UCHAR want[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(std::memcmp(m.data, want, 8), 0);
    EXPECT_EQ(counters().rx_frames[CAN_BUSCNT_STD_DATA], 1u);
    EXPECT_EQ(counters().rx_bytes, 5u);
    ASSERT_NE(ctrl_->rx_buf, nullptr) << "a fresh buffer took the posted one's place";

    // A remote frame keeps its remote bit; a 29-bit identifier passes with any 29-bit mark.
    ctrl_->prefilter_ext = 1;
    // Bit 29 of the id marks a 29-bit identifier, so prefilter_ext decides here and not the table
    // entry of 0x123. Length 0x13 is the remote bit 0x10 plus a DLC of 3.
    EXPECT_EQ(process(rx_msg(0x20000123, 0x13, 0, 0, 1001)), CTRL_MSG_POSTED);
    done = take_done(net_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].msg.len, 0x13);
    EXPECT_EQ(counters().rx_frames[CAN_BUSCNT_EXT_RTR], 1u);
}

TEST_F(DecodeTest, PreFilterDecidesWhatReachesTheNucleus) {
    struct Case {
        ULONG id;
        bool posted;
    };
    ctrl_->prefilter[0x10] = 0x01;
    const Case without_ext[] = {
        {0x10, true},         // marked 11-bit identifier
        {0x11, false},        // unmarked
        {0x20000010, false},  // 29-bit while nobody marked one
        {0x800, false},       // above 11 bits without bit 29: never
        {0x1FFFFFFF, false},
        {0x40000001, true},   // events always pass
    };
    for (const Case &k : without_ext) {
        SCOPED_TRACE(k.id);
        EXPECT_EQ(process(rx_msg(k.id, 1, 0xAA)), k.posted ? CTRL_MSG_POSTED : 0u);
        EXPECT_EQ(take_done(net_).size(), k.posted ? 1u : 0u);
    }
    ctrl_->prefilter_ext = 0x01;
    EXPECT_EQ(process(rx_msg(0x20000010, 1, 0xAA)), CTRL_MSG_POSTED);
    EXPECT_EQ(process(rx_msg(0x800, 1, 0xAA)), 0u);
    EXPECT_EQ(take_done(net_).size(), 1u);
    // Dropped frames are still counted on the bus.
    EXPECT_EQ(counters().rx_frames[CAN_BUSCNT_STD_DATA], 5u);  // events are not counted
}

TEST_F(DecodeTest, CanFdFrameGathersItsDataMessages) {
    ctrl_->prefilter[0x55] = 1;
    BM_MSG d0{};
    d0.fd_data.id = BM_MSG_ID_CAN_FD_DATA_0;
    BM_MSG d1{};
    d1.fd_data.id = BM_MSG_ID_CAN_FD_DATA_1;
    // A 64-byte frame arrives in three parts: bytes 0-7 in the frame message itself, 8-35 in data
    // message 0 and 36-63 in data message 1 (8 + 28 + 28 = 64). Each byte holds its own index, so
    // a misplaced part shows at once.
    for (int i = 0; i < 28; ++i) {
        d0.fd_data.data[i] = static_cast<UCHAR>(8 + i);
        d1.fd_data.data[i] = static_cast<UCHAR>(36 + i);
    }
    // The data messages come before their frame message and report nothing by themselves; their
    // bytes are held until the frame message posts the whole frame.
    EXPECT_EQ(process(d0), 0u);
    EXPECT_EQ(process(d1), 0u);
    // DLC 15, bit-rate switch clear, error state indicator set.
    EXPECT_EQ(process(rx_msg(0x55, 0x0F, 0x03020100, 0x07060504, 77, BM_FD_FRAME | BM_FD_ESI)), CTRL_MSG_POSTED);
    auto done = take_done(net_);
    ASSERT_EQ(done.size(), 1u);
    // 0x9F is 0x80 for CAN FD, 0x10 for no bit-rate switch and DLC 0x0F. The second frame below
    // has the switch set, so 0x10 is missing and DLC 8 gives 0x88. The error state indicator ends
    // up in ctrl as 0xFF, or 0 when clear.
    EXPECT_EQ(done[0].msg.len, 0x9F);
    EXPECT_EQ(done[0].msg.ctrl, 0xFF);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(done[0].msg.data[i], i) << i;
    EXPECT_EQ(counters().rx_fd_frames, 1u);
    EXPECT_EQ(counters().rx_bytes, 64u);

    EXPECT_EQ(process(rx_msg(0x55, 0x08, 1, 2, 78, BM_FD_FRAME | BM_FD_BRS)), CTRL_MSG_POSTED);
    done = take_done(net_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].msg.len, 0x88);
    EXPECT_EQ(done[0].msg.ctrl, 0);
}

TEST_F(DecodeTest, TransmitDoneCompletesTheSlotNamedInTheMessage) {
    struct Case {
        UCHAR len;
        bool timestamped;
        bool delivered;
    };
    ctrl_->prefilter[0x123] = 1;
    // The low four bits are the DLC, 5 in all three cases. 0x45 also delivers the sent frame as a
    // received one. 0xA5 differs from 0x25 only in bit 0x80, which picks fifo_ts instead of fifo.
    for (const Case &k : {Case{0x25, false, false}, Case{0x45, false, true}, Case{0xA5, true, false}}) {
        SCOPED_TRACE(k.len);
        TX_FIFO &f = k.timestamped ? ctrl_->fifo_ts : ctrl_->fifo;
        // The first two cases share a FIFO. Without a fresh start the second would fill slots 2
        // and 3, and slot 1, named in the message, would be empty.
        qelacc_txfifo_init(net_);
        fill(f, 0);
        fill(f, 1);
        BM_MSG m = tx_done_msg(1, k.len, 5000);
        m.rxtx.fd = BM_FD_ESI;
        const ULONG flags = process(m);
        EXPECT_EQ(flags, CTRL_MSG_COMPLETED | (k.delivered ? CTRL_MSG_POSTED : 0u));
        auto done = take_done(net_);
        ASSERT_EQ(done.size(), k.delivered ? 2u : 1u);
        EXPECT_EQ(done[0].kind, NUC_KIND_TX);
        EXPECT_EQ(done[0].entry, &entries_[1]);
        EXPECT_EQ(done[0].status, 0u);
        EXPECT_EQ(entries_[1].msg.timestamp, 5000u);
        EXPECT_EQ(entries_[1].msg.ctrl, 0xFF);
        EXPECT_EQ(f.entries[1], nullptr);
        EXPECT_EQ(f.status[1], 0u);
        EXPECT_EQ(f.entries[0], &entries_[0].msg) << "the older slot is still in flight";
        EXPECT_EQ(f.count, 2) << "reclaiming is the ring handler's";
        if (k.delivered) {
            // The completion is queued ahead of the delivered copy. The copy's id 0x123 comes from
            // the message; the entry in slot 1 was filled with 0x101.
            EXPECT_EQ(done[1].kind, NUC_KIND_RX);
            EXPECT_EQ(done[1].msg.len, 5);
            EXPECT_EQ(done[1].msg.id, 0x123u);
        }
    }
    EXPECT_EQ(counters().tx_frames[CAN_BUSCNT_STD_DATA], 3u);
}

TEST_F(DecodeTest, TransmitDoneForAnEmptyOrInvalidSlotChangesNothing) {
    fill(ctrl_->fifo, 0);
    EXPECT_EQ(process(tx_done_msg(3, 0x25, 1)), 0u);   // no entry in slot 3
    EXPECT_EQ(process(tx_done_msg(16, 0x25, 1)), 0u);  // no such slot
    EXPECT_TRUE(take_done(net_).empty());
    // A completion that names no occupied slot must leave the frames in flight alone and must not
    // count as sent.
    EXPECT_EQ(ctrl_->fifo.entries[0], &entries_[0].msg);
    EXPECT_EQ(counters().tx_frames[CAN_BUSCNT_STD_DATA], 0u);
}

TEST_F(DecodeTest, AbortMessageCompletesSlotsInOrderWithTheirStatus) {
    TX_FIFO &f = ctrl_->fifo;
    // Starting both indexes at 3 puts entries 3, 4 and 5 into the slots of the same number, which
    // are the bits set in mask 0x38.
    f.read_index = f.write_index = 3;
    fill(f, 3);
    fill(f, 4);
    fill(f, 5);
    f.abort[5] = TELVO_TX_TIMEOUT;  // the driver asked for slot 5
    f.status[4] = 0;                // slot 4 already finished
    f.entries[4] = nullptr;
    EXPECT_EQ(process(abort_msg(0x38, 0, 9000)), CTRL_MSG_COMPLETED);
    auto done = take_done(net_);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].entry, &entries_[3]);
    EXPECT_EQ(done[0].status, TELVO_TX_ERROR);  // given up by the core
    EXPECT_EQ(done[1].entry, &entries_[5]);
    EXPECT_EQ(done[1].status, TELVO_TX_TIMEOUT);
    EXPECT_EQ(entries_[5].msg.timestamp, 9000u);
    // The abort request is used up by the completion and set back to pending; otherwise its
    // timeout status would still be there for the next frame in this slot.
    EXPECT_EQ(f.abort[5], TX_SLOT_PENDING);
    EXPECT_EQ(f.status[3], TELVO_TX_ERROR);
    EXPECT_EQ(counters().tx_aborted, 2u);

    // Bus-off (whatever else the state word holds): the core's own aborts are off-bus.
    TX_FIFO &t = ctrl_->fifo_ts;
    fill(t, 6);
    net_->state = CTRL_BUS_OFF | 1;
    // The second mask belongs to the timestamped FIFO, where the entry sits in slot 0. The bus-off
    // test must look at the state bits alone, since bit 0 of the state word is set too.
    EXPECT_EQ(process(abort_msg(0, 0x0001, 9001)), CTRL_MSG_COMPLETED);
    done = take_done(net_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, TELVO_CONTR_OFF_BUS);
    // An abort for a slot that already finished changes nothing, but still asks for the reclaim.
    EXPECT_EQ(process(abort_msg(0x0008, 0, 9002)), CTRL_MSG_COMPLETED);
    EXPECT_TRUE(take_done(net_).empty());
    EXPECT_EQ(process(abort_msg(0, 0, 9003)), 0u);
}

TEST_F(DecodeTest, OverrunsAndFlaggedMessagesFeedTheStateEvent) {
    BM_MSG m = status_msg(BM_MSG_ID_OVERRUN, 0, 0, 3);
    m.status.flags = BM_FLAG_FLAGGED;
    EXPECT_EQ(process(m), CTRL_MSG_STATE_EVENT);
    EXPECT_EQ(process(status_msg(BM_MSG_ID_OVERRUN, 0, 0, 0)), CTRL_MSG_STATE_EVENT);  // 0 counts as 1
    // The two overrun messages add 3 and 1 lost frames, making 4, whereas rx_overruns below counts
    // the messages themselves and is 2.
    EXPECT_EQ(ctrl_->overruns_since_event, 4);
    EXPECT_EQ(ctrl_->flagged_since_event, 1);
    EXPECT_EQ(counters().rx_overruns, 2u);
    ctrl_->prefilter[1] = 1;
    BM_MSG rx = rx_msg(1, 0);
    rx.rxtx.flags = BM_FLAG_FLAGGED;
    EXPECT_EQ(process(rx), CTRL_MSG_POSTED | CTRL_MSG_STATE_EVENT);
    // Removes the frame just posted, so that the state event is the only element found further
    // down.
    take_done(net_);

    net_->state = CTRL_BUS_PASSIVE;
    ctrl_->flagged_since_event = 300;  // reported as 255
    {
        // ctrl_create_can_event is called directly here and with the net's mutex held; the scope
        // releases it before the queue is read.
        OsifMutexGuard lock(&net_->mutex);
        EXPECT_TRUE(ctrl_create_can_event(net_, ctrl_, 4242));
    }
    auto done = take_done(net_);
    ASSERT_EQ(done.size(), 1u);
    const NUC_MSG &e = done[0].msg;
    EXPECT_EQ(e.id, CAN_EVENT_CTRL_STATE);
    EXPECT_EQ(e.len, 6);
    EXPECT_EQ(e.timestamp, 4242u);
    // Byte 2 is the flagged count, capped from 300 to 255, and byte 3 the 4 overruns. Creating the
    // event restarts both counts, but flagged_total keeps its 2: the flagged overrun and the
    // flagged frame.
    const UCHAR want[6] = {0, 0x80, 255, 4, 0, 0};
    EXPECT_EQ(std::memcmp(e.data, want, 6), 0);
    EXPECT_EQ(ctrl_->flagged_since_event, 0);
    EXPECT_EQ(ctrl_->overruns_since_event, 0);
    EXPECT_EQ(ctrl_->flagged_total, 2);
}

TEST_F(DecodeTest, StatusWordsSetTheBusState) {
    struct Case {
        UCHAR id;
        ULONG status;
        ULONG state;  // bits 30-31 after the message
    };
    // The status word decides, not the message id: the last case is a warning message whose word
    // says passive. Passive outranks warning when both are set, and the error counts in the low
    // bits have no influence. A statistic message updates the state too, here back to 0, but asks
    // for no state event.
    const Case cases[] = {
        {BM_MSG_ID_ERROR_WARNING, BM_STATUS_WARNING | 100, CTRL_BUS_WARNING},
        {BM_MSG_ID_ERROR_PASSIVE, BM_STATUS_WARNING | BM_STATUS_PASSIVE | 130, CTRL_BUS_PASSIVE},
        {BM_MSG_ID_STATISTIC, 0, 0},
        {BM_MSG_ID_ERROR_WARNING, BM_STATUS_PASSIVE, CTRL_BUS_PASSIVE},
    };
    net_->state = 1;  // the request gate stays as it is
    for (const Case &k : cases) {
        SCOPED_TRACE(k.status);
        const ULONG flags = process(status_msg(k.id, k.status));
        EXPECT_EQ(flags, k.id == BM_MSG_ID_STATISTIC ? 0u : CTRL_MSG_STATE_EVENT);
        EXPECT_EQ(net_->state, k.state | 1);
    }
    // Bus-off restarts a core that has a bit rate at once; one without stays in reset mode.
    for (const ULONG code : {0x80001C03u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(code);
        {
            OsifMutexGuard lock(&net_->mutex);
            ASSERT_EQ(qelacc_set_baud(net_, code), STATUS_SUCCESS);
        }
        // Puts the core into reset mode by hand, so the check below can tell whether the bus-off
        // message took it out again.
        rig_->set_core(1, QELACC_CAN_MODE, rig_->core(1, QELACC_CAN_MODE) | QELACC_CAN_MODE_RESET);
        process(status_msg(BM_MSG_ID_ERROR_PASSIVE, BM_STATUS_BUS_OFF | BM_STATUS_WARNING));
        EXPECT_EQ(net_->state, CTRL_BUS_OFF | 1);
        EXPECT_EQ(rig_->core(1, QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET,
                  code == 0x7FFFFFFFu ? QELACC_CAN_MODE_RESET : 0u);
    }
    // The nonzero status words so far came with other ids; only a statistic message stores its
    // word here.
    EXPECT_EQ(ctrl_->stat_status, 0u);
    process(status_msg(BM_MSG_ID_STATISTIC, 0x1234));
    EXPECT_EQ(ctrl_->stat_status, 0x1234u);
}

TEST_F(DecodeTest, BusErrorBecomesAnErrorCaptureEvent) {
    const ULONG status = 0x2A000000 | BM_STATUS_WARNING | 0x0561;  // TEC 5, REC 0x61
    BM_MSG m = status_msg(BM_MSG_ID_BUS_ERROR, status, 333, 0xD9);
    EXPECT_EQ(process(m), CTRL_MSG_POSTED);
    auto done = take_done(net_);
    ASSERT_EQ(done.size(), 1u);
    const NUC_MSG &e = done[0].msg;
    EXPECT_EQ(e.id, CAN_EVENT_ERROR_CAPTURE);
    EXPECT_EQ(e.len, 5);
    EXPECT_EQ(e.timestamp, 333u);
    // Byte 1 is the capture code from the message. The last three are taken from the status word:
    // receive count 0x61 from its low byte, transmit count 0x05 from the next, and 0x2A from the
    // top byte.
    const UCHAR want[5] = {0x02, 0xD9, 0x61, 0x05, 0x2A};
    EXPECT_EQ(std::memcmp(e.data, want, 5), 0);
    EXPECT_EQ(counters().bus_errors, 1u);
    EXPECT_EQ(counters().bit_count, 14u);
    EXPECT_EQ(net_->state & CTRL_BUS_STATE_MASK, CTRL_BUS_WARNING);
    // The bus error above moved the state to warning without asking for a state event; it takes
    // the flagged bit to add that request.
    m.status.flags = BM_FLAG_FLAGGED;
    EXPECT_EQ(process(m), CTRL_MSG_POSTED | CTRL_MSG_STATE_EVENT);
}

TEST_F(DecodeTest, RepeatedIdenticalBusErrorsSwitchTheReportOff) {
    ASSERT_EQ(qelacc_set_baud(net_, 0x80001C03), STATUS_SUCCESS);
    const auto bus_errors_on = [&] { return (rig_->core(1, QELACC_CAN_MODE) & QELACC_CAN_MODE_BUS_ERRORS) != 0; };
    ASSERT_TRUE(bus_errors_on());
    const BM_MSG a = status_msg(BM_MSG_ID_BUS_ERROR, 0x10, 0, 0xD9);
    const BM_MSG b = status_msg(BM_MSG_ID_BUS_ERROR, 0x10, 0, 0x0A);
    // Two alternating captures are both in the history: each is a repeat of a known one.
    for (int i = 0; i < 11; ++i) process(i % 2 ? b : a);
    // Of the 11 errors, the first a and the first b are new, which leaves 9 repeats, below the 11
    // that switch the report off.
    EXPECT_EQ(ctrl_->buserr_repeats, 9u);
    EXPECT_TRUE(bus_errors_on());
    // A received frame in between starts the count again.
    process(rx_msg(0x7FF, 0));
    EXPECT_EQ(ctrl_->buserr_repeats, 0u);
    for (int i = 0; i < 11; ++i) process(a);
    EXPECT_EQ(ctrl_->buserr_repeats, 11u) << "the first one is known from before";
    EXPECT_FALSE(bus_errors_on());
    take_done(net_);

    // From a fresh history: the twelfth identical error (the eleventh repeat) switches it off.
    qelacc_modify(net_->core_regs, QELACC_CAN_MODE, 0, QELACC_CAN_MODE_BUS_ERRORS);
    std::memset(ctrl_->buserr_history, 0, sizeof ctrl_->buserr_history);
    ctrl_->buserr_repeats = 0;
    for (int i = 1; i <= 12; ++i) {
        process(status_msg(BM_MSG_ID_BUS_ERROR, 0x20, 0, 0x7B));
        EXPECT_EQ(bus_errors_on(), i < 12) << i;
    }
    take_done(net_);
}

TEST_F(DecodeTest, TimesliceTickIsAnEvent) {
    // The timestamp needs 33 bits, so cutting it to 32 anywhere on the way would fail the check
    // below.
    EXPECT_EQ(process(status_msg(BM_MSG_ID_TIMESLICE, 0, 0x123456789)), CTRL_MSG_POSTED);
    auto done = take_done(net_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].msg.id, CAN_EVENT_TIMESLICE);
    EXPECT_EQ(done[0].msg.len, 0);
    EXPECT_EQ(done[0].msg.timestamp, 0x123456789u);
}

TEST_F(DecodeTest, OtherIdsDoNothing) {
    for (UCHAR id : {UCHAR{0}, BM_MSG_ID_HW_TIMER, BM_MSG_ID_HOTPLUG, BM_MSG_ID_LIN_DONE, UCHAR{13}, UCHAR{200}}) {
        SCOPED_TRACE(static_cast<int>(id));
        // Bus-off and the flagged bit are both set, so an id handled by mistake would show in the
        // state word or in flagged_total.
        BM_MSG m = status_msg(id, BM_STATUS_BUS_OFF, 1);
        m.status.flags = BM_FLAG_FLAGGED;
        EXPECT_EQ(process(m), 0u);
    }
    EXPECT_TRUE(take_done(net_).empty());
    EXPECT_EQ(net_->state, 0u);
    EXPECT_EQ(ctrl_->flagged_total, 0);
}

TEST_F(DecodeTest, StatisticMessagesCountTheBusBits) {
    ASSERT_EQ(qelacc_set_baud(net_, 0x80001C03), STATUS_SUCCESS);
    const ULONG bit_time = ctrl_->bit_time;
    ASSERT_NE(bit_time, 0u);
    const ULONG64 interval = 5'000'000;  // a sixteenth of a second at 80 MHz
    // The first message only sets the reference time: an interval needs two timestamps, so no bits
    // are counted yet.
    process(status_msg(BM_MSG_ID_STATISTIC, 0, 1'000'000, 0, 0));
    EXPECT_EQ(ctrl_->last_stat_time, 1'000'000u);
    EXPECT_EQ(ctrl_->bus_bits, 0u);
    process(status_msg(BM_MSG_ID_STATISTIC, 0, 1'000'000 + interval, 0, 100));
    // bit_time is in core clocks, so an interval holds interval / bit_time bits; with a bit_time
    // of 160, say, 5,000,000 / 160 = 31,250. The last argument of the message is the number of
    // idle bits, and the rest counts as bus traffic: all but 100 here.
    const ULONG64 bits = interval / bit_time;
    EXPECT_EQ(ctrl_->bits_per_interval, bits);
    EXPECT_EQ(ctrl_->bus_bits, bits - 100);
    EXPECT_EQ(counters().bit_count, bits - 100);
    // A bus idle the whole interval adds nothing.
    process(status_msg(BM_MSG_ID_STATISTIC, 0, 1'000'000 + 2 * interval, 0, static_cast<ULONG>(bits)));
    EXPECT_EQ(ctrl_->bus_bits, bits - 100);

    // The timestamp counter runs at another frequency than the core clock: the interval is
    // converted to core clocks first.
    net_->ctrl_clock = 40'000'000;
    // Cleared so that the next check cannot pass on the old value. At 40 MHz the 5,000,000 ticks
    // are 2,500,000 core clocks, half as many bits as before.
    ctrl_->bits_per_interval = 0;
    process(status_msg(BM_MSG_ID_STATISTIC, 0, 1'000'000 + 3 * interval, 0, 0));
    EXPECT_EQ(ctrl_->bits_per_interval, interval / 2 / bit_time);
}

// Each interval counts by its own length: a silent bus adds nothing after a first interval that
// was twice as long (a message the core skipped), nor after a counter that went back.
TEST_F(DecodeTest, EveryStatisticIntervalIsMeasuredByItsOwnTimestamps) {
    ASSERT_EQ(qelacc_set_baud(net_, 0x80001C03), STATUS_SUCCESS);
    const ULONG64 interval = 5'000'000;
    const ULONG bits = static_cast<ULONG>(interval / ctrl_->bit_time);
    process(status_msg(BM_MSG_ID_STATISTIC, 0, 1'000'000, 0, 0));
    // Twice the interval with twice the idle bits is still a silent bus. Judged by the length of a
    // single interval, the numbers would not match.
    process(status_msg(BM_MSG_ID_STATISTIC, 0, 1'000'000 + 2 * interval, 0,
                       static_cast<ULONG>(2 * interval / ctrl_->bit_time)));
    process(status_msg(BM_MSG_ID_STATISTIC, 0, 1'000'000 + 3 * interval, 0, bits));
    EXPECT_EQ(ctrl_->bits_per_interval, bits);
    EXPECT_EQ(ctrl_->bus_bits, 0u);
    process(status_msg(BM_MSG_ID_STATISTIC, 0, 1'000'000 + 4 * interval, 0, bits - 7));
    EXPECT_EQ(ctrl_->bus_bits, 7u);
    // The time went back, so no length can be formed and nothing is added, even with 0 idle bits
    // reported. The timestamp 500 still becomes the new reference, as the next message is measured
    // as exactly one interval from it.
    process(status_msg(BM_MSG_ID_STATISTIC, 0, 500, 0, 0));
    EXPECT_EQ(ctrl_->bus_bits, 7u) << "the counter went back";
    process(status_msg(BM_MSG_ID_STATISTIC, 0, 500 + interval, 0, bits));
    EXPECT_EQ(ctrl_->bus_bits, 7u);
}

TEST_F(DecodeTest, WithoutReceiveBuffersFramesAndEventsAreLostAndReported) {
    NUC_LIST taken;
    nuc_list_init(&taken);
    {
        OsifMutexGuard lock(&net_->mutex);
        while (PNUC_ELEM e = nuc_list_pop(&net_->nucleus->rx_free)) nuc_list_append(&taken, e);
        // The current buffer is posted; no fresh one is free.
        nuc_rx_buf_swap(net_, &ctrl_->rx_buf);
    }
    take_done(net_);  // returns the posted one to the free list: take it away again
    {
        OsifMutexGuard lock(&net_->mutex);
        while (PNUC_ELEM e = nuc_list_pop(&net_->nucleus->rx_free)) nuc_list_append(&taken, e);
    }
    ASSERT_EQ(ctrl_->rx_buf, nullptr);
    fill(ctrl_->fifo, 0);
    ctrl_->prefilter[0x123] = 1;
    sim::kernel::DebugCapture out;
    // The frame the completion carries is lost; the completion itself is not.
    EXPECT_EQ(process(tx_done_msg(0, 0x45, 1)), CTRL_MSG_COMPLETED);
    EXPECT_TRUE(out.contains("ctrl_process_message: BM_MSG_ID_RXTX_DONE OOOOPS, no cm\n"));
    EXPECT_TRUE(out.contains("ctrl_process_message: BM_MSG_ID_RXTX_DONE ...still no cm!!!\n"));
    EXPECT_EQ(ctrl_->fifo.entries[0], nullptr);
    EXPECT_EQ(ctrl_->fifo.status[0], static_cast<ULONG>(STATUS_SUCCESS));
    const auto done = take_done(net_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].entry, &entries_[0]);
    EXPECT_EQ(done[0].status, static_cast<ULONG>(STATUS_SUCCESS));
    EXPECT_EQ(process(status_msg(BM_MSG_ID_TIMESLICE, 0, 1)), 0u);
    EXPECT_TRUE(out.contains("ctrl_process_message: BM_MSG_ID_TIMESLICE OOOOPS, no cm\n"));
    EXPECT_EQ(process(status_msg(BM_MSG_ID_BUS_ERROR, 0, 1)), 0u);  // no event, still counted
    EXPECT_EQ(counters().bus_errors, 1u);
    {
        OsifMutexGuard lock(&net_->mutex);
        // Must run while the buffers are still held back. The loop after it returns them to the
        // free list, from which the decoder gets a buffer for the last frame although rx_buf was
        // null.
        EXPECT_FALSE(ctrl_create_can_event(net_, ctrl_, 1));
        while (PNUC_ELEM e = nuc_list_pop(&taken)) nuc_list_append(&net_->nucleus->rx_free, e);
    }
    EXPECT_TRUE(out.contains("ctrl_create_can_event: flagStatusEvent ...still no cm!!!\n"));
    // Buffers are back: the next frame arrives again.
    EXPECT_EQ(process(rx_msg(0x123, 1)), CTRL_MSG_POSTED);
}

TEST_F(DecodeTest, DetachedControllerNodeIsLeftAlone) {
    PCTRL_NODE other = ctrl_;
    // The node is still passed to the decoder, but the net no longer points to it; the message is
    // then accepted with success and has no effect. The pointer is put back so the fixture ends
    // with the net as SetUp left it.
    net_->ctrl = nullptr;
    EXPECT_EQ(process(rx_msg(0x123, 1)), 0u);
    net_->ctrl = other;
}

}  // namespace
}  // namespace qelacc_test
