// SDO handles and single frames over the whole stack: two handles of one net talk through the
// driver as two nodes on a bus.
#include <future>

#include "stack_fixture.h"

namespace praven_test {
namespace {

class Handles : public Stack {};

TEST_F(Handles, OpenRefusesIdentifiersAndFlagsItCannotServe) {
    struct Case {
        const char *what;
        int32_t tx, rx;
        uint32_t flags;
    };
    const Case cases[] = {
        {"no identifier at all", -1, -1, 0},
        {"SDO handle without a receive identifier", 0x601, -1, CAL_FLAG_SDO},
        {"block handle without a transmit identifier", -1, 0x581, CAL_FLAG_BLOCK},
        {"the refused flag", 0x601, 0x581, CAL_FLAG_REFUSED},
        {"transmit identifier 0x800", 0x800, 0x581, 0},
        {"receive identifier 0x800", 0x601, 0x800, 0},
        {"identifier 0x1FFFFFFF", 0x1FFFFFFF, 0x581, 0},
        {"an event identifier", 0x601, 0x40000000, 0},
        {"the receive identifier set aside for a command the driver lacks", 0x601, 0x581,
         CAL_FLAG_ID_ADD_ALT | CAL_FLAG_RTR_HANDLE | CAL_FLAG_RTR_ANSWER},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(canCalOpen(kNet, c.tx, c.rx, c.flags, kTimeout, kTimeout), nullptr) << c.what;
        EXPECT_EQ(qelcan_fixture::nucleus_handles(kNet), 0u) << c.what << ": nothing left open";
    }
    // Only the low 16 bits of the flags count: 0x11000 is 0x1000 refused, 0x10000 is nothing.
    CalHandle *h = canCalOpen(kNet | 0x100, 0x601, -1, 0x10000, kTimeout, kTimeout);
    ASSERT_NE(h, nullptr) << "net 0x101 is net 1";
    EXPECT_EQ(h->flags, 0);
    EXPECT_EQ(canCalClose(h), CAL_SUCCESS);
}

TEST_F(Handles, OpenFillsTheRecordAndCloseReleasesBothTelvoHandles) {
    CalHandle *h = canCalOpen(kNet, 0x601, 0x581, CAL_FLAG_SDO | CAL_FLAG_RTR_HANDLE, 300, 400);
    ASSERT_NE(h, nullptr);
    const auto *bytes = reinterpret_cast<const uint8_t *>(h);
    EXPECT_EQ(bytes[0], 0x48);
    EXPECT_EQ(bytes[3], 0x43);
    EXPECT_EQ(h->flags, CAL_FLAG_SDO | CAL_FLAG_RTR_HANDLE);
    EXPECT_EQ(h->tx.id, 0x601u);
    EXPECT_EQ(h->rx.id, 0x581u);
    EXPECT_EQ(h->tx_timeout, 300);
    EXPECT_EQ(h->rx_timeout, 400);
    EXPECT_NE(h->rtr, CAN_INVALID_HANDLE);
    EXPECT_EQ(qelcan_fixture::nucleus_handles(kNet), 2u);
    int32_t timeout = 0;
    ASSERT_EQ(canIoctl(h->net, CANCMD_GET_RX_TIMEOUT, &timeout), TELVO_SUCCESS);
    EXPECT_EQ(timeout, 400);
    EXPECT_EQ(canCalClose(h), CAL_SUCCESS);
    EXPECT_EQ(qelcan_fixture::nucleus_handles(kNet), 0u);

    CalHandle *plain = canCalOpen(kNet, 0x601, -1, 0, kTimeout, kTimeout);
    ASSERT_NE(plain, nullptr) << "a transmit-only handle";
    EXPECT_EQ(plain->rtr, CAN_INVALID_HANDLE);
    EXPECT_EQ(canCalClose(plain), CAL_SUCCESS);
}

TEST_F(Handles, EveryExportRefusesANullOrClosedHandle) {
    CalHandle closed{};  // tag 0: as a handle after close
    uint8_t data[8]{};
    int32_t n = 0;
    uint32_t mux = 0;
    for (CalHandle *h : {static_cast<CalHandle *>(nullptr), &closed}) {
        EXPECT_EQ(canCalClose(h), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalChgHndParams(h, -1, -1, -1, -1), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalSend(h, data, 1), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalWrite(h, data, 1), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalUpdate(h, data, 1), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalSendRTR(h), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalWaitRTR(h), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalTake(h, data, &n), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalRead(h, data, &n), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalReadRem(h, data, &n), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalWriteRead(h, data, 1, data, &n), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalAbort(h), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalInstallProviderHandler(h, nullptr, nullptr), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalInstallConsumerHandler(h, nullptr, nullptr), CAL_INVALID_HANDLE);
        (void)mux;
    }
    CalMultiHandle multi_closed{};
    for (CalMultiHandle *m : {static_cast<CalMultiHandle *>(nullptr), &multi_closed}) {
        int32_t id = 0;
        EXPECT_EQ(canCalMultiAdd(m, 1), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalMultiDelete(m, 1), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalMultiRead(m, &id, &n, data), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalMultiClose(m), CAL_INVALID_HANDLE);
    }
    // An SDO handle is no multi handle and the other way round.
    CalHandle *h = open(0x601, 0x581);
    EXPECT_EQ(canCalMultiClose(reinterpret_cast<CalMultiHandle *>(h)), CAL_INVALID_HANDLE);
}

TEST_F(Handles, DataFramesTravelFromOneHandleToTheOther) {
    CalHandle *a = open(0x601, 0x581);
    CalHandle *b = open(0x581, 0x601);
    const uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(canCalWrite(a, out, 8), CAL_SUCCESS);
    uint8_t in[8]{};
    int32_t n = -1;
    ASSERT_EQ(canCalRead(b, in, &n), CAL_SUCCESS);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(std::memcmp(in, out, 8), 0);

    // Take on an empty queue: 8, and the outputs repeat the last frame.
    std::memset(in, 0, sizeof in);
    n = -1;
    EXPECT_EQ(canCalTake(b, in, &n), CAL_NO_FRAME);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(std::memcmp(in, out, 8), 0);

    // A short frame by canCalSend; then take it.
    const uint8_t three[3] = {9, 8, 7};
    ASSERT_EQ(canCalSend(b, three, 3), CAL_SUCCESS);
    ASSERT_EQ(canCalRead(a, in, &n), CAL_SUCCESS);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(in[2], 7);
    // A length above 8 sends 8 bytes with that DLC.
    ASSERT_EQ(canCalWrite(a, out, 12), CAL_SUCCESS);
    ASSERT_EQ(canCalRead(b, in, &n), CAL_SUCCESS);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(in[7], 8);
}

TEST_F(Handles, FramesNeedTheirIdentifierAndSaneArguments) {
    CalHandle *tx_only = open(0x601, -1, 0);
    CalHandle *rx_only = open(-1, 0x581, 0);
    uint8_t data[8]{};
    int32_t n = 0;
    EXPECT_EQ(canCalSend(rx_only, data, 1), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalWrite(rx_only, data, 1), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalUpdate(rx_only, data, 1), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalTake(tx_only, data, &n), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalRead(tx_only, data, &n), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalWriteRead(tx_only, data, 1, data, &n), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalWaitRTR(tx_only), CAL_INVALID_PARAMETER) << "no remote-request handle";
    // Remote frames only with their flag; canCalReadRem too.
    EXPECT_EQ(canCalSendRTR(rx_only), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalReadRem(rx_only, data, &n), CAL_INVALID_PARAMETER);
    // Bad data arguments are refused, not followed.
    EXPECT_EQ(canCalSend(tx_only, nullptr, 4), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalWrite(tx_only, data, -32), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalSend(tx_only, data, -1), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalTake(rx_only, nullptr, &n), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalRead(rx_only, data, nullptr), CAL_INVALID_PARAMETER);
    // Update without the remote-answer flags stores the frame and sends nothing.
    const uint8_t two[2] = {0xAA, 0xBB};
    bus_frames();
    EXPECT_EQ(canCalUpdate(tx_only, two, 2), CAL_SUCCESS);
    EXPECT_EQ(tx_only->tx.len, 2);
    EXPECT_EQ(tx_only->tx.data[1], 0xBB);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(bus_frames().empty());
}

TEST_F(Handles, ReadsEndWithTheReceiveTimeout) {
    CalHandle *h = open(0x601, 0x581, CAL_FLAG_SDO, kShortTimeout);
    uint8_t data[8]{};
    int32_t n = 0;
    EXPECT_EQ(canCalRead(h, data, &n), CAL_RX_TIMEOUT);
    EXPECT_EQ(canCalWriteRead(h, data, 1, data, &n), CAL_RX_TIMEOUT);
}

TEST_F(Handles, RemoteFramesGoOutOnTheReceiveIdentifier) {
    CalHandle *client = open(0x601, 0x581, CAL_FLAG_SDO | CAL_FLAG_REMOTE);
    bus_frames();
    ASSERT_EQ(canCalSend(client, nullptr, 0x13), CAL_SUCCESS);
    auto frames = wait_bus_frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 0x581u);
    EXPECT_EQ(frames[0].len, 0x13) << "remote frame with DLC 3";
}

TEST_F(Handles, ARemoteRequestHandleHearsRequestsForTheTransmitIdentifier) {
    CalHandle *server = open(0x581, 0x601, CAL_FLAG_SDO | CAL_FLAG_RTR_HANDLE);
    CalHandle *client = open(0x601, 0x581, CAL_FLAG_SDO | CAL_FLAG_REMOTE);
    auto waited = std::async(std::launch::async, [&] { return canCalWaitRTR(server); });
    ASSERT_EQ(canCalSend(client, nullptr, CAN_LEN_RTR | 2), CAL_SUCCESS);
    ASSERT_EQ(waited.get(), CAL_SUCCESS);
    EXPECT_EQ(server->tx.id, 0x581u);
    EXPECT_EQ(server->tx.len & 0x1F, CAN_LEN_RTR | 2) << "the request stays in the transmit frame";
}

TEST_F(Handles, RemoteRequestsAreAnsweredWithTheLastUpdate) {
    CalHandle *server = open(0x581, 0x601, CAL_FLAG_SDO | CAL_FLAG_RTR_HANDLE | CAL_FLAG_RTR_ANSWER);
    CalHandle *client = open(0x601, 0x581, CAL_FLAG_SDO | CAL_FLAG_REMOTE | CAL_FLAG_REMOTE_DLC);
    const uint8_t value[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(canCalUpdate(server, value, 4), CAL_SUCCESS);
    uint8_t in[8]{};
    int32_t n = 4;
    bus_frames();
    ASSERT_EQ(canCalReadRem(client, in, &n), CAL_SUCCESS);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::memcmp(in, value, 4), 0);
    auto frames = bus_frames();
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(frames[0].len, CAN_LEN_RTR | 4) << "the remote frame carries the expected length";

    const uint8_t next[2] = {0x55, 0x66};
    ASSERT_EQ(canCalUpdate(server, next, 2), CAL_SUCCESS);
    ASSERT_EQ(canCalReadRem(client, in, &n), CAL_SUCCESS);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(in[1], 0x66);
}

TEST_F(Handles, ChangingParametersMovesTheReceiveIdentifierAndTheTimeouts) {
    CalHandle *h = open(0x601, 0x581);
    CalHandle *peer = open(0x581, 0x601);
    EXPECT_EQ(canCalChgHndParams(h, -1, -1, -1, -1), CAL_SUCCESS);
    EXPECT_EQ(h->tx_id, 0x601);
    EXPECT_EQ(h->rx_id, 0x581);
    EXPECT_EQ(h->rx_timeout, kTimeout);
    EXPECT_EQ(canCalChgHndParams(h, 0x800, -1, -1, -1), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalChgHndParams(h, -1, 0x20000001, -1, -1), CAL_INVALID_PARAMETER) << "11-bit only";
    EXPECT_EQ(canCalChgHndParams(h, -2, -1, -1, -1), CAL_INVALID_PARAMETER);

    ASSERT_EQ(canCalChgHndParams(h, 0x602, 0x582, 500, kShortTimeout), CAL_SUCCESS);
    EXPECT_EQ(h->tx.id, 0x602u);
    EXPECT_EQ(h->rx.id, 0x582u);
    EXPECT_EQ(h->rx_timeout, kShortTimeout);
    EXPECT_EQ(h->tx_timeout, 500);
    int32_t timeout = 0;
    ASSERT_EQ(canIoctl(h->net, CANCMD_GET_TX_TIMEOUT, &timeout), TELVO_SUCCESS);
    EXPECT_EQ(timeout, 500);
    // The old receive identifier is gone, the new one is heard.
    const uint8_t one[1] = {1};
    uint8_t in[8]{};
    int32_t n = 0;
    ASSERT_EQ(canCalWrite(peer, one, 1), CAL_SUCCESS);
    EXPECT_EQ(canCalRead(h, in, &n), CAL_RX_TIMEOUT);
    ASSERT_EQ(canCalChgHndParams(peer, 0x582, 0x602, -1, -1), CAL_SUCCESS);
    ASSERT_EQ(canCalWrite(peer, one, 1), CAL_SUCCESS);
    EXPECT_EQ(canCalRead(h, in, &n), CAL_SUCCESS);
    ASSERT_EQ(canCalWrite(h, one, 1), CAL_SUCCESS);
    EXPECT_EQ(canCalRead(peer, in, &n), CAL_SUCCESS) << "the new transmit identifier reaches the peer";
}

TEST_F(Handles, AbortEndsABlockedReadFromAnotherThread) {
    CalHandle *h = open(0x601, 0x581, CAL_FLAG_SDO, 0);  // no receive timeout: waits for good
    const size_t before = qelcan_fixture::outstanding_requests();
    auto read = std::async(std::launch::async, [h] {
        uint8_t data[8];
        int32_t n = 0;
        return canCalRead(h, data, &n);
    });
    EXPECT_TRUE(k719_test::eventually([&] { return qelcan_fixture::outstanding_requests() != before; }));
    // Give the read the moment to settle into its wait; an abort that came before it is repeated.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(canCalAbort(h), CAL_SUCCESS);
    EXPECT_TRUE(k719_test::eventually([&] {
        if (read.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready) return true;
        canCalAbort(h);
        return false;
    }));
    EXPECT_EQ(read.get(), CAL_ABORTED);
}

TEST_F(Handles, TheBitRateIsSetThroughATemporaryHandle) {
    ASSERT_EQ(canCalSetBaudrate(kNet, 4), CAL_SUCCESS);
    EXPECT_EQ(qelcan_fixture::nucleus_handles(kNet), 0u);
    CAN_HANDLE h = raw({});
    uint32_t baud = 0;
    ASSERT_EQ(canGetBaudrate(h, &baud), TELVO_SUCCESS);
    EXPECT_EQ(baud, 4u);
    EXPECT_EQ(canCalSetBaudrate(9, 4), CAL_NET_NOT_FOUND);
    EXPECT_EQ(canCalSetBaudrate(256, 4), CAL_INVALID_PARAMETER);
}

TEST_F(Handles, MultiHandlesHearTheirIdentifiersAndCloseOnlyWhenEmpty) {
    CalMultiHandle *m = canCalMultiOpen(kNet, 0, 16, kShortTimeout);
    ASSERT_NE(m, nullptr);
    const auto *bytes = reinterpret_cast<const uint8_t *>(m);
    EXPECT_EQ(bytes[0], 0x53);
    EXPECT_EQ(canCalMultiAdd(m, 0x100), CAL_SUCCESS);
    EXPECT_EQ(canCalMultiAdd(m, 0x200), CAL_SUCCESS);
    EXPECT_EQ(canCalMultiAdd(m, -1), CAL_INVALID_PARAMETER);
    EXPECT_EQ(m->count, 2);
    CAN_HANDLE sender = raw({});
    CanFrame out[3] = {frame_of(0x100, {1}), frame_of(0x300, {3}), frame_of(0x200, {2, 2})};
    int32_t n = 3;
    ASSERT_EQ(canWrite(sender, out, &n, nullptr), TELVO_SUCCESS);
    int32_t id = 0, len = 0;
    uint8_t data[8]{};
    ASSERT_EQ(canCalMultiRead(m, &id, &len, data), CAL_SUCCESS);
    EXPECT_EQ(id, 0x100);
    EXPECT_EQ(len, 1);
    ASSERT_EQ(canCalMultiRead(m, &id, &len, data), CAL_SUCCESS);
    EXPECT_EQ(id, 0x200) << "0x300 was not added";
    EXPECT_EQ(len, 2);
    EXPECT_EQ(canCalMultiRead(m, &id, &len, data), CAL_RX_TIMEOUT);

    EXPECT_EQ(canCalMultiDelete(m, 0x100), CAL_SUCCESS);
    EXPECT_EQ(canCalMultiClose(m), CAL_ERROR) << "0x200 is still added";
    EXPECT_EQ(canCalMultiAdd(m, 0x100), CAL_SUCCESS) << "and the handle is still usable";
    EXPECT_EQ(canCalMultiDelete(m, 0x100), CAL_SUCCESS);
    EXPECT_EQ(canCalMultiDelete(m, 0x200), CAL_SUCCESS);
    EXPECT_EQ(canCalMultiDelete(m, 0x200), CAL_INVALID_PARAMETER) << "the count is 0";
    EXPECT_EQ(canCalMultiClose(m), CAL_SUCCESS);
    EXPECT_EQ(qelcan_fixture::nucleus_handles(kNet), 1u) << "only the sender is left";

    CalMultiHandle *events = canCalMultiOpen(kNet, CAL_MULTI_FLAG_EVENTS, 16, kShortTimeout);
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(events->count, 1);
    EXPECT_EQ(canCalMultiClose(events), CAL_SUCCESS) << "the event identifier is deleted by the close";
    EXPECT_EQ(canCalMultiOpen(9, 0, 16, 0), nullptr);
}

}  // namespace
}  // namespace praven_test
