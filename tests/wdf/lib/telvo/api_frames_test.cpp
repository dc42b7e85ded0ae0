// Frames through the driver back end: counts, synchronous and overlapped calls, the T and X
// records, events, the per-thread overlapped record and the identifier and bit-rate exports.
#include <cstring>
#include <thread>

#include "api_fixture.h"
#include "k719_test/eventually.h"

namespace telvo_test {
namespace {

class Frames : public Api {};

TEST_F(Frames, SendOnOneHandleTakeOnAnother) {
    CAN_HANDLE a = open(), b = open();
    CanFrame out[3] = {frame(0x100, 1), frame(0x101, 2), frame(0x102, 3)};
    int32_t n = 3;
    ASSERT_EQ(canSend(a, out, &n), TELVO_SUCCESS);
    EXPECT_EQ(n, 3);
    CanFrame in[8]{};
    n = 8;
    ASSERT_EQ(canTake(b, in, &n), TELVO_SUCCESS);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(in[2].id, 0x102u);
    EXPECT_EQ(in[2].data[0], 3);
    n = 8;
    EXPECT_EQ(canTake(b, in, &n), TELVO_SUCCESS);
    EXPECT_EQ(n, 0) << "nothing waiting";
    // The send request carries the frames and no output; the take carries the array both ways.
    auto log = fake_net::log();
    EXPECT_EQ(log[log.size() - 3].code, CAN_IOC_SEND);
    EXPECT_EQ(log[log.size() - 3].input.size(), 48u);
    EXPECT_EQ(log[log.size() - 3].output_length, 0u);
    EXPECT_EQ(log.back().code, CAN_IOC_TAKE);
    EXPECT_EQ(log.back().input.size(), 128u);
    EXPECT_EQ(log.back().output_length, 128u);
}

TEST_F(Frames, APartlyAcceptedSendCountsTheFramesAndNoneIsBusy) {
    CAN_HANDLE a = open();
    CanFrame out[4] = {frame(1, 1), frame(2, 2), frame(3, 3), frame(4, 4)};
    options_.send_accept = 2;
    fake_net::set_options(options_);
    int32_t n = 4;
    EXPECT_EQ(canSend(a, out, &n), TELVO_SUCCESS);
    EXPECT_EQ(n, 2);
    n = 4;
    EXPECT_EQ(canWrite(a, out, &n, nullptr), TELVO_SUCCESS);
    EXPECT_EQ(n, 2);
    options_.send_accept = 0;
    fake_net::set_options(options_);
    n = 4;
    EXPECT_EQ(canSend(a, out, &n), TELVO_CONTR_BUSY);
    EXPECT_EQ(n, 0);
    n = 4;
    EXPECT_EQ(canWrite(a, out, &n, nullptr), TELVO_CONTR_BUSY);
}

TEST_F(Frames, OverlappedReadPendsAndItsResultCountsTheFrames) {
    CAN_HANDLE a = open(), b = open();
    OVERLAPPED o{};
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CanFrame in[4]{};
    int32_t n = 4;
    ASSERT_EQ(canRead(b, in, &n, &o), TELVO_IO_PENDING);
    EXPECT_EQ(n, 0);
    n = 9;
    EXPECT_EQ(canGetOverlappedResult(b, &o, &n, FALSE), TELVO_IO_INCOMPLETE);
    EXPECT_EQ(n, 0);
    CanFrame out[2] = {frame(0x10, 7), frame(0x11, 8)};
    int32_t sent = 2;
    ASSERT_EQ(canSend(a, out, &sent), TELVO_SUCCESS);
    n = 0;
    ASSERT_EQ(canGetOverlappedResult(b, &o, &n, TRUE), TELVO_SUCCESS);
    EXPECT_GE(n, 1);
    EXPECT_EQ(in[0].id, 0x10u);
    EXPECT_EQ(WaitForSingleObject(o.hEvent, 0), WAIT_OBJECT_0);
    CloseHandle(o.hEvent);
}

TEST_F(Frames, SynchronousReadWaitsForAFrame) {
    CAN_HANDLE a = open(), b = open();
    std::thread sender([&] {
        EXPECT_TRUE(k719_test::eventually([] { return fake_net::pending_reads() != 0; }));
        CanFrame out[1] = {frame(0x22, 5)};
        int32_t n = 1;
        EXPECT_EQ(canSend(a, out, &n), TELVO_SUCCESS);
    });
    CanFrame in[2]{};
    int32_t n = 2;
    EXPECT_EQ(canRead(b, in, &n, nullptr), TELVO_SUCCESS);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(in[0].id, 0x22u);
    sender.join();
}

TEST_F(Frames, OverlappedWritePendsUntilTheDriverCompletesIt) {
    options_.hold_writes = true;
    fake_net::set_options(options_);
    CAN_HANDLE a = open();
    OVERLAPPED o{};
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CanFrameX out[3]{};
    int32_t n = 3;
    ASSERT_EQ(canWriteX(a, out, &n, &o), TELVO_IO_PENDING);
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(fake_net::complete_write(0, 2));
    n = 0;
    EXPECT_EQ(canGetOverlappedResultX(a, &o, &n, TRUE), TELVO_SUCCESS);
    EXPECT_EQ(n, 2) << "bytes / 80";
    CloseHandle(o.hEvent);
}

// A read or write without OVERLAPPED that the driver does not end at the handle's timeout (this
// one keeps both pending) is given up a grace after it: the request is cancelled, and the call
// gives the timeout's result with no records, as the driver would have. The timeouts are those
// the open and the timeout commands set.
TEST_F(Frames, AReadOrWriteThatOutlastsItsTimeoutIsGivenUp) {
    options_.hold_writes = true;
    fake_net::set_options(options_);
    CAN_HANDLE a = open(0, 0, 16, 64, 200, 0);
    int32_t read_timeout = 300;
    ASSERT_EQ(canIoctl(a, CANCMD_SET_RX_TIMEOUT, &read_timeout), TELVO_SUCCESS);
    CanFrame out = frame(0x10, 1);
    int32_t n = 1;
    EXPECT_EQ(canWrite(a, &out, &n, nullptr), TELVO_TX_TIMEOUT);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(fake_net::pending_writes(), 0u) << "the write was cancelled";
    CanFrameX in[2]{};
    n = 2;
    EXPECT_EQ(canReadX(a, in, &n, nullptr), TELVO_RX_TIMEOUT);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(fake_net::pending_reads(), 0u) << "the read was cancelled";
}

TEST_F(Frames, TimestampedAndFdRecordsUseTheirOwnRequestsAndSizes) {
    CAN_HANDLE a = open(), b = open();
    CanFrameT t[2]{};
    t[0].id = 0x300;
    t[0].timestamp = 0x1122334455667788ull;
    int32_t n = 2;
    ASSERT_EQ(canSendT(a, t, &n), TELVO_SUCCESS);
    EXPECT_EQ(n, 2);
    CanFrameX x[1]{};
    x[0].id = 0x301;
    x[0].data[63] = 0xEE;
    n = 1;
    ASSERT_EQ(canWriteX(a, x, &n, nullptr), TELVO_SUCCESS);
    EXPECT_EQ(n, 1);
    CanFrameT tin[2]{};
    n = 2;
    ASSERT_EQ(canTakeT(b, tin, &n), TELVO_SUCCESS);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(tin[0].timestamp, 0x1122334455667788ull);
    CanFrameX xin[1]{};
    n = 1;
    ASSERT_EQ(canReadX(b, xin, &n, nullptr), TELVO_SUCCESS);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(xin[0].id, 0x301u);
    EXPECT_EQ(xin[0].data[63], 0xEE);
    auto codes = fake_net::codes();
    const std::vector<uint32_t> tail(codes.end() - 4, codes.end());
    EXPECT_EQ(tail, (std::vector<uint32_t>{CAN_IOC_SEND_T, CAN_IOC_WRITE_X, CAN_IOC_TAKE_T, CAN_IOC_READ_X}));
}

TEST_F(Frames, ANegativeOrHugeCountIsRefusedBeforeAnythingIsSent) {
    CAN_HANDLE a = open();
    fake_net::clear_log();
    CanFrameX x[1]{};
    for (int32_t bad : {-1, INT32_MIN, 0x7FFFFFFF}) {
        int32_t n = bad;
        EXPECT_EQ(canSendX(a, x, &n), TELVO_INVALID_PARAMETER);
        EXPECT_EQ(n, 0) << "nothing was sent";
        n = bad;
        EXPECT_EQ(canReadX(a, x, &n, nullptr), TELVO_INVALID_PARAMETER);
        EXPECT_EQ(n, 0) << "nothing was read";
    }
    EXPECT_EQ(fake_net::log().size(), 0u);
}

TEST_F(Frames, EventsTravelAsSixteenByteRecords) {
    CAN_HANDLE a = open(), b = open();
    CanEvent ev{};
    ev.id = 0x400000FF;
    ev.len = 2;
    EXPECT_EQ(canSendEvent(a, &ev), TELVO_SUCCESS);
    CanEvent got{};
    EXPECT_EQ(canReadEvent(b, &got, nullptr), TELVO_SUCCESS);
    EXPECT_EQ(got.id, 0x400000FFu);
    // A data frame read as an event is refused, with the frame left in the caller's record.
    fake_net::receive(0, 0x123, 1, 9);
    EXPECT_EQ(canReadEvent(b, &got, nullptr), TELVO_INVALID_HANDLE);
    EXPECT_EQ(got.id, 0x123u);
    // With an overlapped record the identifier is not looked at.
    fake_net::receive(0, 0x124, 1, 9);
    OVERLAPPED o{};
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(canReadEvent(b, &got, &o), TELVO_SUCCESS);
    CloseHandle(o.hEvent);
}

TEST_F(Frames, EachThreadHasItsOwnRecordFreedWhenItEnds) {
    CAN_HANDLE a = open();
    const size_t before = sim::win32::open_handles();
    std::thread worker([&] {
        CanFrame f[1]{};
        int32_t n = 1;
        EXPECT_EQ(canTake(a, f, &n), TELVO_SUCCESS);
        EXPECT_EQ(sim::win32::open_handles(), before + 1) << "the worker's event";
    });
    worker.join();
    EXPECT_EQ(sim::win32::open_handles(), before);
}

TEST_F(Frames, ARecordThatCannotBeMadeSendsNothing) {
    CAN_HANDLE a = open();
    std::thread worker([&] {
        fake_net::clear_log();
        sim::win32::inject_failure("CreateEventA", ERROR_NO_SYSTEM_RESOURCES);
        CanFrame f[1] = {frame(1, 1)};
        int32_t n = 1;
        EXPECT_EQ(canSend(a, f, &n), static_cast<uint32_t>(ERROR_NO_SYSTEM_RESOURCES));
        EXPECT_EQ(fake_net::log().size(), 0u);
        EXPECT_EQ(n, 0);
        sim::win32::inject_failure("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY);
        n = 1;
        EXPECT_EQ(canSend(a, f, &n), static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_EQ(fake_net::log().size(), 0u);
        n = 1;
        EXPECT_EQ(canSend(a, f, &n), TELVO_SUCCESS) << "the next call makes the record";
    });
    worker.join();
}

TEST_F(Frames, IdentifierAndBitRateExportsBuildTheirRecords) {
    CAN_HANDLE a = open();
    fake_net::clear_log();
    EXPECT_EQ(canIdAdd(a, 0x123), TELVO_SUCCESS);
    EXPECT_EQ(canIdDelete(a, 0x7FF), TELVO_SUCCESS);
    int32_t count = 10;
    EXPECT_EQ(canIdRegionAdd(a, 0x100, &count), TELVO_SUCCESS);
    EXPECT_EQ(count, 10) << "no output buffer: the record comes back as it was";
    EXPECT_EQ(canIdRegionDelete(a, 0x100, &count), TELVO_SUCCESS);
    EXPECT_EQ(canSetBaudrate(a, 0x2000C350u), TELVO_SUCCESS);
    auto log = fake_net::log();
    ASSERT_EQ(log.size(), 5u);
    auto words = [&](size_t i) {
        uint32_t w[2] = {};
        std::memcpy(w, log[i].input.data(), std::min<size_t>(8, log[i].input.size()));
        return std::make_pair(w[0], w[1]);
    };
    EXPECT_EQ(log[0].code, CAN_IOC_ID_RANGE);
    EXPECT_EQ(words(0), std::make_pair(0x123u, 0x123u));
    EXPECT_EQ(words(1), std::make_pair(0x800007FFu, 0x800007FFu));
    EXPECT_EQ(log[2].code, CAN_IOC_ID_REGION);
    EXPECT_EQ(log[2].output_length, 0u);
    EXPECT_EQ(words(2), std::make_pair(0x100u, 10u));
    EXPECT_EQ(words(3), std::make_pair(0x80000100u, 10u));
    EXPECT_EQ(log[4].code, CAN_IOC_SET_BAUD);
    EXPECT_EQ(words(4).first, 0x2000C350u);
    // A region the back end refuses reports a count of 0.
    fake_net::set_reply(CAN_IOC_ID_REGION, kStatusInvalidParameter);
    count = 10;
    EXPECT_EQ(canIdRegionAdd(a, 0x100, &count), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(count, 0);
    // Get requests must return their whole record.
    uint32_t baud = 0;
    EXPECT_EQ(canGetBaudrate(a, &baud), TELVO_SUCCESS);
    fake_net::set_reply(CAN_IOC_GET_BAUD, 0, 2);
    EXPECT_EQ(canGetBaudrate(a, &baud), TELVO_INVALID_PARAMETER);
}

}  // namespace
}  // namespace telvo_test
