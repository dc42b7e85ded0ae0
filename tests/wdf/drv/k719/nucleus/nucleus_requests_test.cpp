// Transmit objects, their schedule and the bus statistics driven by an application through the
// driver's request interface (user-mode stand-in, card fixture over the controller double).
#include "net_client.h"
#include "telvo_events.h"

namespace qelcan_test {
namespace {

class ObjectRequests : public NetTest {};

TEST_F(ObjectRequests, AnApplicationCreatesAnswersSchedulesAndCounts) {
    HANDLE h = open_net(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    qelcan_fixture::set_bitrate(0);

    const CanFrame objects[2] = {frame(0x100, 8, 0x11), frame(0x200, 2, 0x22)};
    ASSERT_EQ(request(h, CAN_IOC_OBJ_CREATE, objects, sizeof objects, nullptr, 0), kOk);
    EXPECT_EQ(set(h, CAN_IOC_OBJ_CREATE, objects[1]), static_cast<DWORD>(TELVO_ID_ALREADY_ENABLED));
    EXPECT_EQ(set(h, CAN_IOC_OBJ_AUTOANSWER_ON, frame(0x201)), static_cast<DWORD>(TELVO_ID_NOT_ENABLED));
    ASSERT_EQ(set(h, CAN_IOC_OBJ_AUTOANSWER_ON, frame(0x200)), kOk);
    EXPECT_EQ(qelcan_fixture::post_rx(0, frame<CanFrameX>(0x200, CAN_LEN_RTR)), 0);

    // Counter 8-bit up in byte 1, sent once at the start.
    const CanTxSchedule schedule{0x100, (1u << CAN_SCHED_COUNTER_MODE_SHIFT) | (1u << CAN_SCHED_COUNTER_POS_SHIFT),
                                 0, 0, 0x40, 0x41};
    ASSERT_EQ(set(h, CAN_IOC_OBJ_SCHEDULE, schedule), kOk);
    ASSERT_EQ(request(h, CAN_IOC_SCHED_START, nullptr, 0, nullptr, 0), kOk);
    qelcan_fixture::complete_all(0);
    const auto sent = qelcan_fixture::sent(0);
    // With the net's time offset the scheduled copy goes to the timestamped FIFO, finished first.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, 0x100u);
    EXPECT_EQ(sent[0].data[0], 0x11);
    EXPECT_EQ(sent[0].data[1], 0x40);
    EXPECT_EQ(sent[1].id, 0x200u);
    EXPECT_EQ(sent[1].data[0], 0x22);
    ASSERT_EQ(request(h, CAN_IOC_SCHED_STOP, nullptr, 0, nullptr, 0), kOk);
    EXPECT_EQ(request(h, CAN_IOC_SCHED_STOP, nullptr, 0, nullptr, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    CanBusCounters counters{};
    ASSERT_EQ(get(h, CAN_IOC_GET_BUS_STATS, &counters), kOk);
    EXPECT_EQ(counters.rx_frames[CAN_BUSCNT_STD_RTR], 1u);
    EXPECT_EQ(counters.tx_frames[CAN_BUSCNT_STD_DATA], 2u);
    EXPECT_EQ(counters.tx_bytes, 10u);
    ASSERT_EQ(request(h, CAN_IOC_RESET_BUS_STATS, nullptr, 0, nullptr, 0), kOk);
    ASSERT_EQ(get(h, CAN_IOC_GET_BUS_STATS, &counters), kOk);
    EXPECT_EQ(counters.bit_count, 0u);

    HANDLE other = open_net(0);
    EXPECT_EQ(set(other, CAN_IOC_OBJ_DESTROY, frame(0x100)), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(request(h, CAN_IOC_OBJ_DESTROY, objects, sizeof objects, nullptr, 0), kOk);
    EXPECT_EQ(set(other, CAN_IOC_OBJ_CREATE, objects[0]), kOk);
}

}  // namespace
}  // namespace qelcan_test
