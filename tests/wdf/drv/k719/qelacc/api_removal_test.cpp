// Opening a net of a board that was pulled out while a handle of the net is still open: the
// device waits for that handle's close before it goes, and the open fails with a result of the
// API's own, as it does once the device is gone.
#include "api_machine_fixture.h"

namespace api_machine {
namespace {

using ApiRemoval = ApiMachineTest;

TEST_F(ApiRemoval, OpeningANetOfAPulledBoardFindsNoDeviceWhileAnotherHandleIsOpen) {
    CAN_HANDLE first = open(0);
    ASSERT_NE(first, CAN_INVALID_HANDLE);
    pull_board();

    CAN_HANDLE second = nullptr;
    const uint32_t result = canOpen(0, 0, 64, 256, 0, 0, &second);
    EXPECT_EQ(result, TELVO_NET_NOT_FOUND);
    EXPECT_EQ(second, CAN_INVALID_HANDLE);
    char name[64] = {};
    ASSERT_EQ(canFormatError(result, 1, name, sizeof name), TELVO_SUCCESS);
    EXPECT_STREQ(name, "TELVO_NET_NOT_FOUND");

    EXPECT_EQ(canClose(first), TELVO_SUCCESS);
    forget(first);
    CAN_HANDLE third = nullptr;
    EXPECT_EQ(canOpen(0, 0, 64, 256, 0, 0, &third), TELVO_NET_NOT_FOUND) << "the device is gone with its last close";
}

}  // namespace
}  // namespace api_machine
