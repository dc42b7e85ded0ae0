// The canIoctl commands of the driver back end as cases: each command's request and buffer
// sizes, its argument errors and the commands answered in the library.
#include <cstring>

#include "api_fixture.h"

namespace telvo_test {
namespace {

struct Row {
    uint32_t command;
    uint32_t code;
    uint32_t in;   // input bytes sent
    uint32_t out;  // output bytes asked for
};

// clang-format off
const Row kRows[] = {
    {1, CAN_IOC_PURGE_RX, 0, 0},            {2, CAN_IOC_GET_RX_COUNT, 0, 4},
    {3, CAN_IOC_GET_RX_TIMEOUT, 0, 4},      {4, CAN_IOC_GET_TX_TIMEOUT, 0, 4},
    {5, CAN_IOC_SET_ACC_MASK29, 4, 0},      {6, CAN_IOC_GET_SERIAL, 0, 4},
    {7, CAN_IOC_GET_TS_FREQ, 0, 8},         {8, CAN_IOC_GET_TIMESTAMP, 0, 8},
    {9, CAN_IOC_ABORT_RX, 0, 0},            {10, CAN_IOC_ABORT_TX, 0, 0},
    {11, CAN_IOC_SET_TIMEOUTS2, 8, 0},      {12, CAN_IOC_SET_TIMEOUTS2, 8, 0},
    {13, CAN_IOC_OBJ_CREATE, 16, 0},        {14, CAN_IOC_OBJ_AUTOANSWER_ON, 16, 0},
    {15, CAN_IOC_OBJ_AUTOANSWER_OFF, 16, 0},{16, CAN_IOC_OBJ_UPDATE, 16, 0},
    {17, CAN_IOC_OBJ_DESTROY, 16, 0},       {18, CAN_IOC_OBJ_X_895, 80, 0},
    {19, CAN_IOC_SCHED_START, 0, 0},        {20, CAN_IOC_SCHED_STOP, 0, 0},
    {21, CAN_IOC_OBJ_SCHEDULE, 32, 0},      {22, CAN_IOC_SET_BUSLOAD_PERIOD, 4, 0},
    {23, CAN_IOC_GET_BUSLOAD_PERIOD, 0, 4}, {24, CAN_IOC_GET_BUS_STATS, 0, 80},
    {25, CAN_IOC_GET_CTRL_STATE, 0, 4},     {26, CAN_IOC_GET_BITRATE_INFO, 0, 40},
    {28, CAN_IOC_SET_ACCEPTANCE, 12, 0},    {29, CAN_IOC_GET_INFO, 256, 256},
    {30, CAN_IOC_OBJ_CREATE_X, 80, 0},      {31, CAN_IOC_OBJ_UPDATE_X, 80, 0},
    {32, CAN_IOC_EI_ALLOC, 0, 4},           {33, CAN_IOC_EI_FREE, 4, 0},
    {34, CAN_IOC_EI_INFO, 4, 128},          {35, CAN_IOC_EI_CONFIGURE, 232, 0},
    {36, CAN_IOC_EI_CMD2, 4, 0},            {37, CAN_IOC_EI_CMD1, 4, 0},
    {38, CAN_IOC_EI_CMD3, 4, 0},            {48, CAN_IOC_SET_TIME_OFFSET, 4, 0},
    {49, CAN_IOC_GET_TIME_OFFSET, 0, 4},    {50, CAN_IOC_SET_TXTS_TIMEOUT, 4, 0},
    {51, CAN_IOC_GET_TXTS_TIMEOUT, 0, 4},   {52, CAN_IOC_GET_TX_FREE, 0, 4},
    {64, CAN_IOC_GET_TDC, 0, 4},            {65, CAN_IOC_SET_TDC, 4, 0},
    {66, CAN_IOC_SET_CORE_BIT, 4, 0},       {68, CAN_IOC_GET_MODE_BITS, 0, 4},
    {69, CAN_IOC_SET_MODE_BITS, 4, 0},      {70, CAN_IOC_GET_TERMINATION, 0, 4},
    {71, CAN_IOC_SET_TERMINATION, 4, 0},    {72, CAN_IOC_GET_IO, 24, 24},
    {73, CAN_IOC_SET_IO, 24, 0},            {0x8001, CAN_IOC_OBJ_UPDATE_LEGACY, 16, 0},
    {0x8002, CAN_IOC_ID_ADD_ALT, 4, 0},     {0x8003, CAN_IOC_SET_BAUD, 4, 0},
    {0x8004, CAN_IOC_GET_BAUD, 0, 4},       {0x8005, CAN_IOC_ID_RANGE, 8, 0},
    {0x8006, CAN_IOC_STATUS, 40, 40},       {0x8007, CAN_IOC_SET_QUEUES, 8, 0},
    {0x8008, CAN_IOC_SEND, 16, 0},          {0x800D, CAN_IOC_GET_FEATURES, 0, 4},
    {0x800E, CAN_IOC_INFO_EXT, 508, 508},   {0x800F, CAN_IOC_ID_REGION, 8, 0},
    {0x801B, CAN_IOC_CLEAR_ERR_COUNTERS, 0, 0}, {0x8023, CAN_IOC_SET_BAUD_X, 24, 0},
    {0x8024, CAN_IOC_GET_BAUD_X, 0, 24},    {0x8034, CAN_IOC_GET_TX_FREE, 0, 4},
    {0x8035, CAN_IOC_TS_CALIB, 0, 24},      {0x8036, CAN_IOC_TS_CALIB2, 0, 40},
};
// clang-format on

class Ioctl : public Api {};

TEST_F(Ioctl, EveryCommandIssuesItsRequestWithItsSizes) {
    CAN_HANDLE h = open();
    alignas(8) uint8_t arg[512];
    for (const Row &row : kRows) {
        std::memset(arg, 0, sizeof arg);
        // Each request is answered with success and the bytes asked for.
        fake_net::set_reply(row.code, 0, row.out, 0x11);
        fake_net::clear_log();
        const bool none = row.in == 0 && row.out == 0;
        EXPECT_EQ(canIoctl(h, row.command, none ? nullptr : arg), TELVO_SUCCESS) << std::hex << row.command;
        auto log = fake_net::log();
        ASSERT_EQ(log.size(), 1u) << std::hex << row.command;
        EXPECT_EQ(log[0].code, row.code) << std::hex << row.command;
        EXPECT_EQ(log[0].input.size(), row.in) << std::hex << row.command;
        EXPECT_EQ(log[0].output_length, row.out) << std::hex << row.command;
        // A record missing where the command needs one is refused before anything is sent.
        if (!none && row.command != 24) {
            fake_net::clear_log();
            EXPECT_EQ(canIoctl(h, row.command, nullptr), TELVO_INVALID_PARAMETER) << std::hex << row.command;
            EXPECT_TRUE(fake_net::log().empty());
        }
        // A get that returns fewer bytes than its record is refused although the driver succeeded.
        if (row.out != 0) {
            fake_net::set_reply(row.code, 0, row.out - 1, 0x11);
            EXPECT_EQ(canIoctl(h, row.command, arg), TELVO_INVALID_PARAMETER) << std::hex << row.command;
        }
        fake_net::clear_replies();
    }
}

TEST_F(Ioctl, NumbersWithoutARowAreRefusedWithoutARequest) {
    CAN_HANDLE h = open();
    fake_net::clear_log();
    uint32_t arg = 0;
    for (uint32_t command : {0u, 39u, 47u, 53u, 63u, 67u, 74u, 0x8000u, 0x8009u, 0x8037u, 0xFFFFFFFFu})
        EXPECT_EQ(canIoctl(h, command, &arg), TELVO_INVALID_PARAMETER) << command;
    EXPECT_TRUE(fake_net::log().empty());
}

TEST_F(Ioctl, CommandsAnsweredOrRebuiltByTheLibrary) {
    CAN_HANDLE h = open();
    fake_net::clear_log();
    void *device = nullptr;
    EXPECT_EQ(canIoctl(h, CANCMD_GET_DEVICE_HANDLE, &device), TELVO_SUCCESS);
    EXPECT_EQ(device, telvo::record_of(h)->device);
    EXPECT_EQ(canIoctl(h, CANCMD_GET_DEVICE_HANDLE, nullptr), TELVO_INVALID_PARAMETER);
    EXPECT_TRUE(fake_net::log().empty()) << "nothing is sent for the device handle";

    // Statistics: NULL resets them.
    EXPECT_EQ(canIoctl(h, CANCMD_BUS_STATS, nullptr), TELVO_SUCCESS);
    EXPECT_EQ(fake_net::codes().back(), CAN_IOC_RESET_BUS_STATS);

    // Timeouts: one field changes, the other is kept.
    int32_t timeout = 250;
    EXPECT_EQ(canIoctl(h, CANCMD_SET_RX_TIMEOUT, &timeout), TELVO_SUCCESS);
    int32_t read_back = 0;
    EXPECT_EQ(canIoctl(h, CANCMD_GET_RX_TIMEOUT, &read_back), TELVO_SUCCESS);
    EXPECT_EQ(read_back, 250);
    EXPECT_EQ(canIoctl(h, CANCMD_GET_TX_TIMEOUT, &read_back), TELVO_SUCCESS);
    EXPECT_EQ(read_back, 0);
    timeout = 40;
    EXPECT_EQ(canIoctl(h, CANCMD_SET_TX_TIMEOUT, &timeout), TELVO_SUCCESS);
    auto log = fake_net::log();
    CanTimeouts sent{};
    std::memcpy(&sent, log.back().input.data(), sizeof sent);
    EXPECT_EQ(sent.write_timeout, 40);
    EXPECT_EQ(sent.read_timeout, -1);

    // Queue sizes: two 16-bit values widened; 0xFFFF is 65535. An open handle refuses them.
    uint16_t queues[2] = {0xFFFF, 7};
    EXPECT_EQ(canIoctl(h, CANCMD_SET_QUEUES, queues), TELVO_INVALID_HANDLE);
    CanQueueSizes widened{};
    std::memcpy(&widened, fake_net::log().back().input.data(), sizeof widened);
    EXPECT_EQ(widened.tx_size, 65535);
    EXPECT_EQ(widened.rx_size, 7);

    // Board information: prefilled with the library's version and build text.
    CanBoardInfo info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(canIoctl(h, CANCMD_GET_INFO, &info), TELVO_SUCCESS);
    EXPECT_EQ(info.lib_version, 0x5105);
    EXPECT_GT(std::strlen(info.lib_build), 10u);
    EXPECT_LT(std::strlen(info.lib_build), 64u);
    EXPECT_STREQ(info.board_id, "K719-FAKE") << "the driver's fields beside them";
    EXPECT_EQ(info.serial, 0u) << "zeroed before sending";
}

}  // namespace
}  // namespace telvo_test
