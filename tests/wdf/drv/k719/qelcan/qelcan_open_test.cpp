// Opening nets from user mode: file names, the setup requests that open the nucleus handle, the
// refusals of a wrong kind of net, and the card's open count with its keep-awake registration.
#include "net_client.h"

namespace qelcan_test {
namespace {

constexpr DWORD kErrInvalidDriver = TELVO_INVALID_DRIVER;

class OpenTest : public NetTest {
protected:
    void SetUp() override {
        // Card 0: nets 0 (CAN FD), 1 (classic), 2 (LIN); card 1: nets 8 and 9.
        layout_.cards = {qelcan_fixture::CardLayout{}, qelcan_fixture::CardLayout{}};
        layout_.cards[0].nets = {qelcan_fixture::kFdNet, qelcan_fixture::kClassicNet, qelcan_fixture::kLinNet};
        layout_.cards[1].base_net = 8;
        NetTest::SetUp();
    }
};

TEST_F(OpenTest, FileNamesSelectTheNetOfTheCard) {
    struct Case {
        const char *path;
        DWORD error;  // of CreateFile
        int net;      // the net whose nucleus handle the setup opens, -1 none
    };
    const Case cases[] = {
        {"\\\\.\\CAN0\\0", 0, 0},
        {"\\\\.\\CAN1\\1", 0, 1},
        {"\\\\.\\CAN0", 0, 0},               // no file name: the card's first net
        {"\\\\.\\CAN1", 0, 0},               // the link leads to the card device; no name: its first net
        {"\\\\.\\CAN0\\101", 0, 1},          // the number's low 8 bits
        {"\\\\.\\CAN0\\", kErrInvalidDriver, -1},     // one backslash alone
        {"\\\\.\\CAN0\\1x", kErrInvalidDriver, -1},   // not a hexadecimal number
        {"\\\\.\\CAN0\\-1", kErrInvalidDriver, -1},
        {"\\\\.\\CAN0\\8", ERROR_FILE_NOT_FOUND, -1},  // a net of the other card
        {"\\\\.\\CAN0\\5", ERROR_FILE_NOT_FOUND, -1},  // no such net on the card
        {"\\\\.\\CAN5\\5", ERROR_PATH_NOT_FOUND, -1},  // no link
        {"\\\\.\\CAN9\\9", 0, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        DWORD error = 0;
        HANDLE h = open_path(c.path, &error);
        EXPECT_EQ(error, c.error);
        if (h == INVALID_HANDLE_VALUE) continue;
        ASSERT_EQ(setup(h), kOk);
        EXPECT_EQ(qelcan_fixture::nucleus_handles(static_cast<uint32_t>(c.net)), 1u);
        close(h);
        EXPECT_EQ(qelcan_fixture::nucleus_handles(static_cast<uint32_t>(c.net)), 0u);
    }
}

TEST_F(OpenTest, TheNucleusHandleOpensAtTheSecondSetupRequestInEitherOrder) {
    for (bool queues_first : {true, false}) {
        SCOPED_TRACE(queues_first ? "queues first" : "mode first");
        HANDLE h = open_path(path_of(0));
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        if (queues_first) {
            EXPECT_EQ(set(h, CAN_IOC_SET_QUEUES, CanQueueSizes{8, 8}), kOk);
            EXPECT_EQ(qelcan_fixture::nucleus_handles(0), 0u);
            EXPECT_EQ(set(h, CAN_IOC_SET_MODE, uint32_t{0}), kOk);
        } else {
            EXPECT_EQ(set(h, CAN_IOC_SET_MODE, uint32_t{0}), kOk);
            EXPECT_EQ(qelcan_fixture::nucleus_handles(0), 0u);
            EXPECT_EQ(set(h, CAN_IOC_SET_QUEUES, CanQueueSizes{8, 8}), kOk);
        }
        EXPECT_EQ(qelcan_fixture::nucleus_handles(0), 1u);
        // Once open, both are refused as requests of an unopened handle.
        EXPECT_EQ(set(h, CAN_IOC_SET_QUEUES, CanQueueSizes{8, 8}), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(set(h, CAN_IOC_SET_MODE, uint32_t{0}), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        close(h);
    }
}

TEST_F(OpenTest, AWrongKindOfNetIsRefusedAndTheOpenMayBeTriedAgain) {
    struct Case {
        uint32_t net;
        uint32_t mode;
        DWORD error;
    };
    const Case cases[] = {
        {2, 0, TELVO_NO_CAN_CAPABILITY},                      // a CAN open on the LIN net
        {0, CAN_MODE_LIN, TELVO_NO_LIN_CAPABILITY},           // a LIN open on a CAN net
        {1, CAN_MODE_FD, ERROR_NOT_SUPPORTED},                // CAN FD on the classic net
        {2, CAN_MODE_LIN | CAN_MODE_LISTEN_ONLY, ERROR_INVALID_PARAMETER},  // listen-only without the feature
        {0, CAN_MODE_UNSET, ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "net " << c.net << " mode " << std::hex << c.mode);
        HANDLE h = open_path(path_of(c.net));
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(set(h, CAN_IOC_SET_QUEUES, CanQueueSizes{4, 4}), kOk);
        EXPECT_EQ(set(h, CAN_IOC_SET_MODE, c.mode), c.error);
        EXPECT_EQ(qelcan_fixture::nucleus_handles(c.net), 0u);
        // The handle stays unopened; requests of an open handle are refused.
        uint32_t features = 0;
        EXPECT_EQ(get(h, CAN_IOC_GET_FEATURES, &features), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        // A fitting mode opens it.
        const uint32_t fitting = c.net == 2 ? CAN_MODE_LIN : 0;
        EXPECT_EQ(set(h, CAN_IOC_SET_MODE, fitting), kOk);
        EXPECT_EQ(qelcan_fixture::nucleus_handles(c.net), 1u);
        close(h);
    }
    // An FD open on the FD net works; listen-only on a CAN net sets the net's mode bit for good.
    HANDLE fd = open_net(0, CAN_MODE_FD | CAN_MODE_LISTEN_ONLY);
    EXPECT_EQ(qelcan_fixture::net_mode(0) & CAN_MODE_LISTEN_ONLY, CAN_MODE_LISTEN_ONLY);
    close(fd);
    EXPECT_EQ(qelcan_fixture::net_mode(0) & CAN_MODE_LISTEN_ONLY, CAN_MODE_LISTEN_ONLY);
}

TEST_F(OpenTest, QueueSizesAreCheckedBothBeforeEitherIsKept) {
    HANDLE h = open_path(path_of(0));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const CanQueueSizes refused[] = {{0, 1}, {1, 0}, {-2, 1}, {16385, 1}, {1, 16385}, {5, -7}};
    for (const CanQueueSizes &q : refused)
        EXPECT_EQ(set(h, CAN_IOC_SET_QUEUES, q), static_cast<DWORD>(ERROR_INVALID_PARAMETER))
            << q.tx_size << ", " << q.rx_size;
    // None of them was kept: the mode alone does not open the handle.
    EXPECT_EQ(set(h, CAN_IOC_SET_MODE, uint32_t{0}), kOk);
    EXPECT_EQ(qelcan_fixture::nucleus_handles(0), 0u);
    // {-1, -1} stands for one entry each.
    EXPECT_EQ(set(h, CAN_IOC_SET_QUEUES, CanQueueSizes{-1, -1}), kOk);
    EXPECT_EQ(qelcan_fixture::nucleus_handles(0), 1u);
    qelcan_fixture::set_bitrate(0);
    const CanFrame two[] = {frame(0x10), frame(0x11)};
    DWORD bytes = 0;
    EXPECT_EQ(request(h, CAN_IOC_SEND, two, sizeof two, nullptr, 0, &bytes), kOk);
    EXPECT_EQ(bytes, sizeof(CanFrame));  // one transmit entry: one frame taken
    EXPECT_EQ(qelcan_fixture::complete_all(0), 1u);

    // The largest sizes are accepted.
    HANDLE big = open_path(path_of(1));
    ASSERT_NE(big, INVALID_HANDLE_VALUE);
    EXPECT_EQ(setup(big, 0, CAN_QUEUE_SIZE_MAX, CAN_QUEUE_SIZE_MAX), kOk);
}

TEST_F(OpenTest, TimeoutsKeepAFieldGivenAsMinusOne) {
    HANDLE h = open_net(0, 0, 4, 4, 100, 200);
    uint32_t rx = 0, tx = 0;
    EXPECT_EQ(set(h, CAN_IOC_SET_TIMEOUTS, CanTimeouts{-1, 500}), kOk);
    EXPECT_EQ(get(h, CAN_IOC_GET_RX_TIMEOUT, &rx), kOk);
    EXPECT_EQ(get(h, CAN_IOC_GET_TX_TIMEOUT, &tx), kOk);
    EXPECT_EQ(rx, 500u);
    EXPECT_EQ(tx, 100u);
    EXPECT_EQ(set(h, CAN_IOC_SET_TIMEOUTS2, CanTimeouts{7, -1}), kOk);
    EXPECT_EQ(get(h, CAN_IOC_GET_RX_TIMEOUT, &rx), kOk);
    EXPECT_EQ(get(h, CAN_IOC_GET_TX_TIMEOUT, &tx), kOk);
    EXPECT_EQ(rx, 500u);
    EXPECT_EQ(tx, 7u);
}

class SmartSuspendTest : public NetTest {
protected:
    void SetUp() override {
        layout_.mode_flags = QELCAN_MODE_SMART_SUSPEND_BIT;
        NetTest::SetUp();
    }
    static constexpr uint32_t QELCAN_MODE_SMART_SUSPEND_BIT = 0x01000000;
};

TEST_F(SmartSuspendTest, TheCardKeepsTheSystemAwakeWhileAnyRecordIsOpen) {
    HANDLE a = open_net(0);
    EXPECT_EQ(qelcan_fixture::power_registrations(), 1u);
    HANDLE b = open_net(1);
    EXPECT_EQ(qelcan_fixture::card_open_count(0), 2);
    EXPECT_EQ(qelcan_fixture::power_registrations(), 1u);
    close(a);
    EXPECT_EQ(qelcan_fixture::power_registrations(), 1u);
    close(b);
    EXPECT_EQ(qelcan_fixture::card_open_count(0), 0);
    EXPECT_EQ(qelcan_fixture::power_registrations(), 0u);
}

TEST_F(SmartSuspendTest, ARecordThatNeverOpenedANucleusHandleGivesItsCountBack) {
    // A file whose setup failed, and one that never sent a setup request.
    HANDLE failed = open_path(path_of(1));
    ASSERT_NE(failed, INVALID_HANDLE_VALUE);
    EXPECT_EQ(setup(failed, CAN_MODE_FD), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    HANDLE idle = open_path(path_of(0));
    ASSERT_NE(idle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(qelcan_fixture::card_open_count(0), 2);
    EXPECT_EQ(qelcan_fixture::power_registrations(), 1u);
    close(failed);
    close(idle);
    EXPECT_EQ(qelcan_fixture::card_open_count(0), 0);
    EXPECT_EQ(qelcan_fixture::power_registrations(), 0u);
    // A new open registers again.
    HANDLE again = open_net(0);
    EXPECT_EQ(qelcan_fixture::power_registrations(), 1u);
    close(again);
    EXPECT_EQ(qelcan_fixture::power_registrations(), 0u);
}

TEST_F(OpenTest, WithoutSmartSuspendNothingIsRegistered) {
    HANDLE h = open_net(0);
    EXPECT_EQ(qelcan_fixture::card_open_count(0), 1);
    EXPECT_EQ(qelcan_fixture::power_registrations(), 0u);
    close(h);
    EXPECT_EQ(qelcan_fixture::card_open_count(0), 0);
}

}  // namespace
}  // namespace qelcan_test
