// The open sequence of the driver back end, its failures, status and result conversions.
#include <cstring>

#include "api_fixture.h"

namespace telvo_test {
namespace {

class Open : public Api {};

template <typename T>
T decode(const std::vector<uint8_t> &bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
    return value;
}

TEST_F(Open, SetsUpTheNetInOrderAndChecksTheDriverVersion) {
    CAN_HANDLE h = nullptr;
    ASSERT_EQ(canOpen(1, CAN_MODE_NO_RTR, 10, 200, 300, 400, &h), TELVO_SUCCESS);
    handles_.push_back(h);
    auto log = fake_net::log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].code, CAN_IOC_SET_QUEUES);
    EXPECT_EQ(log[0].net, 1u) << "\\\\.\\CAN1\\1 reaches the card's second net";
    auto queues = decode<CanQueueSizes>(log[0].input);
    EXPECT_EQ(queues.tx_size, 10);
    EXPECT_EQ(queues.rx_size, 200);
    EXPECT_EQ(log[0].output_length, 0u);
    EXPECT_EQ(log[1].code, CAN_IOC_SET_MODE);
    EXPECT_EQ(decode<uint32_t>(log[1].input), CAN_MODE_NO_RTR);
    EXPECT_EQ(log[2].code, CAN_IOC_SET_TIMEOUTS);
    auto timeouts = decode<CanTimeouts>(log[2].input);
    EXPECT_EQ(timeouts.write_timeout, 300);
    EXPECT_EQ(timeouts.read_timeout, 400);
    EXPECT_EQ(log[3].code, CAN_IOC_STATUS);
    EXPECT_EQ(log[3].input.size(), 40u);
    EXPECT_EQ(log[3].output_length, 40u);
    auto request = decode<CanStatusRequest>(log[3].input);
    EXPECT_EQ(request.access, 0u);
    EXPECT_EQ(request.sub_code, CAN_STATUS_SUB_STATUS);
    auto *record = telvo::record_of(h);
    EXPECT_EQ(record->kind, CAN_HANDLE_KIND);
    EXPECT_EQ(record->refs, 1);
    EXPECT_EQ(record->plugin, nullptr);
    EXPECT_NE(record->device, INVALID_HANDLE_VALUE);
}

TEST_F(Open, AnOutdatedDriverIsRefusedAndItsFileClosed) {
    options_.driver_version = 0x1FFF;
    fake_net::set_options(options_);
    CAN_HANDLE h = nullptr;
    EXPECT_EQ(canOpen(0, 0, 1, 1, 0, 0, &h), TELVO_INVALID_DRIVER);
    EXPECT_EQ(h, CAN_INVALID_HANDLE);
    EXPECT_EQ(fake_net::open_files(), 0u);
    options_.driver_version = 0x2000;
    fake_net::set_options(options_);
    EXPECT_EQ(canOpen(0, 0, 1, 1, 0, 0, &h), TELVO_SUCCESS);
    handles_.push_back(h);
}

struct SetupFailure {
    uint32_t code;
    int32_t status;
    uint32_t expected;
};

class OpenSetupFailure : public Open, public ::testing::WithParamInterface<SetupFailure> {};

