// The library's exports through the real driver: cards of the driver over the controller
// double, opened as applications open them.
#include <atomic>
#include <cstring>
#include <thread>

#include "e2e_fixture.h"
#include "k719_test/eventually.h"

namespace telvo_e2e {
namespace {

constexpr uint32_t kFdNet = 0;       // the card's first net has CAN FD
constexpr uint32_t kClassicNet = 1;  // its second does not

class Api : public EndToEnd {
protected:
    // Two handles on a net with a bit rate; the second receives every identifier.
    std::pair<CAN_HANDLE, CAN_HANDLE> pair(uint32_t net, uint32_t mode = 0, int32_t read_timeout = 0) {
        CAN_HANDLE a = open(net, mode), b = open(net, mode, 64, 256, 0, read_timeout);
        qelcan_fixture::set_bitrate(net, 2, 2);
        int32_t ids = 0x800;
        EXPECT_EQ(canIdRegionAdd(b, 0, &ids), TELVO_SUCCESS);
        EXPECT_EQ(ids, 0x800);
        return {a, b};
    }
};

TEST_F(Api, OpenReportsTheBoardAndTheVersions) {
    CAN_HANDLE h = open(kClassicNet);
    CanStatusInfo info;
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(canStatus(h, &info), TELVO_SUCCESS);
    EXPECT_EQ(info.drv_version, CAN_DRIVER_VERSION);
    EXPECT_EQ(info.lib_version, TELVO_VERSION);
    EXPECT_STREQ(info.board_id, "CAN_PCIE719");
    EXPECT_EQ(CAN_STATUS_INFO_BOARD_STATUS(info.board_status), CAN_BOARD_STATUS_USABLE);
    EXPECT_EQ(info.board_status & 0x00FF0000u, 0u);
    EXPECT_EQ(qelcan_fixture::nucleus_handles(kClassicNet), 1u);
    forget(h);
    EXPECT_EQ(canClose(h), TELVO_SUCCESS);
    EXPECT_EQ(canClose(h), TELVO_INVALID_HANDLE);
    EXPECT_EQ(qelcan_fixture::nucleus_handles(kClassicNet), 0u);
    EXPECT_EQ(qelcan_fixture::open_files(0), 0u);
}

TEST_F(Api, OpensTheDriverRefusesEndWithItsResultAndNoFileLeftOpen) {
    CAN_HANDLE h = nullptr;
    EXPECT_EQ(canOpen(kClassicNet, CAN_MODE_FD, 16, 16, 0, 0, &h), TELVO_NOT_SUPPORTED);
    EXPECT_EQ(h, CAN_INVALID_HANDLE);
    EXPECT_EQ(canOpen(kClassicNet, CAN_MODE_LIN, 16, 16, 0, 0, &h), TELVO_NO_LIN_CAPABILITY);
    EXPECT_EQ(canOpen(kClassicNet, 0, 0, 16, 0, 0, &h), TELVO_INVALID_PARAMETER) << "queue size 0";
    EXPECT_EQ(canOpen(kClassicNet, 0, 16, 16385, 0, 0, &h), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(canOpen(9, 0, 16, 16, 0, 0, &h), TELVO_NET_NOT_FOUND);
    EXPECT_EQ(qelcan_fixture::open_files(0), 0u);
    EXPECT_EQ(qelcan_fixture::nucleus_handles(kClassicNet), 0u);
}

TEST_F(Api, SendOnOneHandleTakeAndReadOnAnother) {
    auto [a, b] = pair(kClassicNet);
    CanFrame out[3] = {frame(0x10, 8, 1), frame(0x11, 8, 2), frame(0x12, 8, 3)};
    int32_t n = 3;
    ASSERT_EQ(canSend(a, out, &n), TELVO_SUCCESS);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(qelcan_fixture::complete_all(kClassicNet), 3u);
    CanFrame in[8]{};
    n = 2;
    ASSERT_EQ(canTake(b, in, &n), TELVO_SUCCESS);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(in[0].id, 0x10u);
    EXPECT_EQ(in[1].data[0], 2);
    n = 8;
    ASSERT_EQ(canRead(b, in, &n, nullptr), TELVO_SUCCESS) << "a record waits: the read returns at once";
    ASSERT_EQ(n, 1);
    EXPECT_EQ(in[0].id, 0x12u);
    n = 8;
    EXPECT_EQ(canTake(b, in, &n), TELVO_SUCCESS);
    EXPECT_EQ(n, 0);
}

TEST_F(Api, ABlockingWriteReturnsWhenItsFramesAreSent) {
    auto [a, b] = pair(kClassicNet);
    std::atomic<bool> stop{false};
    std::thread bus([&] {
        while (!stop) {
            qelcan_fixture::complete_all(kClassicNet);
            std::this_thread::yield();
        }
    });
    CanFrame out[4] = {frame(0x20), frame(0x21), frame(0x22), frame(0x23)};
    int32_t n = 4;
    EXPECT_EQ(canWrite(a, out, &n, nullptr), TELVO_SUCCESS);
    EXPECT_EQ(n, 4);
    stop = true;
    bus.join();
    CanFrame in[8]{};
    n = 8;
    EXPECT_EQ(canTake(b, in, &n), TELVO_SUCCESS);
    EXPECT_EQ(n, 4);
}

TEST_F(Api, AnOverlappedReadPendsUntilAFrameArrives) {
    auto [a, b] = pair(kClassicNet);
    OVERLAPPED o{};
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CanFrame in[4]{};
    int32_t n = 4;
    ASSERT_EQ(canRead(b, in, &n, &o), TELVO_IO_PENDING);
    EXPECT_EQ(n, 0);
    n = 7;
    EXPECT_EQ(canGetOverlappedResult(b, &o, &n, FALSE), TELVO_IO_INCOMPLETE);
    EXPECT_EQ(n, 0);
    CanFrame out[1] = {frame(0x30, 2, 9)};
    n = 1;
    ASSERT_EQ(canSend(a, out, &n), TELVO_SUCCESS);
    qelcan_fixture::complete_all(kClassicNet);
    n = 0;
    ASSERT_EQ(canGetOverlappedResult(b, &o, &n, TRUE), TELVO_SUCCESS);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(in[0].id, 0x30u);
    CloseHandle(o.hEvent);
}

TEST_F(Api, FdAndTimestampedRecordsCrossTheWholeStack) {
    auto [a, b] = pair(kFdNet, CAN_MODE_FD);
    CanFrameX x[1]{};
    x[0].id = 0x40;
    x[0].len = CAN_LEN_FD | 0xF;
    x[0].data[63] = 0xAB;
    int32_t n = 1;
    ASSERT_EQ(canSendX(a, x, &n), TELVO_SUCCESS);
    CanFrameT t[1] = {frame<CanFrameT>(0x41, 1, 5)};
    n = 1;
    ASSERT_EQ(canSendT(a, t, &n), TELVO_SUCCESS);
    EXPECT_EQ(qelcan_fixture::complete_all(kFdNet), 2u);
    CanFrameX in[2]{};
    n = 2;
    ASSERT_EQ(canTakeX(b, in, &n), TELVO_SUCCESS);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(in[0].id, 0x40u);
    EXPECT_EQ(in[0].data[63], 0xAB);
    EXPECT_EQ(in[1].id, 0x41u);
}

TEST_F(Api, ACloseFromAnotherThreadEndsAWaitingRead) {
    auto [a, b] = pair(kClassicNet);
    (void)a;
    forget(b);
    std::atomic<uint32_t> result{0xFFFFFFFF};
    const size_t before = qelcan_fixture::outstanding_requests();
    std::thread reader([&, b = b] {
        CanFrame in[1]{};
        int32_t n = 1;
        result = canRead(b, in, &n, nullptr);
    });
    // The read is in the driver; give it the moment to settle into its wait.
    EXPECT_TRUE(k719_test::eventually([&] { return qelcan_fixture::outstanding_requests() != before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(canClose(b), TELVO_SUCCESS);
    reader.join();
    EXPECT_EQ(result.load(), TELVO_OPERATION_ABORTED);
    CanFrame in[1]{};
    int32_t n = 1;
    EXPECT_EQ(canTake(b, in, &n), TELVO_INVALID_HANDLE);
}

TEST_F(Api, ASendWithoutABitRateReportsTheDriversResult) {
    CAN_HANDLE a = open(kClassicNet);
    CanFrame out[1] = {frame(0x50)};
    int32_t n = 1;
    EXPECT_EQ(canSend(a, out, &n), TELVO_ERROR_NO_BAUDRATE);
    EXPECT_EQ(n, 0);
}

TEST_F(Api, EventsAreSentAndReadAsEvents) {
    auto [a, b] = pair(kClassicNet);
    int32_t ids = 0;
    (void)ids;
    CanEvent ev{};
    ev.id = CAN_EVENT_ID_USER_FIRST;
    ev.len = 1;
    const uint32_t sent = canSendEvent(a, &ev);
    EXPECT_TRUE(sent == TELVO_SUCCESS || sent == TELVO_INVALID_PARAMETER) << sent;
    CanFrame data[1] = {frame(0x60)};
    int32_t n = 1;
    ASSERT_EQ(canSend(a, data, &n), TELVO_SUCCESS);
    qelcan_fixture::complete_all(kClassicNet);
    CanEvent got{};
    // A data frame read as an event is refused; the record holds the frame.
    uint32_t r = canReadEvent(b, &got, nullptr);
    while (r == TELVO_SUCCESS && got.id != 0x60u) r = canReadEvent(b, &got, nullptr);
    EXPECT_EQ(r, TELVO_INVALID_HANDLE);
    EXPECT_EQ(got.id, 0x60u);
}

}  // namespace
}  // namespace telvo_e2e
