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
