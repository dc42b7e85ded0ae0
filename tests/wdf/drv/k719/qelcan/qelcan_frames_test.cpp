// Frames through the request interface: send and blocking write with their counts, take and
// blocking read with their records, completion by a frame, a timeout or a cancel, and the close
// of a handle whose frames are still in flight.
#include "net_client.h"

namespace qelcan_test {
namespace {

constexpr DWORD kCancelled = ERROR_OPERATION_ABORTED;
constexpr DWORD kPendingRead = TELVO_PENDING_READ;
constexpr DWORD kPendingWrite = TELVO_PENDING_WRITE;

class FramesTest : public NetTest {
protected:
    // Net 0 open with a bit rate; records arrive with put().
    HANDLE open_ready(uint32_t mode = 0, int32_t tx = 16, int32_t rx = 16, int32_t write_timeout = 0,
                      int32_t read_timeout = 0) {
        HANDLE h = open_net(0, mode, tx, rx, write_timeout, read_timeout);
        qelcan_fixture::set_bitrate(0, 2, 2);
        return h;
    }
    static CanFrameX received(uint32_t id, uint8_t len = 8, uint8_t first = 0, uint64_t timestamp = 0) {
        CanFrameX f = frame<CanFrameX>(id, len, first);
        f.timestamp = timestamp;
        return f;
    }
    template <typename R, size_t N>
    static DWORD send(HANDLE h, const R (&records)[N], DWORD *bytes, DWORD code = CAN_IOC_SEND) {
        return request(h, code, records, sizeof records, nullptr, 0, bytes);
    }
    template <typename R, size_t N>
    static void write(HANDLE h, const R (&records)[N], Pending &p, DWORD code = CAN_IOC_WRITE) {
        issue(h, code, p, records, sizeof records, 0);
    }
    static void read(HANDLE h, Pending &p, DWORD records, DWORD code = CAN_IOC_READ, DWORD size = sizeof(CanFrame)) {
        issue(h, code, p, nullptr, 0, records * size);
    }
    static uint32_t rx_count(HANDLE h) {
        uint32_t n = 0;
        EXPECT_EQ(get(h, CAN_IOC_GET_RX_COUNT, &n), kOk);
        return n;
    }
};

TEST_F(FramesTest, ASendReturnsTheBytesOfTheFramesTakenAndTheyGoOut) {
    HANDLE h = open_ready(CAN_MODE_FD, 2);
    const CanFrame three[] = {frame(0x10, 8, 1), frame(0x11, 8, 2), frame(0x12, 8, 3)};
    DWORD bytes = 0;
    // Two transmit entries: two frames taken, a success all the same.
    EXPECT_EQ(send(h, three, &bytes), kOk);
    EXPECT_EQ(bytes, 2 * sizeof(CanFrame));
    EXPECT_EQ(qelcan_fixture::complete_all(0), 2u);
    const CanFrameX fd[] = {frame<CanFrameX>(0x20, 0x80 | 0xF, 0x55)};
    EXPECT_EQ(send(h, fd, &bytes, CAN_IOC_SEND_X), kOk);
    EXPECT_EQ(bytes, sizeof(CanFrameX));
    EXPECT_EQ(qelcan_fixture::complete_all(0), 1u);
    const auto out = qelcan_fixture::sent(0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].id, 0x10u);
    EXPECT_EQ(out[1].data[0], 2);
    EXPECT_EQ(out[1].data[8], 0);  // nothing of an earlier record travels with a 16-byte one
    EXPECT_EQ(out[2].len, 0x8F);
    EXPECT_EQ(out[2].data[0], 0x55);