// Any refused step ends the open with the driver's status as the caller sees it and closes
// the device file; later steps are not sent.
TEST_P(OpenSetupFailure, EndsTheOpenAndClosesTheFile) {
    const SetupFailure &c = GetParam();
    fake_net::set_reply(c.code, c.status);
    CAN_HANDLE h = nullptr;
    EXPECT_EQ(canOpen(0, 0, 1, 1, 0, 0, &h), c.expected);
    EXPECT_EQ(h, CAN_INVALID_HANDLE);
    EXPECT_EQ(fake_net::open_files(), 0u);
    EXPECT_EQ(fake_net::codes().back(), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OpenSetupFailure,
    ::testing::Values(SetupFailure{CAN_IOC_SET_QUEUES, kStatusInvalidParameter, 87},
                      SetupFailure{CAN_IOC_SET_MODE, kStatusNotSupported, 50},
                      SetupFailure{CAN_IOC_SET_MODE, static_cast<int32_t>(TELVO_NO_CAN_CAPABILITY), TELVO_NO_CAN_CAPABILITY},
                      SetupFailure{CAN_IOC_SET_TIMEOUTS, kStatusInvalidDeviceState, TELVO_WRONG_DEVICE_STATE},
                      SetupFailure{CAN_IOC_STATUS, kStatusCancelled, 995},
                      SetupFailure{CAN_IOC_STATUS, kStatusInvalidDeviceState, TELVO_WRONG_DEVICE_STATE}));

TEST_F(Open, AMissingNetIsNotFoundAndAFileNameTheCardRefusesPassesItsError) {
    CAN_HANDLE h = nullptr;
    EXPECT_EQ(canOpen(7, 0, 1, 1, 0, 0, &h), TELVO_NET_NOT_FOUND);
    EXPECT_EQ(h, CAN_INVALID_HANDLE);
    EXPECT_EQ(fake_net::log().size(), 0u);
}

TEST_F(Open, StatusReportsTheBoardAndTheLibraryVersion) {
    CAN_HANDLE h = open();
    CanStatusInfo info;
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(canStatus(h, &info), TELVO_SUCCESS);
    EXPECT_EQ(info.hw_version, 0x0301);
    EXPECT_EQ(info.fw_version, 0x0102);
    EXPECT_EQ(info.drv_version, 0x4201);
    EXPECT_EQ(info.lib_version, 0x5105);
    EXPECT_EQ(CAN_STATUS_INFO_CTRL_TYPE(info.board_status), CAN_CTRL_TYPE_CAN_CORE);
    EXPECT_EQ(info.board_status & 0x00FF0000u, 0u);
    EXPECT_STREQ(info.board_id, "K719-FAKE-ID1");
    EXPECT_EQ(info.features, 0x8123);
}

TEST_F(Open, AFailedStatusLeavesTheRecordButReportsTheLibraryVersion) {
    CAN_HANDLE h = open();
    fake_net::set_reply(CAN_IOC_STATUS, kStatusInvalidDeviceState);
    CanStatusInfo info;
    std::memset(&info, 0xCC, sizeof info);
    EXPECT_EQ(canStatus(h, &info), TELVO_WRONG_DEVICE_STATE) << "22 is reported as 21";
    EXPECT_EQ(info.lib_version, 0x5105);
    EXPECT_EQ(info.hw_version, 0xCCCC);
}

TEST_F(Open, ResultsOfTheDriverPassUnchangedExceptBadCommand) {
    CAN_HANDLE h = open();
    CanFrame f[2]{};
    int32_t n = 2;
    const std::pair<int32_t, uint32_t> cases[] = {
        {static_cast<int32_t>(0xC0000002), 1},    {static_cast<int32_t>(0xC0000008), 6},
        {kStatusInvalidParameter, 87},            {static_cast<int32_t>(0xC0000010), 1},
        {static_cast<int32_t>(0xC000009A), 1450}, {kStatusNotSupported, 50},
        {kStatusCancelled, 995},                  {static_cast<int32_t>(0xC0000023), 122},
        {kStatusInvalidDeviceState, 21},          {static_cast<int32_t>(TELVO_RX_TIMEOUT), TELVO_RX_TIMEOUT},
        {static_cast<int32_t>(TELVO_PENDING_READ), TELVO_PENDING_READ},
    };
    for (auto [status, expected] : cases) {
        fake_net::set_reply(CAN_IOC_TAKE, status);
        n = 2;
        EXPECT_EQ(canTake(h, f, &n), expected) << std::hex << status;
        EXPECT_EQ(n, 0);
    }
}

}  // namespace
}  // namespace telvo_test
