// The driver's lock order (qelcan_card.h) as the kernel's lock checker holds it to: a driver
// routine that takes a net's mutex in a thread that holds a card-level lock stops the machine at
// once, although no other thread was there to deadlock with it in this run, and the report names
// the driver's sites of both orders.
#include "device_client.h"

namespace {

class LockOrderDeathTest : public device_client::DeviceClientTest {
protected:
    // Setting a bit rate takes the card's timestamp mutex inside the net's mutex (the event that
    // announces the new rate carries the time); the bus-load routine run while the timestamp
    // mutex is held takes them the other way round.
    void net_mutex_under_the_timestamp_mutex() {
        ASSERT_EQ(frame_client::boot(), 0);
        HANDLE h = open_net(0);
        ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), 0u);
        frame_client::busload_routine_under_timestamp_mutex(0);
    }
};

TEST_F(LockOrderDeathTest, ANetMutexUnderACardLevelLockStopsTheMachineWithBothSites) {
    if (!frame_client::lock_checker_on()) GTEST_SKIP() << "the lock checker is off in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(net_mutex_under_the_timestamp_mutex(),
                 "lock order inverted.*class initialised at new_net.*nucleus_busload.cpp.*while this thread holds"
                 ".*class initialised at can_board_attach.*busload_routine_under_timestamp_mutex"
                 ".*opposite order was seen before.*qelacc_timestamp.cpp");
}

}  // namespace
