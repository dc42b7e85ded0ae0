// The nucleus command switch and the per-handle commands around it: which commands the nucleus
// serves, which it leaves to the controller, the acceptance pairs, restoring the hardware filter
// and the transmit abort over every place a frame can be.
#include <cstdio>
#include <cstring>
#include <optional>

#include "nucleus_fixture.h"

namespace nuctest {
namespace {

// Opens one handle on a prepared net, sends commands to it and compares three things: the returned
// status and output, the calls recorded by the controller double, and the nucleus state behind the
// handle. Every command passes through the ioctl helper, which takes the node mutex, so a test
// calls it without holding that lock. Tests that call nucleus functions directly take the mutex
// themselves. The double's answers, kept commands and abort mode are set per test, and a test that
// installs an answer function takes it out again.
class Commands : public NucleusTest {
protected:
    void SetUp() override {
        NucleusTest::SetUp();
        t_ = open();
    }

    // `kept`: the caller's completion record, which must outlive a command the controller keeps.
    NTSTATUS ioctl(TestHandle *t, ULONG command, const void *in, ULONG in_len, void *out = nullptr,
                   ULONG *out_len = nullptr, PNUC_COMPLETION kept = nullptr) {
        OsifMutexGuard lock(&node_->mutex);
        NUC_COMPLETION completion{};
        return nuc_ioctl(&t->h, kept ? kept : &completion, command, const_cast<void *>(in), in_len, out, out_len);
    }
    NTSTATUS ioctl(ULONG command, const void *in, ULONG in_len, void *out = nullptr, ULONG *out_len = nullptr) {
        return ioctl(t_, command, in, in_len, out, out_len);
    }
    // The length goes in as the size of T and comes back as what the command wrote, so a caller
    // that passes len_out can check both the value and its reported size.
    template <class T>
    NTSTATUS get(ULONG command, T &value, ULONG *len_out = nullptr) {
        ULONG len = sizeof value;
        const NTSTATUS status = ioctl(command, nullptr, 0, &value, &len);
        if (len_out) *len_out = len;
        return status;
    }
    // Each comparison adds 0 or 1, so the result is the number of recorded controller ioctls with
    // this code since the call log was last cleared.
    size_t controller_calls(ULONG command) {
        size_t n = 0;
        for (const auto &c : ctrl().calls) n += c.name == "ioctl" && c.value == command;
        return n;
    }