    // Refused as a whole: nothing taken, the nucleus's status.
    const CanFrame bad[] = {frame(0x800)};
    EXPECT_EQ(send(h, bad, &bytes), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    qelcan_fixture::set_bitrate(0, CAN_BAUD_NONE);
    EXPECT_EQ(send(h, three, &bytes), static_cast<DWORD>(TELVO_ERROR_NO_BAUDRATE));
}

TEST_F(FramesTest, ABlockingWriteCompletesWhenItsFramesAreSent) {
    HANDLE h = open_ready();
    const CanFrame three[] = {frame(0x10), frame(0x11), frame(0x12)};
    Pending w;
    write(h, three, w);
    ASSERT_TRUE(w.pending());
    EXPECT_TRUE(qelcan_fixture::complete_next(0));
    EXPECT_TRUE(qelcan_fixture::complete_next(0));
    EXPECT_FALSE(w.finished());
    // One write pending at a time; sends and object requests wait for it too.
    Pending second;
    write(h, three, second);
    EXPECT_EQ(second.issue_error, kPendingWrite);
    DWORD bytes = 0;
    EXPECT_EQ(send(h, three, &bytes), kPendingWrite);
    EXPECT_EQ(request(h, CAN_IOC_SCHED_STOP, nullptr, 0, nullptr, 0), kPendingWrite);
    EXPECT_TRUE(qelcan_fixture::complete_next(0));
    EXPECT_EQ(w.wait(h, &bytes), kOk);
    EXPECT_EQ(bytes, sizeof three);
}

TEST_F(FramesTest, AWriteThatTimesOutAfterSomeFramesSucceedsWithThem) {
    HANDLE h = open_ready(0, 16, 16, 250);  // time enough to complete three frames first
    qelcan_fixture::set_abort_immediate(0, true);
    const CanFrame five[] = {frame(1), frame(2), frame(3), frame(4), frame(5)};
    Pending w;
    write(h, five, w);
    ASSERT_TRUE(w.pending());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(qelcan_fixture::complete_next(0));
    DWORD bytes = 0;
    EXPECT_EQ(w.wait(h, &bytes), kOk);  // the write timeout ends it
    EXPECT_EQ(bytes, 3 * sizeof(CanFrame));

    // Nothing sent before the timeout: the timeout itself.
    Pending none;
    write(h, five, none);
    ASSERT_TRUE(none.pending());
    EXPECT_EQ(none.wait(h, &bytes), static_cast<DWORD>(TELVO_TX_TIMEOUT));
}

TEST_F(FramesTest, AWriteThatCannotStartFailsAtOnce) {
    HANDLE h = open_net(0);  // no bit rate
    const CanFrame one[] = {frame(1)};
    Pending w;
    write(h, one, w);
    EXPECT_EQ(w.issue_error, static_cast<DWORD>(TELVO_ERROR_NO_BAUDRATE));
    // And the handle can write again.
    qelcan_fixture::set_bitrate(0);
    Pending again;
    write(h, one, again);
    ASSERT_TRUE(again.pending());
    EXPECT_EQ(qelcan_fixture::complete_all(0), 1u);
    DWORD bytes = 0;
    EXPECT_EQ(again.wait(h, &bytes), kOk);
    EXPECT_EQ(bytes, sizeof(CanFrame));
}

TEST_F(FramesTest, AWriteAfterSendsStillInFlightCountsOnlyItsOwnFrames) {
    // Between the sends and the write: nothing, a failed send, a transmit-object request.
    const char *const between[] = {"nothing", "failed send", "object request"};
    HANDLE h = open_ready();
    for (const char *what : between) {
        SCOPED_TRACE(what);
        const CanFrame two[] = {frame(0x1), frame(0x2)};
        DWORD bytes = 0;
        ASSERT_EQ(send(h, two, &bytes), kOk);
        if (std::string(what) == "failed send") {
            const CanFrame bad[] = {frame(0x900)};
            EXPECT_EQ(send(h, bad, &bytes), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        } else if (std::string(what) == "object request") {
            request(h, CAN_IOC_SCHED_STOP, nullptr, 0, nullptr, 0);
        }
        const CanFrame three[] = {frame(0x3), frame(0x4), frame(0x5)};
        Pending w;
        write(h, three, w);
        ASSERT_TRUE(w.pending());
        EXPECT_EQ(qelcan_fixture::complete_all(0), 5u);
        EXPECT_EQ(w.wait(h, &bytes), kOk);
        EXPECT_EQ(bytes, sizeof three);
    }
}

TEST_F(FramesTest, ABlockingReadIsCompletedByAFrame) {
    HANDLE h = open_ready();
    Pending r;
    read(h, r, 4, CAN_IOC_READ_T, sizeof(CanFrameT));
    ASSERT_TRUE(r.pending());
    qelcan_fixture::put(0, received(0x123, 2, 0xAB, 0x1122334455667788ull));
    DWORD bytes = 0;
    EXPECT_EQ(r.wait(h, &bytes), kOk);
    ASSERT_EQ(bytes, sizeof(CanFrameT));
    const CanFrameT &f = r.record<CanFrameT>(0);
    EXPECT_EQ(f.id, 0x123u);
    EXPECT_EQ(f.len, 2);
    EXPECT_EQ(f.data[0], 0xAB);
    EXPECT_EQ(f.timestamp, 0x1122334455667788ull);
}

TEST_F(FramesTest, RecordsWaitingAreReadAtOnceOldestFirst) {
    HANDLE h = open_ready();
    for (uint8_t i = 0; i < 3; ++i) qelcan_fixture::put(0, received(0x100 + i, 1, i, 1000 + i));
    EXPECT_EQ(rx_count(h), 3u);
    Pending r;
    read(h, r, 10, CAN_IOC_READ_X, sizeof(CanFrameX));
    DWORD bytes = 0;
    EXPECT_EQ(r.wait(h, &bytes), kOk);
    ASSERT_EQ(bytes, 3 * sizeof(CanFrameX));
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.record<CanFrameX>(i).id, 0x100u + i);
        EXPECT_EQ(r.record<CanFrameX>(i).timestamp, 1000u + i);
    }
    EXPECT_EQ(rx_count(h), 0u);
}

TEST_F(FramesTest, ABlockingReadEndsWithItsTimeoutOrACancel) {
    HANDLE h = open_ready(0, 16, 16, 0, 30);
    Pending timed;
    read(h, timed, 1);
    ASSERT_TRUE(timed.pending());
    DWORD bytes = 0;
    EXPECT_EQ(timed.wait(h, &bytes), static_cast<DWORD>(TELVO_RX_TIMEOUT));

    EXPECT_EQ(set(h, CAN_IOC_SET_TIMEOUTS, CanTimeouts{-1, 0}), kOk);  // no timeout: waits for good
    Pending cancelled;
    read(h, cancelled, 1);
    ASSERT_TRUE(cancelled.pending());
    EXPECT_TRUE(CancelIo(h));
    EXPECT_EQ(cancelled.wait(h, &bytes), kCancelled);
    // The read side is idle again: the next read is served.
    Pending next;
    read(h, next, 1);
    ASSERT_TRUE(next.pending());
    qelcan_fixture::put(0, received(0x7));
    EXPECT_EQ(next.wait(h, &bytes), kOk);
    EXPECT_EQ(bytes, sizeof(CanFrame));
}

TEST_F(FramesTest, OneReadIsPendingAtATime) {
    HANDLE h = open_ready();
    Pending first;
    read(h, first, 1);
    ASSERT_TRUE(first.pending());
    Pending second;
    read(h, second, 1);
    EXPECT_EQ(second.issue_error, kPendingRead);
    CanFrame buffer[2] = {};
    EXPECT_EQ(request(h, CAN_IOC_TAKE, buffer, sizeof buffer, buffer, sizeof buffer), kPendingRead);
    // The first read goes on and ends normally; the abort request ends a read too.
    qelcan_fixture::put(0, received(0x42));
    DWORD bytes = 0;
    EXPECT_EQ(first.wait(h, &bytes), kOk);
    EXPECT_EQ(first.record<CanFrame>(0).id, 0x42u);
    Pending aborted;
    read(h, aborted, 1);
    ASSERT_TRUE(aborted.pending());
    EXPECT_EQ(request(h, CAN_IOC_ABORT_RX, nullptr, 0, nullptr, 0), kOk);
    EXPECT_EQ(aborted.wait(h, &bytes), kCancelled);
}

TEST_F(FramesTest, ATakeNeverWaitsAndNeverWritesPastTheOutput) {
    HANDLE h = open_ready();
    CanFrame buffer[4] = {};
    DWORD bytes = 99;
    // Nothing waiting: success with nothing, and a blocking read right after waits as usual.
    EXPECT_EQ(request(h, CAN_IOC_TAKE, buffer, sizeof buffer, buffer, sizeof buffer, &bytes), kOk);
    EXPECT_EQ(bytes, 0u);
    Pending r;
    read(h, r, 1);
    ASSERT_TRUE(r.pending());
    EXPECT_TRUE(CancelIo(h));
    EXPECT_EQ(r.wait(h, &bytes), kCancelled);

    for (uint8_t i = 0; i < 3; ++i) qelcan_fixture::put(0, received(0x200 + i));
    // The input asks for three records, the output holds one: one record, the rest stays.
    CanFrame out[2] = {};
    out[1].id = 0xDEADBEEF;
    EXPECT_EQ(request(h, CAN_IOC_TAKE, buffer, 3 * sizeof(CanFrame), out, sizeof(CanFrame), &bytes), kOk);
    EXPECT_EQ(bytes, sizeof(CanFrame));
    EXPECT_EQ(out[0].id, 0x200u);
    EXPECT_EQ(out[1].id, 0xDEADBEEFu);
    EXPECT_EQ(rx_count(h), 2u);
    // The output asks for more than the input: the input's count.
    EXPECT_EQ(request(h, CAN_IOC_TAKE, buffer, sizeof(CanFrame), buffer, sizeof buffer, &bytes), kOk);
    EXPECT_EQ(bytes, sizeof(CanFrame));
    EXPECT_EQ(buffer[0].id, 0x201u);
    EXPECT_EQ(request(h, CAN_IOC_PURGE_RX, nullptr, 0, nullptr, 0), kOk);
    EXPECT_EQ(rx_count(h), 0u);
}

TEST_F(FramesTest, InBandStatusRecordsReachAReadConvertedAndATakeAsTheyAre) {
    HANDLE h = open_ready();
    struct Case {
        uint32_t status;
        uint32_t read_as;
    };
    const Case cases[] = {{0xC0000120u, 995},  {0xC00002B6u, 21}, {0xC000009Au, 1450},
                          {0xC0000008u, 6},    {TELVO_TX_ERROR, TELVO_TX_ERROR}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status);
        const CanFrameX record = received(c.status, CAN_LEN_STATUS | CAN_LEN_ECHO);
        qelcan_fixture::put(0, record);
        Pending r;
        read(h, r, 1);
        DWORD bytes = 0;
        ASSERT_EQ(r.wait(h, &bytes), kOk);
        EXPECT_EQ(r.record<CanFrame>(0).id, c.read_as);
        qelcan_fixture::put(0, record);
        CanFrame taken[1] = {};
        ASSERT_EQ(request(h, CAN_IOC_TAKE, taken, sizeof taken, taken, sizeof taken, &bytes), kOk);
        EXPECT_EQ(taken[0].id, c.status);
        // Handed to a read that was already waiting: converted as well.
        Pending waiting;
        read(h, waiting, 1);
        ASSERT_TRUE(waiting.pending());
        qelcan_fixture::put(0, record);
        ASSERT_EQ(waiting.wait(h, &bytes), kOk);
        EXPECT_EQ(waiting.record<CanFrame>(0).id, c.read_as);
    }
}

