// What praven asks of telvo and the driver, request by request, and how it undoes a step that
// failed: seen on the fake card, which logs every request and fails any on demand.
#include "fake_net_fixture.h"
#include "k719_test/eventually.h"

namespace praven_test {
namespace {

class OpenSequence : public FakeNet {};

TEST_F(OpenSequence, AnSdoHandleOpensOneTelvoHandleWithSmallQueues) {
    CalHandle *h = open(0x601, 0x581, CAL_FLAG_SDO);
    const std::vector<uint32_t> expected = {CAN_IOC_SET_QUEUES, CAN_IOC_SET_MODE, CAN_IOC_SET_TIMEOUTS,
                                            CAN_IOC_STATUS,     CAN_IOC_STATUS,   CAN_IOC_ID_RANGE};
    EXPECT_EQ(fake_net::codes(), expected) << "telvo's open, praven's status check, the receive identifier";
    auto log = fake_net::log();
    auto queues = decode<CanQueueSizes>(log[0].input);
    EXPECT_EQ(queues.tx_size, 2) << "an abort fits behind a request still waiting";
    EXPECT_EQ(queues.rx_size, 1);
    EXPECT_EQ(decode<uint32_t>(log[1].input), CAN_MODE_NO_RTR);
    auto timeouts = decode<CanTimeouts>(log[2].input);
    EXPECT_EQ(timeouts.write_timeout, 100);
    EXPECT_EQ(timeouts.read_timeout, 200);
    auto range = decode<CanIdRange>(log[5].input);
    EXPECT_EQ(range.first, 0x581u);
    EXPECT_EQ(range.last, 0x581u);
    EXPECT_EQ(h->rtr, CAN_INVALID_HANDLE);
}

TEST_F(OpenSequence, QueueSizesFollowTheIdentifiersAndTheBlockFlag) {
    const struct {
        int32_t tx, rx;
        uint32_t flags;
        int32_t tx_queue, rx_queue;
    } cases[] = {
        {0x601, -1, 0, 2, -1},
        {-1, 0x581, 0, -1, 1},
        {0x601, 0x581, CAL_FLAG_BLOCK, 127, 127},
    };
    for (const auto &c : cases) {
        fake_net::clear_log();
        CalHandle *h = canCalOpen(0, c.tx, c.rx, c.flags, 0, 0);
        ASSERT_NE(h, nullptr);
        auto queues = decode<CanQueueSizes>(requests(CAN_IOC_SET_QUEUES).at(0).input);
        EXPECT_EQ(queues.tx_size, c.tx_queue);
        EXPECT_EQ(queues.rx_size, c.rx_queue);
        EXPECT_EQ(requests(CAN_IOC_ID_RANGE).size(), c.rx < 0 ? 0u : 1u);
        EXPECT_EQ(canCalClose(h), CAL_SUCCESS);
    }
}

TEST_F(OpenSequence, A29BitReceiveIdentifierPassesAlone) {
    open(0x20000800, 0x20000801, CAL_FLAG_SDO);
    auto masks = requests(CAN_IOC_SET_ACC_MASK29);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(decode<uint32_t>(masks[0].input), 0u);
    EXPECT_EQ(fake_net::codes().back(), CAN_IOC_SET_ACC_MASK29);
    EXPECT_EQ(decode<CanIdRange>(requests(CAN_IOC_ID_RANGE).at(0).input).first, 0x20000801u);
}

TEST_F(OpenSequence, TheRemoteRequestHandleAndItsTransmitObject) {
    const struct {
        uint32_t flags;
        uint32_t mode;
        bool object;
    } cases[] = {
        {CAL_FLAG_RTR_HANDLE, CAN_MODE_NO_DATA, false},
        {CAL_FLAG_RTR_HANDLE | CAL_FLAG_RTR_ANSWER, CAN_MODE_NO_DATA | CAN_MODE_KEEP_RTR_OFF, true},
    };
    for (const auto &c : cases) {
        fake_net::clear_log();
        CalHandle *h = canCalOpen(0, 0x581, 0x601, c.flags, 0, 0);
        ASSERT_NE(h, nullptr);
        auto modes = requests(CAN_IOC_SET_MODE);
        ASSERT_EQ(modes.size(), 2u);
        EXPECT_EQ(decode<uint32_t>(modes[1].input), c.mode);
        auto queues = decode<CanQueueSizes>(requests(CAN_IOC_SET_QUEUES).at(1).input);
        EXPECT_EQ(queues.tx_size, -1);
        EXPECT_EQ(queues.rx_size, 1);
        auto ranges = requests(CAN_IOC_ID_RANGE);
        ASSERT_EQ(ranges.size(), 2u);
        EXPECT_EQ(decode<CanIdRange>(ranges[0].input).first, 0x581u) << "the transmit identifier first";
        EXPECT_EQ(decode<CanIdRange>(ranges[1].input).first, 0x601u);
        auto objects = requests(CAN_IOC_OBJ_CREATE);
        auto answers = requests(CAN_IOC_OBJ_AUTOANSWER_ON);
        ASSERT_EQ(objects.size(), c.object ? 1u : 0u);
        ASSERT_EQ(answers.size(), c.object ? 1u : 0u) << "the object's answer is switched on";
        if (c.object) {
            EXPECT_EQ(decode<CanFrame>(objects[0].input).id, 0x581u);
            EXPECT_EQ(decode<CanFrame>(answers[0].input).id, 0x581u);
        }
        fake_net::clear_log();
        EXPECT_EQ(canCalClose(h), CAL_SUCCESS);
        EXPECT_EQ(fake_net::open_files(), 0u);
    }
    // A remote-request handle needs a transmit identifier.
    CalHandle *h = open(-1, 0x601, CAL_FLAG_RTR_HANDLE);
    EXPECT_EQ(h->rtr, CAN_INVALID_HANDLE);
    EXPECT_EQ(fake_net::open_files(), 1u);
}

TEST_F(OpenSequence, AFailedStepClosesWhatWasOpened) {
    const struct {
        const char *what;
        uint32_t code;
        int32_t tx, rx;
        uint32_t flags;
    } cases[] = {
        {"main handle", CAN_IOC_SET_MODE, 0x601, 0x581, CAL_FLAG_SDO},
        {"receive identifier", CAN_IOC_ID_RANGE, 0x601, 0x581, CAL_FLAG_SDO},
        {"identifier on the remote-request handle", CAN_IOC_ID_RANGE, 0x601, 0x581, CAL_FLAG_RTR_HANDLE},
        {"status", CAN_IOC_STATUS, 0x601, 0x581, CAL_FLAG_SDO},
        {"29-bit acceptance", CAN_IOC_SET_ACC_MASK29, 0x601, 0x20000000, 0},
        {"the alternative identifier command", 0, 0x601, 0x581,
         CAL_FLAG_ID_ADD_ALT | CAL_FLAG_RTR_HANDLE | CAL_FLAG_RTR_ANSWER},
    };
    for (const auto &c : cases) {
        fake_net::clear_replies();
        if (c.code) fake_net::set_reply(c.code, kStatusInvalidDeviceState);
        EXPECT_EQ(canCalOpen(0, c.tx, c.rx, c.flags, 0, 0), nullptr) << c.what;
        EXPECT_EQ(fake_net::open_files(), 0u) << c.what;
    }
    // The transmit object's results are not looked at.
    fake_net::clear_replies();
    fake_net::set_reply(CAN_IOC_OBJ_CREATE, kStatusInvalidParameter);
    fake_net::set_reply(CAN_IOC_OBJ_AUTOANSWER_ON, kStatusInvalidParameter);
    CalHandle *h = open(0x581, 0x601, CAL_FLAG_RTR_HANDLE | CAL_FLAG_RTR_ANSWER);
    EXPECT_NE(h, nullptr);
}

TEST_F(OpenSequence, AnUpdateFallsBackToTheLegacyCommand) {
    CalHandle *h = open(0x581, 0x601, CAL_FLAG_RTR_HANDLE | CAL_FLAG_RTR_ANSWER);
    const uint8_t data[3] = {1, 2, 3};
    fake_net::clear_log();
    ASSERT_EQ(canCalUpdate(h, data, 3), CAL_SUCCESS);
    auto updates = requests(CAN_IOC_OBJ_UPDATE);
    ASSERT_EQ(updates.size(), 1u);
    auto frame = decode<CanFrame>(updates[0].input);
    EXPECT_EQ(frame.id, 0x581u);
    EXPECT_EQ(frame.len, 3);
    EXPECT_EQ(frame.data[2], 3);
    fake_net::clear_log();
    fake_net::set_reply(CAN_IOC_OBJ_UPDATE, kStatusInvalidParameter);
    EXPECT_EQ(canCalUpdate(h, data, 2), CAL_ERROR) << "the legacy command is not served: its result";
    const std::vector<uint32_t> expected = {CAN_IOC_OBJ_UPDATE, CAN_IOC_OBJ_UPDATE_LEGACY};
    EXPECT_EQ(fake_net::codes(), expected);
}

TEST_F(OpenSequence, ChangingTheReceiveIdentifier) {
    CalHandle *h = open(0x601, 0x581, CAL_FLAG_SDO);
    // Already enabled: taken over, the old one stays.
    fake_net::clear_log();
    fake_net::set_reply(CAN_IOC_ID_RANGE, static_cast<int32_t>(TELVO_ID_ALREADY_ENABLED));
    ASSERT_EQ(canCalChgHndParams(h, -1, 0x582, -1, -1), CAL_SUCCESS);
    EXPECT_EQ(h->rx_id, 0x582);
    EXPECT_EQ(requests(CAN_IOC_ID_RANGE).size(), 1u);
    // Any other failure: returned, nothing changed.
    fake_net::set_reply(CAN_IOC_ID_RANGE, kStatusInvalidParameter);
    EXPECT_EQ(canCalChgHndParams(h, 0x602, 0x583, 5, 5), CAL_INVALID_PARAMETER);
    EXPECT_EQ(h->rx_id, 0x582);
    EXPECT_EQ(h->tx_id, 0x601);
    EXPECT_EQ(h->rx_timeout, 200);
    // Success: the old one is deleted.
    fake_net::clear_replies();
    fake_net::clear_log();
    ASSERT_EQ(canCalChgHndParams(h, -1, 0x584, -1, -1), CAL_SUCCESS);
    auto ranges = requests(CAN_IOC_ID_RANGE);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(decode<CanIdRange>(ranges[0].input).first, 0x584u);
    EXPECT_EQ(decode<CanIdRange>(ranges[1].input).first, 0x582u | CAN_ID_DISABLE);
    // A failed timeout command keeps the identifiers already changed and the old timeouts.
    fake_net::set_reply(CAN_IOC_SET_TIMEOUTS2, kStatusInvalidDeviceState);
    EXPECT_EQ(canCalChgHndParams(h, 0x603, -1, 7, 8), CAL_WRONG_DEVICE_STATE);
    EXPECT_EQ(h->tx_id, 0x603);
    EXPECT_EQ(h->tx_timeout, 100);
    EXPECT_EQ(h->rx_timeout, 200);
    EXPECT_EQ(requests(CAN_IOC_SET_TIMEOUTS2).size(), 2u) << "both commands are tried";
}

TEST_F(OpenSequence, TheBitRateResultComesBeforeTheCloseResult) {
    fake_net::set_reply(CAN_IOC_SET_BAUD, kStatusInvalidParameter);
    EXPECT_EQ(canCalSetBaudrate(0, 2), CAL_INVALID_PARAMETER);
    EXPECT_EQ(fake_net::open_files(), 0u);
    auto queues = decode<CanQueueSizes>(requests(CAN_IOC_SET_QUEUES).at(0).input);
    EXPECT_EQ(queues.tx_size, 2);
    EXPECT_EQ(queues.rx_size, 2);
}

TEST_F(OpenSequence, WriteReadDiscardsWaitingFramesFirstAndAbortCancelsBothDirections) {
    CalHandle *h = open(0x601, 0x581, CAL_FLAG_SDO);
    CAN_HANDLE peer = raw();
    CanFrame answer = {};
    answer.id = 0x581;
    answer.len = 2;
    answer.data[0] = 0x42;
    const uint8_t ask[1] = {0x40};
    uint8_t in[8]{};
    int32_t n = 0;
    std::thread responder([&] {
        CanFrame got{};
        int32_t k = 1;
        canRead(peer, &got, &k, nullptr);  // the request
        k = 1;
        canSend(peer, &answer, &k);
    });
    EXPECT_TRUE(k719_test::eventually([] { return fake_net::pending_reads() != 0; }));
    fake_net::clear_log();
    ASSERT_EQ(canCalWriteRead(h, ask, 1, in, &n), CAL_SUCCESS);
    responder.join();
    EXPECT_EQ(n, 2);
    EXPECT_EQ(in[0], 0x42);
    auto codes = fake_net::codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], CAN_IOC_PURGE_RX);
    EXPECT_EQ(codes[1], CAN_IOC_SEND);
    fake_net::clear_log();
    EXPECT_EQ(canCalAbort(h), CAL_SUCCESS);
    const std::vector<uint32_t> expected = {CAN_IOC_ABORT_RX, CAN_IOC_ABORT_TX};
    EXPECT_EQ(fake_net::codes(), expected);
}

