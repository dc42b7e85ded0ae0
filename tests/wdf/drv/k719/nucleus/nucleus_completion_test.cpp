// Completion of transmit entries: counts, echoes, aborts, timeouts and the deferred close.
#include "nucleus_fixture.h"

namespace nuctest {
namespace {

// Writes frames, then lets the controller double send, fail or abort them, and checks how the
// nucleus reports the write. A write ends once, when the last of its entries is done, with one
// status and the number of frames really sent. Until then the handle's submitted, done and sent
// counters hold the progress, and afterwards they return to zero and the entries to the free list.
// The double's FIFO depth decides whether a frame is in flight or still queued, which decides
// whether an abort needs the controller.
class Completion : public NucleusTest {
protected:
    void SetUp() override {
        NucleusTest::SetUp();
        set_baud();
    }
    // Copies the waiting records, oldest first, and leaves them in the FIFO, so a test can look
    // more than once.
    std::vector<NUC_MSG> fifo(TestHandle *t) {
        std::vector<NUC_MSG> out;
        for (PNUC_ELEM e = nuc_list_first(&t->o()->fifo_filled); e; e = nuc_list_next(&t->o()->fifo_filled, e))
            out.push_back(nuc_record<NUC_RX_ENTRY>(e)->msg);
        return out;
    }
};

TEST_F(Completion, AWholeWriteCompletesOnceWithTheSentCount) {
    TestHandle *a = open();
    // With room for two, the third frame has to move up from the queue when an earlier one
    // completes.
    ctrl().fifo_depth = 2;
    ASSERT_EQ(write(a, {frame(1), frame(2), frame(3)}).count, 3u);
    EXPECT_TRUE(ctrl_double::complete_next(node_.get()));
    EXPECT_TRUE(ctrl_double::complete_next(node_.get()));
    EXPECT_TRUE(a->writes_done.empty());
    // The counters keep the partial progress, and the write is reported only when done reaches
    // submitted, here 3.
    EXPECT_EQ(a->o()->done, 2u);
    EXPECT_TRUE(ctrl_double::complete_next(node_.get()));
    ASSERT_EQ(a->writes_done.size(), 1u);
    EXPECT_EQ(a->writes_done[0], result(STATUS_SUCCESS, 3));
    EXPECT_EQ(a->o()->done, 0u);
    EXPECT_EQ(a->o()->sent, 0u);
    EXPECT_EQ(a->o()->submitted, 0u);
    EXPECT_EQ(list_size(&a->o()->tx_free), 16u);
}

// One frame is sent, the second fails and the last two are aborted. The write reports the failure
// that started this, not the later abort status, and counts the one frame sent.
TEST_F(Completion, WithoutEchoTheFirstFailureEndsTheWholeWrite) {
    TestHandle *a = open();
    ASSERT_EQ(write(a, {frame(1), frame(2), frame(3), frame(4)}).count, 4u);
    ASSERT_TRUE(ctrl_double::complete_next(node_.get()));
    ASSERT_TRUE(ctrl_double::complete_next(node_.get(), TELVO_TX_ERROR));
    // Frames 3 and 4 were in flight: their abort is asked for with the failure.
    EXPECT_EQ(ctrl().count("abort"), 2u);
    EXPECT_TRUE(a->writes_done.empty());
    // The write could not end earlier: the controller still owned two entries, and they may be
    // reused only after it has given them back.
    EXPECT_EQ(ctrl_double::deliver_aborts(node_.get()), 2u);
    ASSERT_EQ(a->writes_done.size(), 1u);
    EXPECT_EQ(a->writes_done[0], result(NTSTATUS(TELVO_TX_ERROR), 1));
    EXPECT_EQ(list_size(&a->o()->tx_free), 16u);
}

TEST_F(Completion, WithoutEchoAFailureOfQueuedFramesEndsTheWriteAtOnce) {
    TestHandle *a = open();
    // One frame is in flight and two stay queued, so the failure can finish the write within the
    // same completion call.
    ctrl().fifo_depth = 1;
    ASSERT_EQ(write(a, {frame(1), frame(2), frame(3)}).count, 3u);
    ASSERT_TRUE(ctrl_double::complete_next(node_.get(), TELVO_CONTR_OFF_BUS));
    // Frames 2 and 3 were still queued: taken off, nothing for the controller to abort.
    EXPECT_EQ(ctrl().count("abort"), 0u);
    EXPECT_TRUE(nuc_list_empty(&nuc()->txq.head));
    ASSERT_EQ(a->writes_done.size(), 1u);
    EXPECT_EQ(a->writes_done[0], result(NTSTATUS(TELVO_CONTR_OFF_BUS), 0));
}

TEST_F(Completion, TheLastFrameFailingCompletesWithItsStatus) {
    TestHandle *a = open();
    ASSERT_EQ(write(a, {frame(1), frame(2)}).count, 2u);
    ASSERT_TRUE(ctrl_double::complete_next(node_.get()));
    ASSERT_TRUE(ctrl_double::complete_next(node_.get(), TELVO_TX_ERROR));
    // Nothing is left behind the failing frame, so ending the write needs no abort.
    EXPECT_EQ(ctrl().count("abort"), 0u);
    ASSERT_EQ(a->writes_done.size(), 1u);
    EXPECT_EQ(a->writes_done[0], result(NTSTATUS(TELVO_TX_ERROR), 1));
}

TEST_F(Completion, LocalEchoReturnsSentFramesMarkedAndFailuresAsStatusRecords) {
    TestHandle *a = open(CAN_MODE_LOCAL_ECHO);
    TestHandle *quiet = open();
    // Adds a mark to the length of outgoing frames, which must not show in the echo.
    nuc()->tx_len_mark = NUC_LEN_SINGLE_SHOT;
    ASSERT_EQ(write(a, {frame(0x101, 2), frame(0x102, 3), frame(0x103, 4)}).count, 3u);
    ASSERT_EQ(write(quiet, {frame(0x200)}).count, 1u);
    ASSERT_TRUE(ctrl_double::complete_next(node_.get()));
    ASSERT_TRUE(ctrl_double::complete_next(node_.get(), TELVO_TX_ERROR));
    ASSERT_TRUE(ctrl_double::complete_next(node_.get()));
    // The fourth completion belongs to the quiet handle's frame.
    ASSERT_TRUE(ctrl_double::complete_next(node_.get()));

    std::vector<NUC_MSG> echoed = fifo(a);
    ASSERT_EQ(echoed.size(), 3u);
    EXPECT_EQ(echoed[0].id, 0x101u);
    EXPECT_EQ(echoed[0].len, 0x22);  // the single-shot mark is off, the echo mark on
    EXPECT_EQ(echoed[1].id, ULONG(TELVO_TX_ERROR));
    // 0x60 marks a status record, and the low bits keep the failed frame's length of 3. The
    // identifier field holds the status instead of the frame's identifier.
    EXPECT_EQ(echoed[1].len, 0x63);
    EXPECT_EQ(echoed[2].id, 0x103u);
    // With echo a failure does not end the write; it completes with the last status.
    EXPECT_EQ(ctrl().count("abort"), 0u);
    ASSERT_EQ(a->writes_done.size(), 1u);
    // Three frames are done but only two were sent, so the count is 2 even though the status is
    // success.
    EXPECT_EQ(a->writes_done[0], result(STATUS_SUCCESS, 2));
    EXPECT_TRUE(fifo(quiet).empty());
}

TEST_F(Completion, AnEchoGoesStraightIntoAPendingRead) {
    TestHandle *a = open(CAN_MODE_LOCAL_ECHO, 16, 16, nullptr, &kCallbacksNotify);
    // Set directly to stand for a read that is already waiting. The first echo completes that read
    // and the second, finding none, stays in the FIFO.
    a->o()->read_pending = 1;
    ASSERT_EQ(write(a, {frame(0x55), frame(0x56)}).count, 2u);
    ctrl_double::complete_all(node_.get());
    ASSERT_EQ(a->reads_done.size(), 1u);
    EXPECT_EQ(a->reads_done[0], result(STATUS_SUCCESS, 1));
    ASSERT_EQ(a->read_out.size(), 1u);
    EXPECT_EQ(a->read_out[0].id, 0x55u);
    EXPECT_EQ(fifo(a).size(), 1u);
    EXPECT_EQ(a->notified, 1);
}

TEST_F(Completion, AnAbortWithEchoReturnsQueuedFramesAsStatusRecords) {
    TestHandle *a = open(CAN_MODE_LOCAL_ECHO);
    // Frame 1 is in flight, while frames 2 and 3 stay queued and can be returned during the abort
    // call.
    ctrl().fifo_depth = 1;
    ctrl().now = 4242;
    ASSERT_EQ(write(a, {frame(1), frame(2), frame(3)}).count, 3u);
    {
        OsifMutexGuard lock(&node_->mutex);
        nuc_tx_abort(&a->h, STATUS_CANCELLED);
    }
    std::vector<NUC_MSG> echoed = fifo(a);
    ASSERT_EQ(echoed.size(), 2u);
    for (const NUC_MSG &m : echoed) {
        EXPECT_EQ(m.id, ULONG(STATUS_CANCELLED));
        EXPECT_EQ(m.len & 0x60, 0x60);
        // These frames never reached the bus, so the time in their records is the controller's
        // current time.
        EXPECT_EQ(m.timestamp, 4242u);
    }
    EXPECT_EQ(ctrl().count("abort"), 1u);
    // The two queued frames are done, but the write still waits for the one in flight.
    EXPECT_TRUE(a->writes_done.empty());
    ctrl_double::deliver_aborts(node_.get());
    ASSERT_EQ(a->writes_done.size(), 1u);
    EXPECT_EQ(a->writes_done[0], result(STATUS_CANCELLED, 0));
}

TEST_F(Completion, TheWriteTimeoutAbortsWhatIsLeft) {
    TestHandle *a = open();
    ASSERT_EQ(write(a, {frame(1), frame(2)}, 100).count, 2u);
    EXPECT_EQ(timers_.armed(&a->o()->tx_timer), 100u);
    ASSERT_TRUE(ctrl_double::complete_next(node_.get()));
    ASSERT_TRUE(timers_.fire(&a->o()->tx_timer));
    EXPECT_EQ(ctrl().count("abort"), 1u);
    // The most recent controller call is the abort, and it carries the timeout status that the
    // write later reports.
    EXPECT_EQ(ctrl().calls.back().status, NTSTATUS(TELVO_TX_TIMEOUT));
    ctrl_double::deliver_aborts(node_.get());
    ASSERT_EQ(a->writes_done.size(), 1u);
    EXPECT_EQ(a->writes_done[0], result(NTSTATUS(TELVO_TX_TIMEOUT), 1));
}

TEST_F(Completion, AStaleTimeoutIsSwallowedAndSparesTheNextWrite) {
    TestHandle *a = open();
    ASSERT_EQ(write(a, {frame(1)}, 100).count, 1u);
    // A cancel that fails means the timer has already expired and its callback will still run. The
    // nucleus notes one expiry to ignore.
    timers_.find(&a->o()->tx_timer)->next_cancel = STATUS_UNSUCCESSFUL;  // the expiry is on its way
    ctrl_double::complete_all(node_.get());
    ASSERT_EQ(a->writes_done.size(), 1u);
    EXPECT_EQ(a->o()->stale_expiries, 1u);

    // Keeps the second write's frame queued, so that write is still open when the late expiry
    // arrives. An expiry taken for its own would abort it.
    ctrl().fifo_depth = 0;
    ASSERT_EQ(write(a, {frame(2)}, 100).count, 1u);
    ASSERT_TRUE(timers_.fire(&a->o()->tx_timer));  // the late expiry of the first write
    EXPECT_EQ(a->o()->stale_expiries, 0u);
    EXPECT_EQ(a->writes_done.size(), 1u);
    EXPECT_EQ(a->o()->submitted, 1u);
}

// While frames are in flight the handle has to stay valid, so the close only marks it, asks for
// the aborts and returns busy. New writes are refused from then on, and the last completion
// finishes the close.
TEST_F(Completion, CloseWaitsForTheLastInFlightFrame) {
    TestHandle *a = open();
    ASSERT_EQ(write(a, {frame(1), frame(2)}).count, 2u);
    EXPECT_EQ(close(a), STATUS_DEVICE_BUSY);
    EXPECT_EQ(a->closed, 0);
    ASSERT_NE(a->o(), nullptr);
    EXPECT_EQ(a->o()->closing, 1);
    EXPECT_EQ(ctrl().count("abort"), 2u);
    WriteResult refused = write(a, {frame(3)});
    EXPECT_EQ(refused.status, STATUS_CANCELLED);
    EXPECT_EQ(refused.count, 0u);

    ASSERT_TRUE(ctrl_double::complete_next(node_.get()));  // finished before the abort took
    EXPECT_EQ(a->closed, 0);
    ctrl_double::deliver_aborts(node_.get());
    EXPECT_EQ(a->closed, 1);
    // By the time the close is reported, the handle's control block has already been released.
    EXPECT_TRUE(a->ocb_gone_at_close);
    ASSERT_EQ(a->writes_done.size(), 1u);
    // Frame 1 went out before its abort took effect, so it counts as sent in a write that ends
    // cancelled.
    EXPECT_EQ(a->writes_done[0], result(STATUS_CANCELLED, 1));
}

TEST_F(Completion, CloseRemovesQueuedFramesAndFinishesAtOnce) {
    TestHandle *a = open();
    // Nothing reaches the controller, so the close has nothing to wait for and returns success
    // directly.
    ctrl().fifo_depth = 0;
    ASSERT_EQ(write(a, {frame(1), frame(2)}).count, 2u);
    EXPECT_EQ(close(a), STATUS_SUCCESS);
    EXPECT_EQ(a->closed, 1);
    ASSERT_EQ(a->writes_done.size(), 1u);
    EXPECT_EQ(a->writes_done[0], result(STATUS_CANCELLED, 0));
    EXPECT_TRUE(nuc_list_empty(&nuc()->txq.head));
}

// A board that is gone (or a core that only listens) completes aborted entries at once, inside
// the close's walk over the in-flight lists: the handle must outlive the walk.
TEST_F(Completion, ImmediateAbortsInsideTheCloseFreeTheHandleOnlyAfterTheWalk) {
    TestHandle *a = open(CAN_MODE_LOCAL_ECHO);
    TestHandle *b = open();
    ASSERT_EQ(write(a, {frame(1), frame(2), frame(3)}).count, 3u);
    ASSERT_EQ(write(b, {frame(4)}).count, 1u);
    // Switched on after the writes, so the aborts made by the close complete inside it.
    ctrl().abort_mode = ctrl_double::AbortMode::immediate;
    EXPECT_EQ(close(a), STATUS_SUCCESS);
    EXPECT_EQ(a->closed, 1);
    EXPECT_EQ(a->h.ocb, nullptr);
    ASSERT_EQ(a->writes_done.size(), 1u);
    EXPECT_EQ(a->writes_done[0], result(STATUS_CANCELLED, 0));
    EXPECT_EQ(ctrl().count("abort"), 3u);
    // The other handle's frame was on the same in-flight list and must have survived the walk.
    ctrl_double::complete_all(node_.get());
    EXPECT_EQ(b->writes_done.size(), 1u);
}

// The same inside the completion path: a failure ends the write through an abort whose
// immediate completions finish the closing handle's last entries.
TEST_F(Completion, ImmediateAbortsInsideACompletionKeepTheHandleUntilItEnds) {
    TestHandle *a = open();
    ASSERT_EQ(write(a, {frame(1), frame(2), frame(3)}).count, 3u);
    {
        OsifMutexGuard lock(&node_->mutex);
        // Set directly because a real close would abort the frames itself and leave none for the
        // failure to end.
        a->o()->closing = 1;  // a close already waits for these frames
    }
    ctrl().abort_mode = ctrl_double::AbortMode::immediate;
    // This one call fails frame 1, aborts frames 2 and 3, completes both and then finishes the
    // close. The handle may be released only at the very end of it.
    ASSERT_TRUE(ctrl_double::complete_next(node_.get(), TELVO_TX_ERROR));
    EXPECT_EQ(a->closed, 1);
    ASSERT_EQ(a->writes_done.size(), 1u);
    EXPECT_EQ(a->writes_done[0], result(NTSTATUS(TELVO_TX_ERROR), 0));
}

TEST_F(Completion, EventsCompleteWithoutTheBus) {
    TestHandle *a = open(CAN_MODE_LOCAL_ECHO);
    // There is no bit rate, so a bus frame could not be sent. The event completes inside the write
    // call, before write returns.
    set_baud(CAN_BAUD_NONE);
    ctrl().event_status = STATUS_INVALID_PARAMETER;  // no unit took it
    ASSERT_EQ(write(a, {frame(0x400000B0, 0)}).count, 1u);
    ASSERT_EQ(a->writes_done.size(), 1u);
    EXPECT_EQ(a->writes_done[0], result(STATUS_INVALID_PARAMETER, 0));
    ASSERT_EQ(fifo(a).size(), 1u);
    // The failure is echoed as a status record, with the status in the identifier field.
    EXPECT_EQ(fifo(a)[0].id, ULONG(STATUS_INVALID_PARAMETER));
}

}  // namespace
}  // namespace nuctest
