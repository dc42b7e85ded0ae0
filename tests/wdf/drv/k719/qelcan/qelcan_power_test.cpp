// Power transitions and removal seen from user mode: requests pending while the system sleeps or
// the board is pulled end cancelled, bit rates are gone after a return, identifier filters are
// programmed again, and requests flow again after a return and after a rebalance.
#include "device_client.h"

namespace {

using namespace device_client;
using PowerTest = DeviceClientTest;

TEST_F(PowerTest, SleepEndsPendingRequestsAndTheReturnRestoresFiltersButNotTheBitRate) {
    ASSERT_EQ(frame_client::boot(), 0);
    HANDLE h = open_net(0);
    ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), 0u);
    ASSERT_EQ(set(h, CAN_IOC_ID_RANGE, CanIdRange{0x100, 0x10F}), 0u);

    // Nobody on the bus acknowledges: the frame stays in the core's transmit FIFO.
    Pending read, write;
    issue(h, CAN_IOC_READ, read, nullptr, 0, sizeof(CanFrame));
    CanFrame f{};
    f.id = 0x100;
    f.len = 1;
    issue(h, CAN_IOC_WRITE, write, &f, sizeof f, 0);
    ASSERT_EQ(read.issue_error, static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(write.issue_error, static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(eventually([] { return frame_client::in_flight(0) == 1; }));

    ASSERT_EQ(frame_client::suspend(4), 0);
    EXPECT_EQ(read.status(), kCancelled);
    EXPECT_EQ(write.status(), kCancelled);
    EXPECT_EQ(frame_client::in_flight(0), 0u);
    EXPECT_EQ(frame_client::card_power_state(0), 4u);

    ASSERT_EQ(frame_client::resume(), 0);
    EXPECT_EQ(frame_client::card_power_state(0), 1u);
    EXPECT_FALSE(frame_client::board_down(0));
    EXPECT_EQ(status(h), 0u) << "the queue runs again";
    EXPECT_EQ(request(h, CAN_IOC_SEND, &f, sizeof f, nullptr, 0), TELVO_ERROR_NO_BAUDRATE)
        << "the bit rate must be set again";
    ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), 0u);
    frame_client::peer_attach();
    EXPECT_EQ(request(h, CAN_IOC_SEND, &f, sizeof f, nullptr, 0), 0u);

    // The identifier filters hold after the return: of two frames from the bus the read gets the
    // one in the range.
    Pending again;
    issue(h, CAN_IOC_READ, again, nullptr, 0, sizeof(CanFrame));
    frame_client::peer_send(0x200, 2);
    frame_client::peer_send(0x105, 2);
    ASSERT_TRUE(frame_client::peer_wait_sent(2));
    const CanFrame got = received(again);
    EXPECT_EQ(got.id, 0x105u);
    EXPECT_EQ(got.len, 2u);
    EXPECT_EQ(got.data[0], 0x05u);
}

TEST_F(PowerTest, AfterAReturnFromD3TheNetTakesOnlyWhatTheBoardReportsAnew) {
    ASSERT_EQ(frame_client::boot(), 0);
    HANDLE h = open_net(0);
    ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), 0u);
    ASSERT_EQ(set(h, CAN_IOC_ID_RANGE, CanIdRange{0x100, 0x10F}), 0u);
    frame_client::peer_attach();
    CanFrame f{};
    f.id = 0x102;
    f.len = 0;
    // Traffic before the sleep: a frame received, a frame sent.
    Pending before;
    issue(h, CAN_IOC_READ, before, nullptr, 0, sizeof(CanFrame));
    frame_client::peer_send(0x101, 1);
    EXPECT_EQ(received(before).id, 0x101u);
    ASSERT_EQ(request(h, CAN_IOC_SEND, &f, sizeof f, nullptr, 0), 0u);
    ASSERT_TRUE(eventually([] { return frame_client::in_flight(0) == 0; }));

    ASSERT_EQ(frame_client::suspend(4), 0);
    ASSERT_EQ(frame_client::resume(), 0);
    ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), 0u);
    Pending after;
    issue(h, CAN_IOC_READ, after, nullptr, 0, sizeof(CanFrame));
    frame_client::peer_send(0x103, 1);
    EXPECT_EQ(received(after).id, 0x103u) << "the frame of before the sleep is not taken again";
    ASSERT_EQ(request(h, CAN_IOC_SEND, &f, sizeof f, nullptr, 0), 0u);
    EXPECT_TRUE(eventually([] { return frame_client::in_flight(0) == 0; })) << "the board reports it sent";
}

TEST_F(PowerTest, EachSleepStateLeavesItsPowerStateAndTheReturnLetsRequestsIn) {
    ASSERT_EQ(frame_client::boot(), 0);
    HANDLE h = open_net(1);
    const struct {
        int target;
        uint32_t power;
    } cases[] = {{2, 2}, {3, 3}, {4, 4}, {6, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_EQ(frame_client::suspend(c.target), 0);
        EXPECT_EQ(frame_client::card_power_state(0), c.power);
        EXPECT_FALSE(frame_client::board_down(0)) << "only the final power-down marks the board down";
        ASSERT_EQ(frame_client::resume(), 0);
        EXPECT_EQ(frame_client::card_power_state(0), 1u);
        EXPECT_EQ(status(h), 0u);
    }
}

TEST_F(PowerTest, ARebalanceLetsRequestsInAgain) {
    ASSERT_EQ(frame_client::boot(), 0);
    HANDLE h = open_net(0);
    close(h);
    ASSERT_EQ(frame_client::rebalance(0), 0);
    EXPECT_EQ(frame_client::io_mappings(), 1u);
    h = open_net(0);
    EXPECT_EQ(status(h), 0u);
    EXPECT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), 0u);
}