// A sub-block that telvo does not take leaves the server inside the transfer: it hears an abort,
// which goes out once the segments still queued were taken back.
TEST_F(OpenSequence, ASubBlockThatCannotBeSentEndsWithAnAbort) {
    CalHandle *h = open(0x601, 0x581, CAL_FLAG_BLOCK);
    CAN_HANDLE peer = raw();
    ASSERT_EQ(canIdAdd(peer, 0x601), TELVO_SUCCESS);
    std::thread server([&] {
        CanFrame request{};
        int32_t k = 1;
        canRead(peer, &request, &k, nullptr);
        fake_net::clear_log();
        fake_net::set_reply(CAN_IOC_SEND, kStatusInvalidDeviceState);  // from the segments on
        CanFrame answer{};
        answer.id = 0x581;
        answer.len = 8;
        answer.data[0] = 0xA0;
        std::memcpy(answer.data + 1, request.data + 1, 3);
        answer.data[4] = 127;
        k = 1;
        canWrite(peer, &answer, &k, nullptr);
    });
    const uint8_t data[20] = {};
    const int32_t r = canCalClientBlockDownload(h, CAL_MUX(0x1F50, 1), data, 20);
    server.join();
    EXPECT_EQ(r, CAL_WRONG_DEVICE_STATE);
    std::vector<uint32_t> after;
    for (const auto &l : fake_net::log())
        if (l.code == CAN_IOC_SEND || l.code == CAN_IOC_ABORT_TX || l.code == CAN_IOC_WRITE) after.push_back(l.code);
    // The server's answer, the sub-block refused, the queue emptied, the abort.
    const std::vector<uint32_t> expected = {CAN_IOC_WRITE, CAN_IOC_SEND, CAN_IOC_ABORT_TX, CAN_IOC_WRITE};
    EXPECT_EQ(after, expected);
    const auto writes = requests(CAN_IOC_WRITE);
    ASSERT_EQ(writes.size(), 2u);
    const auto abort = decode<CanFrame>(writes[1].input);
    EXPECT_EQ(abort.id, 0x601u);
    const uint8_t expected_abort[8] = {0x80, 0x50, 0x1F, 0x01, 0x21, 0x00, 0x00, 0x08};
    EXPECT_EQ(std::memcmp(abort.data, expected_abort, 8), 0);
}