TEST_F(FramesTest, LocalEchoCompletesAReadWithTheHandlesOwnFrame) {
    HANDLE h = open_ready(CAN_MODE_LOCAL_ECHO);
    Pending r;
    read(h, r, 2);
    ASSERT_TRUE(r.pending());
    const CanFrame one[] = {frame(0x55, 1, 0x99)};
    DWORD bytes = 0;
    ASSERT_EQ(send(h, one, &bytes), kOk);
    EXPECT_FALSE(r.finished());
    EXPECT_TRUE(qelcan_fixture::complete_next(0));
    EXPECT_EQ(r.wait(h, &bytes), kOk);
    EXPECT_EQ(bytes, sizeof(CanFrame));
    EXPECT_EQ(r.record<CanFrame>(0).id, 0x55u);
    EXPECT_EQ(r.record<CanFrame>(0).len, CAN_LEN_ECHO | 1);
    // A failed transmission comes back as a status record, converted for a read.
    ASSERT_EQ(send(h, one, &bytes), kOk);
    EXPECT_TRUE(qelcan_fixture::complete_next(0, static_cast<int32_t>(0xC0000120u)));
    Pending failed;
    read(h, failed, 1);
    ASSERT_EQ(failed.wait(h, &bytes), kOk);
    EXPECT_EQ(failed.record<CanFrame>(0).id, 995u);
    EXPECT_EQ(failed.record<CanFrame>(0).len & CAN_LEN_STATUS, CAN_LEN_STATUS);
}

