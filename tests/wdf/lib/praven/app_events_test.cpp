// Controller state events through libpraven.so on a machine of their own: only net 0 is on the
// bus, so a frame it sends is never acknowledged and its controller goes error passive (a
// transmitter that hears no acknowledgement never goes bus-off).
#include "app_peer.h"

namespace praven_app {
namespace {

TEST(Events, MultiReadReportsTheBusStateTheControllerReports) {
    ASSERT_EQ(canCalSetBaudrate(kLibraryNet, kBaud), CAL_SUCCESS);
    CalMultiHandle *events = canCalMultiOpen(kLibraryNet, CAL_MULTI_FLAG_EVENTS, 64, kTimeout);
    ASSERT_NE(events, nullptr);
    // The same events as telvo gives them, to see the state each one carries.
    CAN_HANDLE raw = CAN_INVALID_HANDLE;
    ASSERT_EQ(canOpen(kLibraryNet, 0, 8, 64, kTimeout, kTimeout, &raw), TELVO_SUCCESS);
    ASSERT_EQ(canIdAdd(raw, static_cast<int32_t>(CAN_EVENT_CTRL_STATE)), TELVO_SUCCESS);

    CAN_HANDLE sender = CAN_INVALID_HANDLE;
    ASSERT_EQ(canOpen(kLibraryNet, 0, 8, 8, 1000, kTimeout, &sender), TELVO_SUCCESS);
    CanFrame frame{};
    frame.id = 0x100;
    frame.len = 1;
    int32_t count = 1;
    canWrite(sender, &frame, &count, nullptr);  // unacknowledged: ends with the write timeout

    // bus state (bits 6-7 of byte 1) -> what canCalMultiRead gives for the event
    constexpr int32_t kExpected[4] = {CAL_OTHER_EVENT, CAL_ERROR_PASSIVE, CAL_ERROR_PASSIVE, CAL_BUS_OFF};
    bool passive = false;
    for (int i = 0; i < 16 && !passive; ++i) {
        CanFrame event{};
        count = 1;
        ASSERT_EQ(canRead(raw, &event, &count, nullptr), TELVO_SUCCESS) << "event " << i;
        const unsigned state = CAN_EV_BUS_STATE(event.data[1]);
        int32_t id = -1, length = -1;
        uint8_t data[8] = {};
        EXPECT_EQ(canCalMultiRead(events, &id, &length, data), kExpected[state]) << "bus state " << state;
        passive = state == CAN_EV_BUS_ERROR_PASSIVE;
    }
    EXPECT_TRUE(passive) << "the controller went error passive";

    EXPECT_EQ(canClose(sender), TELVO_SUCCESS);
    EXPECT_EQ(canClose(raw), TELVO_SUCCESS);
    EXPECT_EQ(canCalMultiClose(events), CAL_SUCCESS);
}

}  // namespace
}  // namespace praven_app
