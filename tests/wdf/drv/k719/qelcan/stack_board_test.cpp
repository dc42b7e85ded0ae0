// A board that stops answering without a removal event, and what its registers tell then, seen
// through the API library.
#include "stack_fixture.h"

namespace stack_test {
namespace {

using StackBoard = Stack;

constexpr uint32_t kBaud500k = 2;

TEST_F(StackBoard, ACloseWithAWriteInFlightEndsWhenTheBoardStopsAnswering) {
    ASSERT_EQ(frame_client::boot(1), 0);
    CAN_HANDLE h = open(0);
    ASSERT_EQ(canSetBaudrate(h, kBaud500k), TELVO_SUCCESS);
    CanFrame f{};
    f.id = 0x123;
    f.len = 2;
    int32_t count = 1;
    ASSERT_EQ(canSend(h, &f, &count), TELVO_SUCCESS);  // nobody on the bus acknowledges it
    ASSERT_TRUE(eventually([] { return frame_client::in_flight(0) == 1; }));

    frame_client::board_dies(0);
    forget(h);
    Bounded closed([h] { return canClose(h); });
    ASSERT_TRUE(closed.ended()) << "the close waits for a board that will never answer";
    EXPECT_EQ(closed.result(), TELVO_SUCCESS);
}

// The timeouts of a board's nets run on the board's own timer. A board that stops answering
// raises no timer message any more: a read and a write waiting on it still end with their
// timeouts' results, the board is taken as down, and later reads, writes and bit rates are
// refused instead of waiting for ever or reporting a bit rate set.
TEST_F(StackBoard, ReadAndWriteTimeoutsEndWhenTheBoardStopsAnswering) {
    ASSERT_EQ(frame_client::boot(1), 0);
    constexpr int32_t kTimeout = 2000;  // ms
    CAN_HANDLE h = open(0, 0, 16, 64, kTimeout, kTimeout);
    ASSERT_EQ(canSetBaudrate(h, kBaud500k), TELVO_SUCCESS);
    Bounded read([h] {
        CanFrame in{};
        int32_t count = 1;
        return canRead(h, &in, &count, nullptr);
    });
    Bounded write([h] {
        CanFrame f{};
        f.id = 0x123;
        f.len = 2;
        int32_t count = 1;
        return canWrite(h, &f, &count, nullptr);  // nobody on the bus acknowledges it
    });
    ASSERT_TRUE(eventually([] { return frame_client::read_pending(0) && frame_client::in_flight(0) == 1; }));

    frame_client::board_dies(0);
    ASSERT_TRUE(read.ended()) << "the read waits for the board's timer";
    EXPECT_EQ(read.result(), TELVO_RX_TIMEOUT);
    ASSERT_TRUE(write.ended()) << "the write waits for the board's timer";
    EXPECT_EQ(write.result(), TELVO_TX_TIMEOUT);
    EXPECT_TRUE(frame_client::board_down(0));

    EXPECT_EQ(canSetBaudrate(h, kBaud500k), TELVO_WRONG_DEVICE_STATE);
    CanFrame f{};
    int32_t count = 1;
    EXPECT_EQ(canRead(h, &f, &count, nullptr), TELVO_WRONG_DEVICE_STATE);
    count = 1;
    EXPECT_EQ(canWrite(h, &f, &count, nullptr), TELVO_WRONG_DEVICE_STATE);
    forget(h);
    Bounded closed([h] { return canClose(h); });
    ASSERT_TRUE(closed.ended());
    EXPECT_EQ(closed.result(), TELVO_SUCCESS);
}

// What a net received before its board stopped answering is still read; only a read that would
// wait for the board is refused.
TEST_F(StackBoard, FramesReceivedBeforeTheBoardStoppedAnsweringAreStillRead) {
    ASSERT_EQ(frame_client::boot(1), 0);
    frame_client::peer_attach();
    CAN_HANDLE h = open(0, 0, 16, 64, 2000, 2000);
    ASSERT_EQ(canSetBaudrate(h, kBaud500k), TELVO_SUCCESS);
    ASSERT_EQ(canIdAdd(h, 0x55), TELVO_SUCCESS);
    frame_client::peer_send(0x55, 3);
    ASSERT_TRUE(eventually([h] {
        uint32_t waiting = 0;
        return canIoctl(h, CANCMD_GET_RX_COUNT, &waiting) == TELVO_SUCCESS && waiting == 1;
    }));

    frame_client::board_dies(0);
    ASSERT_TRUE(eventually([] { return frame_client::board_down(0); }));
    CanFrame in{};
    int32_t count = 1;
    ASSERT_EQ(canRead(h, &in, &count, nullptr), TELVO_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(in.id, 0x55u);
    EXPECT_EQ(in.len, 3);
    count = 1;
    EXPECT_EQ(canRead(h, &in, &count, nullptr), TELVO_WRONG_DEVICE_STATE);
}

// The first request after the board stopped answering notices it: a bit rate is not set.
TEST_F(StackBoard, ABitRateOnABoardThatStoppedAnsweringIsRefused) {
    ASSERT_EQ(frame_client::boot(1), 0);
    CAN_HANDLE h = open(0);
    CAN_HANDLE lin = open(4, CAN_MODE_LIN);
    frame_client::board_dies(0);
    EXPECT_EQ(canSetBaudrate(h, kBaud500k), TELVO_WRONG_DEVICE_STATE);
    EXPECT_EQ(canSetBaudrate(lin, CAN_BAUD_NUMERIC | 19200), TELVO_WRONG_DEVICE_STATE);
    EXPECT_TRUE(frame_client::board_down(0));
}

// Registers of a board that stops answering read all ones: the error-injection information
// reports no more units than the driver can give out, and never a free count above them.
TEST_F(StackBoard, ErrorInjectionInformationStaysWithinTheUnitsTheDriverGivesOut) {
    ASSERT_EQ(frame_client::boot(1), 0);
    CAN_HANDLE h = open(0);
    uint32_t units[2] = {};
    for (uint32_t &u : units) ASSERT_EQ(canIoctl(h, CANCMD_EI_ALLOC, &u), TELVO_SUCCESS);
    CanEiInfo info{};
    info.handle = units[0];
    ASSERT_EQ(canIoctl(h, CANCMD_EI_INFO, &info), TELVO_SUCCESS);
    EXPECT_EQ(info.unit_count, 4);
    EXPECT_EQ(info.free_count, 2);

    frame_client::board_dies(0);
    info = CanEiInfo{};
    info.handle = units[0];
    ASSERT_EQ(canIoctl(h, CANCMD_EI_INFO, &info), TELVO_SUCCESS);
    EXPECT_EQ(info.unit_count, CAN_EI_UNIT_MAX);
    EXPECT_EQ(info.free_count, CAN_EI_UNIT_MAX - 2);
}

}  // namespace
}  // namespace stack_test