    TestHandle *t_ = nullptr;
};

// Each row fixes what the controller would answer and then checks who produced the result. The
// rows for one command differ in that answer: GET_BAUD falls back to the nucleus on "not
// implemented" but passes "not supported" through, while GET_BITRATE_INFO does the reverse.
TEST_F(Commands, EachCommandGoesWhereItIsServed) {
    set_baud(2);
    struct Case {
        ULONG command;
        NTSTATUS controller;           // what the controller answers (writing 0xA5 bytes)
        bool reaches_controller;
        NTSTATUS status;
        // Left empty in the rows that end in an error, where the output is not compared.
        std::optional<ULONG> out;      // the first output word
    };
    const NTSTATUS kOk = STATUS_SUCCESS, kNi = STATUS_NOT_IMPLEMENTED, kNs = STATUS_NOT_SUPPORTED;
    const Case cases[] = {
        // The nucleus alone.
        {NUC_CMD_GET_TIME_OFFSET, kOk, false, kOk, CAN_NODE_TIME_OFFSET_DEFAULT},
        {NUC_CMD_GET_TX_FREE, kOk, false, kOk, 0u},
        // The nucleus when the controller does not implement it.
        {NUC_CMD_GET_BAUD, kNi, true, kOk, 2u},
        {NUC_CMD_GET_BAUD, kOk, true, kOk, 0xA5A5A5A5u},
        {NUC_CMD_GET_BAUD, kNs, true, kNs, std::nullopt},
        // The nucleus when the controller does not support it.
        {NUC_CMD_GET_BITRATE_INFO, kNs, true, kOk, 2u},
        {NUC_CMD_GET_BITRATE_INFO, kNi, true, kNi, std::nullopt},
        {NUC_CMD_GET_BUSLOAD_PERIOD, kNs, true, kOk, NUC_BUSLOAD_PERIOD_DEFAULT},
        {NUC_CMD_GET_BUSLOAD_PERIOD, kOk, true, kOk, 0xA5A5A5A5u},
        // The controller alone, whatever it answers.
        {NUC_CMD_GET_CTRL_STATE, kOk, true, kOk, 0xA5A5A5A5u},
        {NUC_CMD_GET_CTRL_STATE, kNs, true, kNs, std::nullopt},
        {15, kNi, true, kNi, std::nullopt},
        {NUC_CMD_GET_TIMESTAMP, kNi, true, kNi, std::nullopt},
        {99, kNi, true, kNi, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.command << " controller " << std::hex << c.controller);
        // Several rows repeat a command, so the log must start empty for the count of 0 or 1 to
        // belong to this row.
        ctrl().calls.clear();
        // The lambda refers to a row of the local table. It must not stay installed after the test
        // function ends, which is why it is taken out after the loop.
        ctrl().ioctl = [&c](ULONG, PVOID, ULONG, PVOID out, PULONG out_len) -> NTSTATUS {
            // On success the whole buffer is filled, so the first word reads 0xA5A5A5A5. That
            // cannot be confused with a nucleus answer such as the baud code 2 set at the start of
            // the test.
            if (c.controller == STATUS_SUCCESS && out && out_len && *out_len) std::memset(out, 0xA5, *out_len);
            else if (out_len) *out_len = 0;
            return c.controller;
        };
        UCHAR out[40] = {};
        ULONG len = sizeof out;
        EXPECT_EQ(ioctl(c.command, nullptr, 0, out, &len), c.status);
        EXPECT_EQ(controller_calls(c.command), c.reaches_controller ? 1u : 0u);
        if (c.out) {
            ULONG first;
            // A byte array need not be aligned for a ULONG, so the word is copied out and not read
            // through a cast pointer.
            std::memcpy(&first, out, sizeof first);
            EXPECT_EQ(first, *c.out);
        }
    }
    ctrl().ioctl = nullptr;
}

// Follows sync_outstanding and the completion record through three situations: a handle already
// closing, a controller that answers busy without keeping the command, and one that really keeps
// it. The last two return the same status, so only the pending flag and the counter tell them
// apart.
TEST_F(Commands, ClosingHandlesAreRefusedAndLateCommandsAreCounted) {
    set_baud(2);
    ASSERT_EQ(write(t_, {frame(1)}).status, STATUS_SUCCESS);
    ASSERT_EQ(close(t_), STATUS_DEVICE_BUSY);  // waits for the frame in flight
    ULONG code = 0, len = sizeof code;
    // The close is still waiting here, so the command ends as cancelled before the controller
    // hears of it. The zero call count below proves the second half.
    EXPECT_EQ(ioctl(NUC_CMD_GET_BAUD, nullptr, 0, &code, &len), STATUS_CANCELLED);
    EXPECT_EQ(controller_calls(NUC_CMD_GET_BAUD), 0u);
    // Delivering the abort completes the one frame in flight, and with it the waiting close.
    ctrl_double::deliver_aborts(node_.get());
    EXPECT_EQ(t_->closed, 1);

    // A controller that answers busy without keeping the command refused it: nothing is pending.
    TestHandle *u = open();
    ctrl().ioctl = [](ULONG, PVOID, ULONG, PVOID, PULONG out_len) -> NTSTATUS {
        if (out_len) *out_len = 0;
        return STATUS_DEVICE_BUSY;
    };
    NUC_COMPLETION completion{};
    // A notification event stays signalled once set, so its state can be read after the command
    // has finished. It starts unsignalled.
    KeInitializeEvent(&completion.event, NotificationEvent, FALSE);
    EXPECT_EQ(ioctl(u, 17, nullptr, 0, nullptr, nullptr, &completion), STATUS_DEVICE_BUSY);
    EXPECT_FALSE(completion.pending);
    EXPECT_EQ(u->o()->sync_outstanding, 0);
    ctrl().ioctl = nullptr;

    // A command the controller keeps finishes later and keeps the handle's close waiting for it.
    ctrl().keep = {17};
    // The record is the same one the refused command used, which works because the refusal left it
    // not pending. The counter goes from 0 to 1 here and back to 0 when the kept command finishes.
    EXPECT_EQ(ioctl(u, 17, nullptr, 0, nullptr, nullptr, &completion), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(completion.pending);
    EXPECT_EQ(u->o()->sync_outstanding, 1);
    EXPECT_EQ(ctrl_double::finish_kept(node_.get(), STATUS_SUCCESS), 1u);
    EXPECT_EQ(u->o()->sync_outstanding, 0);
    EXPECT_FALSE(completion.pending);
    EXPECT_EQ(KeReadStateEvent(&completion.event), 1);
}

// Kept commands do not hold up the close as frames in flight do. The close cancels them itself and
// returns success, not busy.
TEST_F(Commands, TheCloseOfAHandleEndsItsKeptCommandsCancelled) {
    TestHandle *u = open();
    ctrl().keep = {17};
    // Both commands are outstanding together, so each needs its own record and event.
    NUC_COMPLETION first{}, second{};
    KeInitializeEvent(&first.event, NotificationEvent, FALSE);
    KeInitializeEvent(&second.event, NotificationEvent, FALSE);
    ASSERT_EQ(ioctl(u, 17, nullptr, 0, nullptr, nullptr, &first), STATUS_DEVICE_BUSY);
    ASSERT_EQ(ioctl(u, 17, nullptr, 0, nullptr, nullptr, &second), STATUS_DEVICE_BUSY);
    EXPECT_EQ(u->o()->sync_outstanding, 2);
    // The controller never finishes them: the close does, and finishes itself.
    EXPECT_EQ(close(u), STATUS_SUCCESS);
    EXPECT_EQ(u->closed, 1);
    // A waiter on either event must wake and find a final status, so the event, the status and the
    // pending flag are checked together for both records.
    for (NUC_COMPLETION *c : {&first, &second}) {
        EXPECT_EQ(KeReadStateEvent(&c->event), 1);
        EXPECT_EQ(c->status, STATUS_CANCELLED);
        EXPECT_FALSE(c->pending);
    }
    ctrl().kept.clear();  // the handle is gone; the controller forgets them
}

// Despite the command's name, the value is the number of entries in use: submitted minus done.
// Five frames are written and two complete, so 5 - 2 = 3. The write as a whole is unfinished, so
// its counters have not been reset.
TEST_F(Commands, TransmitEntriesInUseAreTheSubmittedOnesNotYetDone) {
    set_baud(2);
    ASSERT_EQ(write(t_, {frame(1), frame(2), frame(3), frame(4), frame(5)}).count, 5u);
    ctrl_double::complete_next(node_.get());
    ctrl_double::complete_next(node_.get());
    ULONG in_use = 0, len = 0;
    ASSERT_EQ(get(NUC_CMD_GET_TX_FREE, in_use, &len), STATUS_SUCCESS);
    EXPECT_EQ(in_use, 3u);
    EXPECT_EQ(len, sizeof in_use);
}

TEST_F(Commands, TimeOffsetIsKeptInMillisecondsAndTicks) {
    const ULONG ms = 100;
    ASSERT_EQ(ioctl(NUC_CMD_SET_TIME_OFFSET, &ms, sizeof ms), STATUS_SUCCESS);
    // 16 MHz is 16000 ticks per millisecond, and 100 * 16000 = 1600000.
    EXPECT_EQ(nuc()->tx_offset_ticks, 1600000u);  // at 16 MHz
    ULONG back = 0;
    ASSERT_EQ(get(NUC_CMD_GET_TIME_OFFSET, back), STATUS_SUCCESS);
    EXPECT_EQ(back, 100u);
    EXPECT_EQ(controller_calls(NUC_CMD_SET_TIME_OFFSET) + controller_calls(NUC_CMD_GET_TIME_OFFSET), 0u);
    // Without its value the command is refused and nothing changes.
    EXPECT_EQ(ioctl(NUC_CMD_SET_TIME_OFFSET, &ms, 2), STATUS_INVALID_PARAMETER);
    ULONG small = 0;
    ULONG small_len = 2;
    EXPECT_EQ(ioctl(NUC_CMD_GET_TIME_OFFSET, nullptr, 0, &small, &small_len), STATUS_BUFFER_TOO_SMALL);
    // A refused read also reports zero bytes, so a caller that looks at the length alone does not
    // take the buffer for valid.
    EXPECT_EQ(small_len, 0u);
}

TEST_F(Commands, BusStatisticsAreReadWithTheControllersTimeAndResetWhole) {
    {
        OsifMutexGuard lock(&node_->mutex);
        node_->stats.counters.rx_frames[CAN_BUSCNT_STD_DATA] = 7;
        node_->stats.counters.bit_count = 12345;
        // The length table lies outside the counters that the read command returns. Setting an
        // entry here gives the reset something to clear beyond those counters.
        node_->stats.dlc_std[8] = 3;
    }
    // This differs from anything stored in the statistics, so finding it in the result shows that
    // the time was taken from the controller when the command ran.
    ctrl().now = 0xABCDEF;
    CanBusCounters counters{};
    ULONG len = 0;
    ASSERT_EQ(get(NUC_CMD_GET_BUS_STATS, counters, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, sizeof counters);
    EXPECT_EQ(counters.timestamp, 0xABCDEFu);
    EXPECT_EQ(counters.rx_frames[CAN_BUSCNT_STD_DATA], 7u);
    EXPECT_EQ(counters.bit_count, 12345u);
    EXPECT_EQ(node_->stats.counters.timestamp, 0xABCDEFu);  // the snapshot's time stays with the net

    ASSERT_EQ(ioctl(NUC_CMD_RESET_BUS_STATS, nullptr, 0), STATUS_SUCCESS);
    NUC_BUS_STATS zero{};
    // Compares the complete structure, which covers the length table and the timestamp the read
    // left behind as well as the counters.
    EXPECT_EQ(std::memcmp(&node_->stats, &zero, sizeof zero), 0);

    UCHAR small[40];
    len = sizeof small;
    EXPECT_EQ(ioctl(NUC_CMD_GET_BUS_STATS, nullptr, 0, small, &len), STATUS_BUFFER_TOO_SMALL);
}

// Setting the period always stores it, but arms the timer only while the bus load event is
// enabled.
TEST_F(Commands, TheBusLoadPeriodRestartsARunningTimer) {
    const ULONG first = 500;
    ASSERT_EQ(ioctl(NUC_CMD_SET_BUSLOAD_PERIOD, &first, sizeof first), STATUS_SUCCESS);
    EXPECT_EQ(timers_.armed(&nuc()->busload_timer), 0u);  // the event is not enabled
    {
        OsifMutexGuard lock(&node_->mutex);
        // The flag is set directly, which arms nothing by itself. The timer starts with the next
        // set command and its new period.
        nuc()->busload_enabled = 1;
    }
    const ULONG second = 250;
    ASSERT_EQ(ioctl(NUC_CMD_SET_BUSLOAD_PERIOD, &second, sizeof second), STATUS_SUCCESS);
    EXPECT_EQ(timers_.armed(&nuc()->busload_timer), 250u);
    ULONG period = 0;
    ASSERT_EQ(get(NUC_CMD_GET_BUSLOAD_PERIOD, period), STATUS_SUCCESS);
    EXPECT_EQ(period, 250u);
}

TEST_F(Commands, TheBoardInformationKeepsTheLibrarysFieldsAndAddsTheNets) {
    TestHandle *second = open();
    (void)second;
    CanBoardInfo info;
    // The pattern makes an untouched field visible: whatever neither the library nor the driver
    // fills must come back as zero, not as 0x5A.
    std::memset(&info, 0x5A, sizeof info);
    info.lib_version = 0x0403;
    std::snprintf(info.lib_build, sizeof info.lib_build, "library build");
    ULONG len = sizeof info;
    // The same structure is input and output. The nucleus therefore has to save the library's
    // fields before it writes its answer, or the version and build text checked below would be
    // lost.
    ASSERT_EQ(ioctl(NUC_CMD_GET_INFO, &info, sizeof info, &info, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, sizeof info);
    EXPECT_EQ(info.lib_version, 0x0403);
    EXPECT_STREQ(info.lib_build, "library build");
    EXPECT_GT(std::strlen(info.drv_build), 0u);
    EXPECT_LE(std::strlen(info.drv_build), 62u);
    EXPECT_EQ(info.ctrl_clock, 80000000u);
    EXPECT_EQ(info.ctrl_type, BAUD_CTRL_CAN_CORE);
    EXPECT_EQ(info.info_byte, 1);
    EXPECT_EQ(info.features, node_->features);
    EXPECT_EQ(info.ts_freq, 16000000u);
    // The fixture's handle and the second one opened above.
    EXPECT_EQ(info.open_count, 2);
    // What neither the nucleus nor the controller fills is zero.
    EXPECT_EQ(info.serial, 0u);
    EXPECT_EQ(info.hw_version, 0);
    for (UCHAR b : info.reserved2) EXPECT_EQ(b, 0);

    {
        OsifMutexGuard lock(&node_->mutex);
        // The reported field is 16 bits wide. 70000 has to stop at 65535, because a plain
        // truncation would show 70000 - 65536 = 4464.
        nuc()->open_count = 70000;
    }
    ASSERT_EQ(ioctl(NUC_CMD_GET_INFO, &info, sizeof info, &info, &len), STATUS_SUCCESS);
    EXPECT_EQ(info.open_count, 0xFFFF);
    {
        OsifMutexGuard lock(&node_->mutex);
        // Puts back the true number of open handles, so that closing them counts down from the
        // right value.
        nuc()->open_count = 2;
    }
}

// A set bit in the caller's mask means "ignore this bit". The stored mask is the inverse, cut to
// the width of the class, and the stored code keeps only the bits that mask compares. For the
// first row, ~0x00F within 11 bits is 0x7F0, and 0x123 & 0x7F0 = 0x120. The event class uses 8
// bits: ~0xF0 gives 0x0F.
TEST_F(Commands, AcceptancePairsPerClass) {
    struct Case {
        ULONG id_class;
        ULONG code;
        ULONG mask;
        NTSTATUS status;
        ULONG stored_mask;
        ULONG stored_code;
    };
    const Case cases[] = {
        {CAN_ACC_CLASS_STD, 0x123, 0x00F, STATUS_SUCCESS, 0x7F0, 0x120},
        {CAN_ACC_CLASS_EXT, 0x20000100, 0, STATUS_SUCCESS, 0x1FFFFFFF, 0x100},
        {CAN_ACC_CLASS_EVENT, 0x40000001, 0xF0, STATUS_SUCCESS, 0x0F, 0x01},
        {CAN_ACC_CLASS_STD, 0xFFFFFFFF, 0xFFFFFFFF, STATUS_SUCCESS, 0, 0},  // everything passes
        {3, 0x123, 0, STATUS_INVALID_PARAMETER, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id_class);
        // The class is also the index into acc, so class 3 would lie past the three pairs. The
        // copy proves that refusing it changes none of them.
        NUC_ACCEPTANCE before[3];
        std::memcpy(before, t_->o()->acc, sizeof before);
        NTSTATUS status;
        {
            OsifMutexGuard lock(&node_->mutex);
            status = nuc_set_acceptance(&t_->h, c.code, c.mask, c.id_class);
        }
        EXPECT_EQ(status, c.status);
        if (status != STATUS_SUCCESS) {
            EXPECT_EQ(std::memcmp(before, t_->o()->acc, sizeof before), 0);
            continue;
        }
        EXPECT_EQ(t_->o()->acc[c.id_class].mask, c.stored_mask);
        EXPECT_EQ(t_->o()->acc[c.id_class].code, c.stored_code);
    }

    // 0x120..0x12F pass, their neighbours do not.
    {
        OsifMutexGuard lock(&node_->mutex);
        // The table's last standard row left the pair that passes everything, so the narrow one is
        // set again.
        ASSERT_EQ(nuc_set_acceptance(&t_->h, 0x123, 0x00F, CAN_ACC_CLASS_STD), STATUS_SUCCESS);
    }
    // All 2048 standard identifiers are enabled, which leaves the decision to the acceptance pair
    // alone. For example 0x523 & 0x7F0 = 0x520, which is not 0x120.
    enable(t_, 0, 0x800);
    for (ULONG id : {0x11Fu, 0x120u, 0x12Fu, 0x130u, 0x523u}) post(frame(id));
    const auto got = fifo_of(t_);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 0x120u);
    EXPECT_EQ(got[1].id, 0x12Fu);
}

// The restore repeats the filter to the controller in the largest pieces it is stored in. A split
// block costs one hook call per identifier, and a block held as one list costs a single call with
// its size as the count.
TEST_F(Commands, TheHardwareFilterIsToldEveryBlockAgain) {
    TestHandle *b = open();
    enable(t_, 0, 0x800);                                // a middle block, split below
    enable(b, 0x123, 1, NUC_MARK_REMOTE);
    enable(t_, 0x20400800, NUC_MID_BLOCK);               // a middle block as one list
    enable(t_, 0x20000000, NUC_ROOT_BLOCK);              // a root block
    enable(b, NUC_EVENT_BAUDCHANGE, 1);                  // one identifier on its own
    // From here the log holds only what the restore reports, not the calls made while enabling.
    ctrl().calls.clear();
    {
        OsifMutexGuard lock(&node_->mutex);
        ASSERT_EQ(nuc_idfilter_restore(node_.get()), STATUS_SUCCESS);
    }
    std::vector<ctrl_double::Call> hooks;
    for (const auto &c : ctrl().calls)
        if (c.name == "filter") hooks.push_back(c);
    ASSERT_EQ(hooks.size(), 2048u + 3u);
    for (ULONG id = 0; id < 0x800; ++id) {
        EXPECT_EQ(hooks[id].id, id);
        EXPECT_EQ(hooks[id].count, 1u);
        // The hardware is told the union over the handles: 0x123 carries the data mark of one
        // handle and the remote mark of the other.
        EXPECT_EQ(hooks[id].value, id == 0x123 ? NUC_MARK_DATA | NUC_MARK_REMOTE : NUC_MARK_DATA);
    }
    auto expect = [](const ctrl_double::Call &c, ULONG marks, ULONG id, ULONG count) {
        EXPECT_EQ(c.value, marks);
        EXPECT_EQ(c.id, id);
        EXPECT_EQ(c.count, count);
    };
    // The order is that of the walk, not of enabling: the root block was enabled after the middle
    // block but is reported before it.
    expect(hooks[2048], NUC_MARK_DATA, 0x20000000, NUC_ROOT_BLOCK);
    expect(hooks[2049], NUC_MARK_DATA, 0x20400800, NUC_MID_BLOCK);
    expect(hooks[2050], NUC_MARK_DATA, NUC_EVENT_BAUDCHANGE, 1);

    // The first failing hook call ends the restore.
    ctrl().calls.clear();
    ctrl().filter_result = STATUS_UNSUCCESSFUL;
    {
        OsifMutexGuard lock(&node_->mutex);
        EXPECT_EQ(nuc_idfilter_restore(node_.get()), STATUS_UNSUCCESSFUL);
    }
    EXPECT_EQ(ctrl().count("filter"), 1u);
    ctrl().filter_result = STATUS_SUCCESS;
}

// A transmit abort finds the handle's frames wherever they are: timed, queued, in flight.
TEST_F(Commands, AnAbortEndsEveryFrameOnceAndTheWriteWhenTheCountsMatch) {
    // In deferred mode the double holds the aborted frames until they are delivered. In immediate
    // mode it completes them inside the abort call, so the nucleus is re-entered while it walks
    // its lists. Both must end in the same state.
    for (auto mode : {ctrl_double::AbortMode::deferred, ctrl_double::AbortMode::immediate}) {
        SCOPED_TRACE(mode == ctrl_double::AbortMode::deferred ? "deferred" : "immediate");
        ctrl().abort_mode = mode;
        set_baud(2);
        // The 32 transmit entries leave room for the whole write of 22 frames.
        TestHandle *a = open(CAN_MODE_TIMESTAMPED_TX, 32);
        TestHandle *b = open();
        std::vector<NUC_MSG> frames;
        for (ULONG i = 0; i < 2; ++i) frames.push_back(frame(0x100 + i, 8, 1ull << 40));  // timed, far ahead
        for (ULONG i = 0; i < 20; ++i) frames.push_back(frame(0x200 + i));  // 15 in flight, 5 queued
        ASSERT_EQ(write(a, frames, 1000).count, 22u);
        // These wait behind the other handle's frames in the shared queue, so the abort has to
        // pick out entries by owner.
        ASSERT_EQ(write(b, {frame(0x300), frame(0x301), frame(0x302)}).count, 3u);
        ASSERT_EQ(ctrl().normal.size(), 15u);
        ctrl().calls.clear();

        NTSTATUS status;
        {
            OsifMutexGuard lock(&node_->mutex);
            status = nuc_tx_abort(&a->h, STATUS_CANCELLED);
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        // The two timed and five queued frames are taken off without the controller, leaving 22 -
        // 7 = 15 to ask for.
        EXPECT_EQ(ctrl().count("abort"), 15u);  // each in-flight frame asked once
        EXPECT_EQ(list_size(&nuc()->timed.head), 0u);
        if (mode == ctrl_double::AbortMode::deferred) {
            EXPECT_TRUE(a->writes_done.empty());  // frames still in flight
            EXPECT_EQ(a->o()->submitted, 15u);
            EXPECT_EQ(ctrl_double::deliver_aborts(node_.get()), 15u);
        }
        // The write is reported once, although its 22 frames ended in three different places.
        EXPECT_EQ(a->writes_done, (std::vector<std::pair<NTSTATUS, ULONG>>{result(STATUS_CANCELLED, 0)}));
        // The write ran with a timeout of 1000. If the timer stayed armed, it could expire into a
        // later write.
        EXPECT_EQ(a->o()->write_timeout, 0u);
        EXPECT_EQ(timers_.armed(&a->o()->tx_timer), 0u);
        EXPECT_EQ(a->o()->submitted, 0u);
        EXPECT_EQ(a->o()->done, 0u);
        EXPECT_EQ(list_size(&a->o()->tx_free), 32u);
        // A second abort finds nothing and completes nothing.
        {
            OsifMutexGuard lock(&node_->mutex);
            EXPECT_EQ(nuc_tx_abort(&a->h, STATUS_CANCELLED), STATUS_SUCCESS);
        }
        EXPECT_EQ(a->writes_done.size(), 1u);

        // The other handle's frames go out untouched.
        EXPECT_EQ(ctrl_double::complete_all(node_.get()), 3u);
        EXPECT_EQ(b->writes_done, (std::vector<std::pair<NTSTATUS, ULONG>>{result(STATUS_SUCCESS, 3)}));
        EXPECT_EQ(ctrl().sent.size(), 3u);
        // The double is shared by both rounds, so the count of three must start from zero again.
        ctrl().sent.clear();
        EXPECT_EQ(close(a), STATUS_SUCCESS);
        EXPECT_EQ(close(b), STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace nuctest