TEST_F(FramesTest, ACancelThatCrossesAReadsCompletionKeepsItsRecords) {
    HANDLE h = open_ready();
    Pending r;
    read(h, r, 2);
    ASSERT_TRUE(r.pending());
    std::thread canceller;
    qelcan_fixture::with_net_locked(0, [&] {
        canceller = std::thread([&] { CancelIoEx(h, &r.o); });
        // The cancel routine now waits for the net mutex; the record arrives before it runs.
        ASSERT_TRUE(eventually([] { return qelcan_fixture::read_cancel_requested_locked(0); }));
        qelcan_fixture::put_locked(0, received(0x321, 1, 0x5A));
    });
    canceller.join();
    DWORD bytes = 0;
    EXPECT_EQ(r.wait(h, &bytes), kOk);
    ASSERT_EQ(bytes, sizeof(CanFrame));
    EXPECT_EQ(r.record<CanFrame>(0).id, 0x321u);
    EXPECT_EQ(rx_count(h), 0u);  // delivered once, not also kept in the FIFO
}

TEST_F(FramesTest, ClosingWaitsForFramesInFlightAndEndsThePendingRequests) {
    HANDLE h = open_ready();
    const CanFrame two[] = {frame(1), frame(2)};
    Pending w;
    write(h, two, w);
    Pending r;
    read(h, r, 1);
    ASSERT_TRUE(w.pending());
    ASSERT_TRUE(r.pending());
    ASSERT_EQ(qelcan_fixture::in_flight(0), 2u);
    std::atomic<bool> closed{false};
    std::erase(handles_, h);
    std::thread closer([&] {
        CloseHandle(h);
        closed = true;
    });
    // The read ends at once; the close waits until the board reports the aborted frames.
    EXPECT_EQ(r.status(), 0xC0000120u);
    EXPECT_TRUE(eventually([] { return qelcan_fixture::controller_calls(0, "abort") == 2; }));
    EXPECT_FALSE(closed.load());
    EXPECT_EQ(qelcan_fixture::deliver_aborts(0), 2u);
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(w.status(), 0xC0000120u);
    EXPECT_EQ(qelcan_fixture::nucleus_handles(0), 0u);
    EXPECT_EQ(qelcan_fixture::card_open_count(0), 0);
}

TEST_F(FramesTest, ClosingDoesNotWaitForFramesOfABoardThatIsDown) {
    HANDLE h = open_ready();
    const CanFrame three[] = {frame(1), frame(2), frame(3)};
    Pending w;
    write(h, three, w);
    ASSERT_TRUE(w.pending());
    ASSERT_EQ(qelcan_fixture::in_flight(0), 3u);
    qelcan_fixture::set_board_down(0, true);
    close(h);  // returns although the board never reports the frames
    EXPECT_EQ(w.status(), 0xC0000120u);
    EXPECT_EQ(qelcan_fixture::nucleus_handles(0), 0u);
    EXPECT_EQ(qelcan_fixture::card_open_count(0), 0);
}

}  // namespace
}  // namespace qelcan_test
