// Bus statistics (what each message adds, the stuff-bit estimate, read and reset) and the
// periodic bus-load event.
#include <cstring>

#include "nucleus_fixture.h"

namespace nuctest {
namespace {

class Stats : public NucleusTest {
protected:
    // The record may be null for kinds that have no frame, such as overruns and error frames.
    void count(const NUC_MSG *msg, ULONG kind) {
        OsifMutexGuard lock(&node_->mutex);
        nuc_stat_count(node_.get(), msg, kind);
    }
    void count(ULONG id, UCHAR len, ULONG kind) {
        const NUC_MSG m = frame(id, len);
        count(&m, kind);
    }
    // A reference to the live counters, not a snapshot: each call sees what was counted since.
    const CanBusCounters &c() { return node_->stats.counters; }
    NTSTATUS command(TestHandle *t, ULONG cmd, PVOID out = nullptr, ULONG out_len = 0) {
        OsifMutexGuard lock(&node_->mutex);
        return nuc_ioctl(&t->h, nullptr, cmd, nullptr, 0, out, &out_len);
    }
};

TEST_F(Stats, EachFrameCountsItsKindBytesAndBits) {
    struct Case {
        const char *name;
        ULONG id;
        UCHAR len;
        ULONG kind;
        // What changes: the counter (by offset in CanBusCounters) that becomes 1, bytes, bits.
        size_t frame_counter;
        size_t fd_counter;  // 0: none
        ULONG bytes;
        ULONG64 bits;
    };
    // The frame counters are 32 bits wide, so a kind's counter lies 4 bytes times its index after
    // the start of its array.
    constexpr size_t rx = offsetof(CanBusCounters, rx_frames), tx = offsetof(CanBusCounters, tx_frames);
    // The bits are the frame's fixed part, its data and the stuff estimate. Classic 11-bit with 8
    // bytes is 47 + 64 = 111, plus 3 stuff bits. A 29-bit identifier adds 20 to the fixed part,
    // and CAN FD starts from 52 instead of 47: 72 + 512 + 4 CRC bits = 588 for 64 bytes, plus 12.
    const Case cases[] = {
        {"received classic 11-bit data, DLC 8", 0x123, 8, NUC_STAT_RX, rx + 4 * CAN_BUSCNT_STD_DATA, 0, 8, 111 + 3},
        {"received classic 11-bit remote, DLC 4", 0x123, CAN_LEN_RTR | 4, NUC_STAT_RX, rx + 4 * CAN_BUSCNT_STD_RTR, 0, 0,
         79 + 2},
        {"sent CAN FD 29-bit, DLC 15", 0x20000123, CAN_LEN_FD | 15, NUC_STAT_TX, tx + 4 * CAN_BUSCNT_EXT_DATA,
         offsetof(CanBusCounters, tx_fd_frames), 64, 588 + 12},
        {"CAN FD without rate switch is data", 0x7FF, CAN_LEN_FD | CAN_LEN_RTR | 9, NUC_STAT_RX,
         rx + 4 * CAN_BUSCNT_STD_DATA, offsetof(CanBusCounters, rx_fd_frames), 12, 52 + 96 + 3},
        {"sent classic 29-bit remote, DLC 15", 0x3FFFFFFF, CAN_LEN_RTR | 15, NUC_STAT_TX, tx + 4 * CAN_BUSCNT_EXT_RTR, 0,
         0, 67 + 64 + 3},
        {"classic DLC 12 carries 8 bytes", 0x1, 12, NUC_STAT_TX, tx + 4 * CAN_BUSCNT_STD_DATA, 0, 8, 111 + 3},
        {"CAN FD DLC 10 (16 bytes) adds no CRC bits", 0x1, CAN_LEN_FD | 10, NUC_STAT_TX, tx + 4 * CAN_BUSCNT_STD_DATA,
         offsetof(CanBusCounters, tx_fd_frames), 16, 52 + 128 + 4},
        {"CAN FD DLC 11 (20 bytes) adds 4 CRC bits", 0x1, CAN_LEN_FD | 11, NUC_STAT_TX, tx + 4 * CAN_BUSCNT_STD_DATA,
         offsetof(CanBusCounters, tx_fd_frames), 20, 52 + 160 + 4 + 5},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Clearing everything also puts the stuff estimate back to its first column, on which the
        // bits of each case rely.
        std::memset(&node_->stats, 0, sizeof node_->stats);
        count(k.id, k.len, k.kind);
        CanBusCounters expect{};
        auto *bytes = reinterpret_cast<UCHAR *>(&expect);
        *reinterpret_cast<uint32_t *>(bytes + k.frame_counter) = 1;
        if (k.fd_counter) *reinterpret_cast<uint32_t *>(bytes + k.fd_counter) = 1;
        (k.kind == NUC_STAT_RX ? expect.rx_bytes : expect.tx_bytes) = k.bytes;
        expect.bit_count = k.bits;
        // The whole structure is compared, so a count that lands in a wrong counter fails as well
        // as a missing one.
        EXPECT_EQ(std::memcmp(&c(), &expect, sizeof expect), 0) << "bits " << c().bit_count;
        const bool ext = (k.id & CAN_ID_EXT_FLAG) != 0;
        // The length table goes by the DLC as given, not by the bytes carried: a classic frame
        // with DLC 12 counts under 12 although it adds 8 bytes.
        EXPECT_EQ((ext ? node_->stats.dlc_ext : node_->stats.dlc_std)[k.len & 0xF], 1u);
    }
}

TEST_F(Stats, OtherKindsCountTheirOwnCounterAndEventsCountNothing) {
    count(nullptr, NUC_STAT_ERROR_FRAME);
    EXPECT_EQ(c().bus_errors, 1u);
    // An error frame has no record to measure and adds a flat 14 bits.
    EXPECT_EQ(c().bit_count, 14u);
    count(nullptr, NUC_STAT_OVERRUN);
    count(nullptr, NUC_STAT_UNUSED);
    count(nullptr, NUC_STAT_TX_ABORTED);
    // An unlisted kind must leave the three counters checked below alone.
    count(nullptr, 6);
    count(nullptr, NUC_STAT_RX);  // a frame kind without a record
    EXPECT_EQ(c().rx_overruns, 1u);
    EXPECT_EQ(c().reserved, 1u);
    EXPECT_EQ(c().tx_aborted, 1u);

    // A copy of the complete statistics, so that an event or status record that added anything at
    // all, bits and length tables included, shows in the comparison.
    const NUC_BUS_STATS before = node_->stats;
    count(CAN_EVENT_BAUD_CHANGE, 8, NUC_STAT_RX);
    NUC_MSG status = frame(0xE0000004, NUC_LEN_STATUS_RECORD);
    count(&status, NUC_STAT_RX);
    EXPECT_EQ(std::memcmp(&node_->stats, &before, sizeof before), 0);
}

TEST_F(Stats, TheStuffEstimateWalksItsRowPerFormatAndLength) {
    // Classic DLC 0: 2 stuff bits in every column but 16, which has 1.
    for (int i = 0; i < 16; ++i) count(0x10, 0, NUC_STAT_RX);
    // 47 bits for an empty classic 11-bit frame plus 2 stuff bits give 49 in each of the columns 0
    // to 15.
    EXPECT_EQ(c().bit_count, 16u * 49);
    count(0x20000010, 0, NUC_STAT_RX);  // a 29-bit frame has its own column
    // 67 bits plus 2. Had the 29-bit frame moved the 11-bit column on, the next check would miss
    // column 16 and its single stuff bit.
    EXPECT_EQ(c().bit_count, 16u * 49 + 69);
    count(0x10, 0, NUC_STAT_RX);
    EXPECT_EQ(c().bit_count, 16u * 49 + 69 + 48);
    // Frames 18 to 32 use up the rest of the row, so the frame after them begins it again.
    for (int i = 17; i < 32; ++i) count(0x10, 0, NUC_STAT_RX);
    const ULONG64 round = c().bit_count;
    count(0x10, 0, NUC_STAT_TX);  // received and sent share the column; the 33rd starts over
    EXPECT_EQ(c().bit_count, round + 49);
    // 16 + 1 + 15 received and 1 sent; the 29-bit frame is kept in its own table.
    EXPECT_EQ(node_->stats.dlc_std[0], 33u);
}

TEST_F(Stats, AReadStampsTheSnapshotAndAResetClearsEverything) {
    TestHandle *t = open();
    count(0x10, 0, NUC_STAT_RX);
    count(0x10, 0, NUC_STAT_RX);
    ctrl().now = 500;
    CanBusCounters first{}, second{};
    ASSERT_EQ(command(t, NUC_CMD_GET_BUS_STATS, &first, sizeof first), STATUS_SUCCESS);
    ctrl().now = 900;
    ASSERT_EQ(command(t, NUC_CMD_GET_BUS_STATS, &second, sizeof second), STATUS_SUCCESS);
    EXPECT_EQ(first.timestamp, 500u);
    EXPECT_EQ(second.timestamp, 900u);
    // The comparison begins behind the timestamp, the one field that differs: reading the
    // statistics must not change them.
    EXPECT_EQ(std::memcmp(&first.rx_frames, &second.rx_frames, sizeof first - offsetof(CanBusCounters, rx_frames)), 0);
    EXPECT_EQ(second.rx_frames[CAN_BUSCNT_STD_DATA], 2u);

    ASSERT_EQ(command(t, NUC_CMD_RESET_BUS_STATS), STATUS_SUCCESS);
    const NUC_BUS_STATS zero{};
    // The node's whole statistics go to zero, with the length tables and the stuff columns, not
    // just the counters an application can read.
    EXPECT_EQ(std::memcmp(&node_->stats, &zero, sizeof zero), 0);
    count(0x10, 0, NUC_STAT_RX);
    EXPECT_EQ(c().bit_count, 49u);  // column 0 again
}

TEST_F(Stats, TheControllerCountsWhatItReportsThroughTheDouble) {
    set_baud();
    TestHandle *t = open();
    ASSERT_EQ(write(t, {frame(0x100, 8), frame(0x101, 2)}).count, 2u);
    ctrl_double::complete_next(node_.get());
    // The second frame ends with an error: it adds to the aborted count but neither to the sent
    // frames nor to the bytes and bits.
    ctrl_double::complete_next(node_.get(), TELVO_TX_ERROR);
    post(frame(0x200, CAN_LEN_RTR | 1));
    ctrl_double::post_overrun(node_.get());
    EXPECT_EQ(ctrl_double::post_error_capture(node_.get(), 0, 0, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(c().tx_frames[CAN_BUSCNT_STD_DATA], 1u);
    EXPECT_EQ(c().tx_bytes, 8u);
    EXPECT_EQ(c().tx_aborted, 1u);
    EXPECT_EQ(c().rx_frames[CAN_BUSCNT_STD_RTR], 1u);
    EXPECT_EQ(c().rx_overruns, 1u);
    EXPECT_EQ(c().bus_errors, 1u);
    // The sent frame gives 111 + 3, the remote frame 55 + 2 and the error 14, 185 in all.
    EXPECT_EQ(c().bit_count, 111u + 3 + 55 + 2 + 14);
}

class Busload : public Stats {
protected:
    void SetUp() override {
        Stats::SetUp();
        ctrl().now = 7000;
        t_ = open(0, 16, 64);
    }
    POSIF_TIMER timer() { return &nuc()->busload_timer; }
    std::vector<ULONG64> bit_counts() {
        std::vector<ULONG64> out;
        // Each record in the FIFO has to be a bus-load event without losses, so a test that uses
        // this must not let other events in.
        for (const NUC_MSG &m : fifo_of(t_)) {
            EXPECT_EQ(m.id, CAN_EVENT_BUSLOAD);
            EXPECT_EQ(m.len, CAN_EVENT_BUSLOAD_LEN);
            EXPECT_EQ(m.lost, 0);
            CanEvBusload payload;
            std::memcpy(&payload, m.data, sizeof payload);
            out.push_back(payload.bits);
        }
        return out;
    }
    TestHandle *t_ = nullptr;
};

TEST_F(Busload, EventsComeEveryPeriodWhileTheIdentifierIsEnabled) {
    EXPECT_EQ(timers_.armed(timer()), 0u);
    enable(t_, CAN_EVENT_BUSLOAD, 1);
    EXPECT_EQ(nuc()->busload_enabled, 1u);
    EXPECT_EQ(timers_.armed(timer()), NUC_BUSLOAD_PERIOD_DEFAULT);

    // Eight different bytes, so that a truncated or reordered payload would be noticed.
    node_->stats.counters.bit_count = 0x0102030405060708ull;
    ASSERT_TRUE(timers_.fire(timer()));
    EXPECT_EQ(timers_.armed(timer()), NUC_BUSLOAD_PERIOD_DEFAULT);
    count(0x10, 0, NUC_STAT_RX);
    ctrl().now = 8000;
    ASSERT_TRUE(timers_.fire(timer()));
    // The event carries the running total and not the bits of the last period: the single empty
    // frame counted in between raises it by 49.
    EXPECT_EQ(bit_counts(), (std::vector<ULONG64>{0x0102030405060708ull, 0x0102030405060708ull + 49}));
    EXPECT_EQ(fifo_of(t_).back().timestamp, 8000u);

    // A new period applies at once.
    ULONG period = 250;
    {
        OsifMutexGuard lock(&node_->mutex);
        ASSERT_EQ(nuc_ioctl(&t_->h, nullptr, NUC_CMD_SET_BUSLOAD_PERIOD, &period, sizeof period, nullptr, nullptr),
                  STATUS_SUCCESS);
    }
    // The timer is armed anew with the changed period and does not wait for the old one to run
    // out.
    EXPECT_EQ(timers_.armed(timer()), 250u);

    ULONG one = 1;
    ASSERT_EQ(id_range(t_, NUC_ID_DELETE | NUC_MARK_DATA, CAN_EVENT_BUSLOAD, one), STATUS_SUCCESS);
    // The last handle gave the identifier up, so the count reaches 0 and the timer goes off with
    // it.
    EXPECT_EQ(nuc()->busload_enabled, 0u);
    EXPECT_EQ(timers_.armed(timer()), 0u);
}

TEST_F(Busload, TheEventRunsWhileAnyHandleWantsItAndAPeriodOfZeroStopsIt) {
    TestHandle *u = open();
    enable(t_, CAN_EVENT_ID_FIRST, 0x100);  // every event, the bus load among them
    enable(u, CAN_EVENT_BUSLOAD, 1);
    ULONG one = 1;
    ASSERT_EQ(id_range(t_, NUC_ID_DELETE | NUC_MARK_DATA, CAN_EVENT_BUSLOAD, one), STATUS_SUCCESS);
    // The count is one per interested handle: both had the event enabled, and one is left after
    // the first gave it up.
    EXPECT_EQ(nuc()->busload_enabled, 1u);
    ASSERT_TRUE(timers_.fire(timer()));
    EXPECT_EQ(fifo_of(u).size(), 1u);
    EXPECT_TRUE(fifo_of(t_).empty());

    ULONG zero = 0;
    {
        OsifMutexGuard lock(&node_->mutex);
        ASSERT_EQ(nuc_ioctl(&u->h, nullptr, NUC_CMD_SET_BUSLOAD_PERIOD, &zero, sizeof zero, nullptr, nullptr),
                  STATUS_SUCCESS);
    }
    // The other handle still has the event enabled, but a period of 0 turns the timer off
    // regardless.
    EXPECT_EQ(timers_.armed(timer()), 0u);
    EXPECT_EQ(close(u), STATUS_SUCCESS);
    EXPECT_EQ(nuc()->busload_enabled, 0u);
}

// The provider took the expiry before the switch-off and runs the routine after it.
TEST_F(Busload, AnExpiryLateForAPeriodOfZeroPostsNothing) {
    enable(t_, CAN_EVENT_BUSLOAD, 1);
    ULONG zero = 0;
    {
        OsifMutexGuard lock(&node_->mutex);
        ASSERT_EQ(nuc_ioctl(&t_->h, nullptr, NUC_CMD_SET_BUSLOAD_PERIOD, &zero, sizeof zero, nullptr, nullptr),
                  STATUS_SUCCESS);
    }
    // Called directly, since the timer is no longer armed. The routine has to look at the period
    // itself and must neither post an event nor arm the timer again.
    nuc_busload_timer_cb(node_.get());
    EXPECT_TRUE(fifo_of(t_).empty()) << "a period of 0 switched the event off";
    EXPECT_EQ(timers_.armed(timer()), 0u);
}

TEST_F(Busload, WithoutAFreeReceiveBufferAPeriodHasNoEvent) {
    enable(t_, CAN_EVENT_BUSLOAD, 1);
    std::vector<PNUC_ELEM> taken;
    {
        // Emptying the free list leaves the event without a buffer; the elements are kept so that
        // they can go back afterwards.
        OsifMutexGuard lock(&node_->mutex);
        while (PNUC_ELEM e = nuc_list_pop(&nuc()->rx_free)) taken.push_back(e);
    }
    ASSERT_TRUE(timers_.fire(timer()));
    EXPECT_TRUE(fifo_of(t_).empty());
    // The timer has to be armed again even though no event was made, or one shortage would end the
    // events for good.
    EXPECT_EQ(timers_.armed(timer()), NUC_BUSLOAD_PERIOD_DEFAULT);
    {
        OsifMutexGuard lock(&node_->mutex);
        for (PNUC_ELEM e : taken) nuc_list_append(&nuc()->rx_free, e);
    }
    ASSERT_TRUE(timers_.fire(timer()));
    // One event and not two: the period that found no buffer is lost and is not made up later.
    EXPECT_EQ(fifo_of(t_).size(), 1u);
}

}  // namespace
}  // namespace nuctest
