// Error captures and controller state events through the API library on the simulated machine:
// a monitor reads them in the order of their timestamps.
#include "api_machine_fixture.h"
#include "telvo_events.h"

namespace api_machine {
namespace {

constexpr uint32_t kIndex1M = 0;  // short attempts: several end within one report of the bus
constexpr int32_t kTimeout = 5000;  // ms

// A frame that nobody acknowledges raises the sender's transmit error counter by 8 an attempt
// until the net is error passive: the state events come between the captures of the attempts
// that raised them, each stamped no earlier than the capture before it.
using ErrorEvents = ApiMachineTest;

TEST_F(ErrorEvents, StateEventsAndErrorCapturesArriveInTimestampOrder) {
    CAN_HANDLE h = open(0, 0, 64, 1024, kTimeout, kTimeout);
    ASSERT_EQ(canSetBaudrate(h, kIndex1M), TELVO_SUCCESS);
    ASSERT_EQ(canIdAdd(h, CAN_EVENT_CTRL_STATE), TELVO_SUCCESS);
    ASSERT_EQ(canIdAdd(h, CAN_EVENT_ERROR_CAPTURE), TELVO_SUCCESS);
    CanFrame f = frame(0x123, 8);
    int32_t n = 1;
    ASSERT_EQ(canSend(h, &f, &n), TELVO_SUCCESS);

    uint64_t last = 0;
    unsigned captures = 0, captures_after_passive = 0;
    bool passive = false;
    while (!passive || captures_after_passive < 20) {
        CanFrameT e{};
        n = 1;
        ASSERT_EQ(canReadT(h, &e, &n, nullptr), TELVO_SUCCESS);
        ASSERT_EQ(n, 1);
        ASSERT_TRUE(e.id == CAN_EVENT_CTRL_STATE || e.id == CAN_EVENT_ERROR_CAPTURE) << std::hex << e.id;
        EXPECT_GE(e.timestamp, last) << (e.id == CAN_EVENT_CTRL_STATE ? "state event" : "error capture") << " after "
                                     << captures << " captures";
        last = e.timestamp;
        if (e.id == CAN_EVENT_ERROR_CAPTURE) {
            ++captures;
            if (passive) ++captures_after_passive;
        } else if (CAN_EV_BUS_STATE(e.data[1]) == CAN_EV_BUS_ERROR_PASSIVE) {
            passive = true;
        }
    }
    EXPECT_GE(captures, 16u) << "16 attempts make the net error passive";
}

}  // namespace
}  // namespace api_machine