// Files open across a rebalance keep their nets and feature words: the pending read and write end
// cancelled, the bit rate must be set again, and then the CAN file sends and receives through the
// filter it set before on the moved window, closes and lets the machine shut down without a leak.
TEST_F(PowerTest, AFileOpenAcrossARebalanceKeepsWorkingOnTheMovedWindow) {
    ASSERT_EQ(frame_client::boot(), 0);
    HANDLE h = open_net(0);
    ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), 0u);
    ASSERT_EQ(set(h, CAN_IOC_ID_RANGE, CanIdRange{0x100, 0x10F}), 0u);
    CanFrame f{};
    f.id = 0x123;
    f.len = 1;
    f.data[0] = 0x5A;
    // Nobody on the bus acknowledges yet: the write stays in the core's transmit FIFO.
    Pending read, write;
    issue(h, CAN_IOC_READ, read, nullptr, 0, sizeof(CanFrame));
    issue(h, CAN_IOC_WRITE, write, &f, sizeof f, 0);
    ASSERT_EQ(read.issue_error, static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(write.issue_error, static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(eventually([] { return frame_client::in_flight(0) == 1; }));
    HANDLE lin = open_net(4, CAN_MODE_LIN);
    uint16_t can_features = 0, lin_features = 0;
    ASSERT_EQ(status(h, &can_features), 0u);
    ASSERT_EQ(status(lin, &lin_features), 0u);

    ASSERT_EQ(frame_client::rebalance(0), 0);
    EXPECT_EQ(read.status(), kCancelled);
    EXPECT_EQ(write.status(), kCancelled);
    EXPECT_EQ(frame_client::in_flight(0), 0u);
    EXPECT_EQ(frame_client::io_mappings(), 1u) << "the old window is given back";
    for (uint32_t net : {0u, 4u})
        EXPECT_TRUE(frame_client::net_in_window(net)) << "net " << net << " reaches its core through the moved window";
    EXPECT_EQ(frame_client::card_power_state(0), 1u);
    EXPECT_FALSE(frame_client::board_down(0));
    uint16_t features = 0;
    EXPECT_EQ(status(h, &features), 0u) << "the queue runs again";
    EXPECT_EQ(features, can_features);
    EXPECT_EQ(status(lin, &features), 0u);
    EXPECT_EQ(features, lin_features);
    close(lin);

    EXPECT_EQ(request(h, CAN_IOC_SEND, &f, sizeof f, nullptr, 0), TELVO_ERROR_NO_BAUDRATE)
        << "the bit rate must be set again";
    ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), 0u);
    frame_client::peer_attach();
    ASSERT_EQ(request(h, CAN_IOC_SEND, &f, sizeof f, nullptr, 0), 0u);
    ASSERT_TRUE(frame_client::peer_wait_received(1)) << "the frame reaches the bus";
    EXPECT_EQ(frame_client::peer_received_ids(), std::vector<uint32_t>{0x123u});
    EXPECT_TRUE(eventually([] { return frame_client::in_flight(0) == 0; })) << "the board reports it sent";

    Pending after;
    issue(h, CAN_IOC_READ, after, nullptr, 0, sizeof(CanFrame));
    frame_client::peer_send(0x200, 2);
    frame_client::peer_send(0x105, 2);
    ASSERT_TRUE(frame_client::peer_wait_sent(2));
    const CanFrame got = received(after);
    EXPECT_EQ(got.id, 0x105u) << "the identifier filter of the file holds";
    EXPECT_EQ(got.len, 2u);
    EXPECT_EQ(got.data[0], 0x05u);

    close(h);
    frame_client::shutdown();
    EXPECT_EQ(frame_client::io_mappings(), 0u);
    EXPECT_EQ(frame_client::driver_pool_blocks(), 0u);
}

TEST_F(PowerTest, ASurpriseRemovalEndsRequestsInFlightAndTheLastCloseReleasesTheCard) {
    ASSERT_EQ(frame_client::boot(), 0);
    HANDLE h = open_net(0);
    HANDLE other = open_net(3);
    ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), 0u);
    Pending read, write;
    issue(h, CAN_IOC_READ, read, nullptr, 0, sizeof(CanFrame));
    CanFrame f{};
    f.id = 0x7;
    f.len = 0;
    issue(h, CAN_IOC_WRITE, write, &f, sizeof f, 0);
    ASSERT_EQ(read.issue_error, static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(write.issue_error, static_cast<DWORD>(ERROR_IO_PENDING));

    frame_client::surprise_remove(0);
    EXPECT_TRUE(read.finished());
    EXPECT_TRUE(write.finished());
    EXPECT_EQ(read.status(), kCancelled);
    EXPECT_EQ(write.status(), kCancelled);
    EXPECT_NE(status(h), 0u) << "the device takes no request any more";
    EXPECT_EQ(frame_client::io_mappings(), 1u) << "open files keep the nets and their registers";

    close(h);
    EXPECT_EQ(frame_client::io_mappings(), 1u);
    close(other);
    EXPECT_TRUE(eventually([] { return frame_client::io_mappings() == 0; }));
    EXPECT_TRUE(eventually([] { return frame_client::driver_pool_blocks() == 0; }));
}

}  // namespace