TEST_F(OpenSequence, MultiReadTellsEventsApart) {
    CalMultiHandle *m = canCalMultiOpen(0, CAL_MULTI_FLAG_EVENTS, 16, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(decode<CanIdRange>(requests(CAN_IOC_ID_RANGE).at(0).input).first, CAN_EVENT_ID_FIRST);
    CAN_HANDLE peer = raw();
    const struct {
        uint32_t id;
        uint8_t second;
        int32_t result;
    } cases[] = {
        // The controller state event: the bus state is the number in bits 6-7 of byte 1.
        {CAN_EVENT_ID_FIRST, 0xC0, CAL_BUS_OFF},
        {CAN_EVENT_ID_FIRST, 0x80, CAL_ERROR_PASSIVE},
        {CAN_EVENT_ID_FIRST, 0x40, CAL_ERROR_PASSIVE},  // warning
        {CAN_EVENT_ID_FIRST, 0x00, CAL_OTHER_EVENT},
        // Other events carry no bus state there (a bus-load event counts bits in that byte).
        {CAN_EVENT_ID_FIRST + 3, 0xC0, CAL_OTHER_EVENT},
        {0x123, 0x80, CAL_SUCCESS},
    };
    for (const auto &c : cases) {
        CanFrame f{};
        f.id = c.id;
        f.len = 2;
        f.data[1] = c.second;
        int32_t k = 1;
        ASSERT_EQ(canSend(peer, &f, &k), TELVO_SUCCESS);
        int32_t id = -7, len = -7;
        uint8_t data[8]{};
        EXPECT_EQ(canCalMultiRead(m, &id, &len, data), c.result) << std::hex << c.id;
        if (c.result == CAL_SUCCESS) {
            EXPECT_EQ(id, 0x123);
            EXPECT_EQ(len, 2);
            EXPECT_EQ(data[1], 0x80);
        } else {
            EXPECT_EQ(id, -7) << "no output for an event";
        }
    }
    EXPECT_EQ(canCalMultiClose(m), CAL_SUCCESS);
    // A failed event identifier fails the open and closes the telvo handle.
    fake_net::set_reply(CAN_IOC_ID_RANGE, kStatusInvalidParameter);
    EXPECT_EQ(canCalMultiOpen(0, CAL_MULTI_FLAG_EVENTS, 16, 0), nullptr);
    EXPECT_EQ(fake_net::open_files(), 1u) << "only the peer";
}

}  // namespace
}  // namespace praven_test
