// The LIN net of the default board through the API library on the simulated machine: its bit
// rates and the controller commands it refuses.
#include <algorithm>
#include <string>

#include "api_machine_fixture.h"
#include "k719_ioctl.h"

namespace api_machine {
namespace {

constexpr int32_t kTimeout = 5000;  // ms: reads and writes that expect a result

class Lin : public ApiMachineTest {
protected:
    CAN_HANDLE open_lin(std::initializer_list<int32_t> ids = {}) {
        CAN_HANDLE h = open(kLinNet, CAN_MODE_LIN, 64, 256, kTimeout, kTimeout);
        for (int32_t id : ids) EXPECT_EQ(canIdAdd(h, id), TELVO_SUCCESS);
        return h;
    }
};

TEST_F(Lin, ARateIsTheNearestPrescalersOrRefused) {
    CAN_HANDLE h = open_lin();
    ASSERT_EQ(canSetBaudrate(h, CAN_BAUD_NUMERIC | 19200), TELVO_SUCCESS);
    struct Case {
        uint32_t code;
        uint32_t result;
        uint32_t rate;  // produced; 0: refused, the net keeps 19230 bit/s
    };
    const Case cases[] = {
        {CAN_BAUD_NUMERIC | 9600, TELVO_SUCCESS, 9596},      // prescaler 520.8 gives 521
        {CAN_BAUD_NUMERIC | 458715, TELVO_SUCCESS, 454545},  // 10.9 gives 11, not 10 (9 % off)
        {11, TELVO_SUCCESS, 20000},                          // index 11: 20000 bit/s, exact
        {CAN_BAUD_NUMERIC | 19200, TELVO_SUCCESS, 19230},
        {1, TELVO_INVALID_PARAMETER, 0},                        // 666666 bit/s: 6.25 % off at best
        {CAN_BAUD_NUMERIC | 3000000, TELVO_INVALID_PARAMETER, 0},  // 2.5 Mbit/s at best
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        EXPECT_EQ(canSetBaudrate(h, c.code), c.result);
        const NUC_BITRATE_INFO info = bitrate_info(h);
        EXPECT_EQ(info.rate, c.rate ? c.rate : 19230u);
        EXPECT_LE(info.deviation < 0 ? -info.deviation : info.deviation, 200) << "within 2 %";
    }
}

TEST_F(Lin, AHeaderAtTheNearestPrescalerIsAnsweredByThePeer) {
    CAN_HANDLE h = open_lin({0x3C});
    ASSERT_EQ(canSetBaudrate(h, CAN_BAUD_NUMERIC | 458715), TELVO_SUCCESS);
    auto &peer = lin_peer(sim::board::BitRate::bps(458'715));
    peer.set_response(0x3C, {0x11, 0x22, 0x33});
    CanFrame header = frame(0x3C, CAN_LEN_RTR);
    int32_t n = 1;
    ASSERT_EQ(canWrite(h, &header, &n, nullptr), TELVO_SUCCESS);
    // The header comes back as it was received, then the peer's response.
    for (int i = 0; i < 2; ++i) {
        CanFrame in{};
        n = 1;
        ASSERT_EQ(canRead(h, &in, &n, nullptr), TELVO_SUCCESS);
        ASSERT_EQ(n, 1);
        if (in.len != 3) continue;
        EXPECT_EQ(in.id, 0x3Cu);
        EXPECT_EQ(in.data[2], 0x33);
        return;
    }
    ADD_FAILURE() << "no response";
}

// A LIN net sends what comes due, a schedule's header as well as a timed header, at its time:
// it has no timestamped FIFO to send it later, so nothing goes to the core ahead of its time.
TEST_F(Lin, ScheduledAndTimedHeadersGoOutAtTheirTime) {
    constexpr uint8_t kTimed = 0x21, kScheduled = 0x15;
    CAN_HANDLE h = open(kLinNet, CAN_MODE_LIN | CAN_MODE_TIMESTAMPED_TX, 64, 256, kTimeout, kTimeout);
    for (int32_t id : {kTimed, kScheduled}) ASSERT_EQ(canIdAdd(h, id), TELVO_SUCCESS);
    ASSERT_EQ(canSetBaudrate(h, CAN_BAUD_NUMERIC | 19200), TELVO_SUCCESS);
    auto &listener = lin_peer();
    uint64_t freq = 0, now = 0;
    ASSERT_EQ(canIoctl(h, CANCMD_GET_TS_FREQ, &freq), TELVO_SUCCESS);
    uint32_t offset = 1;
    EXPECT_EQ(canIoctl(h, CANCMD_GET_TIME_OFFSET, &offset), TELVO_SUCCESS);
    EXPECT_EQ(offset, 0u);
    offset = 20;
    EXPECT_EQ(canIoctl(h, CANCMD_SET_TIME_OFFSET, &offset), TELVO_NOT_SUPPORTED);

    ASSERT_EQ(canIoctl(h, CANCMD_GET_TIMESTAMP, &now), TELVO_SUCCESS);
    CanFrameT timed = frame<CanFrameT>(kTimed, CAN_LEN_RTR);
    timed.timestamp = now + freq / 20;  // in 50 ms
    int32_t n = 1;
    ASSERT_EQ(canSendT(h, &timed, &n), TELVO_SUCCESS);
    CanFrame header = frame(kScheduled, CAN_LEN_RTR);
    ASSERT_EQ(canIoctl(h, CANCMD_OBJ_CREATE, &header), TELVO_SUCCESS);
    CanTxSchedule schedule{};
    schedule.id = kScheduled;
    schedule.interval = freq / 50;  // 20 ms
    ASSERT_EQ(canIoctl(h, CANCMD_OBJ_SCHEDULE, &schedule), TELVO_SUCCESS);
    ASSERT_EQ(canIoctl(h, CANCMD_SCHED_START, nullptr), TELVO_SUCCESS);

    auto headers = [&](uint8_t id) {
        const auto events = listener.events();
        return std::count_if(events.begin(), events.end(), [&](const auto &e) { return e.header && e.id == id; });
    };
    EXPECT_TRUE(eventually([&] { return headers(kScheduled) >= 5; })) << headers(kScheduled) << " headers";
    EXPECT_TRUE(eventually([&] { return headers(kTimed) == 1; }));
    ASSERT_EQ(canIoctl(h, CANCMD_SCHED_STOP, nullptr), TELVO_SUCCESS);
    // The net hears its own timed header, stamped when it went out.
    for (;;) {
        CanFrameT in{};
        n = 1;
        ASSERT_EQ(canReadT(h, &in, &n, nullptr), TELVO_SUCCESS);
        if (in.id != kTimed) continue;
        EXPECT_GE(static_cast<int64_t>(in.timestamp - timed.timestamp), 0) << "not before its time";
        break;
    }
}

// A region on a LIN handle names the kinds of record it enables in bits 16 and 17 of its start
// (responses, headers); one that names none enables what the handle receives, as canIdAdd does.
TEST_F(Lin, ARegionEnablesTheRecordsItNamesOrWhatTheHandleReceives) {
    constexpr auto kResponses = static_cast<int32_t>(CAN_ID_LIN_RESPONSES);
    constexpr auto kHeaders = static_cast<int32_t>(CAN_ID_LIN_HEADERS);
    // One transfer for 0x15, then one for 0x16, as the handle receives them: H a header, R a
    // response. What the first transfer's response or header would be comes before the second.
    struct Case {
        int32_t named;
        const char *expected;
    };
    const Case cases[] = {{0, "H15 R15 H16 R16"}, {kResponses, "R15 R16"}, {kHeaders, "H15 H16"}};
    CAN_HANDLE marker = open_lin({0x15});
    ASSERT_EQ(canSetBaudrate(marker, CAN_BAUD_NUMERIC | 19200), TELVO_SUCCESS);
    auto &peer = lin_peer();
    peer.set_response(0x15, {1, 2, 3, 4});
    peer.set_response(0x16, {5, 6});
    auto read_one = [](CAN_HANDLE h) {
        CanFrame in{};
        int32_t n = 1;
        EXPECT_EQ(canRead(h, &in, &n, nullptr), TELVO_SUCCESS);
        return std::string(in.len == CAN_LEN_RTR ? "H" : "R") + (in.id == 0x15 ? "15" : in.id == 0x16 ? "16" : "?");
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        CAN_HANDLE h = open_lin();
        int32_t count = 64;
        ASSERT_EQ(canIdRegionAdd(h, c.named, &count), TELVO_SUCCESS);
        EXPECT_EQ(count, 64);
        peer.send_header(0x15);
        peer.send_header(0x16);
        std::string got;
        for (size_t i = 0; i < std::strlen(c.expected); i += 4) got += (got.empty() ? "" : " ") + read_one(h);
        EXPECT_EQ(got, c.expected);

        // Deleted again, the region lets nothing through: the marker hears a later transfer whole,
        // the handle nothing of it.
        ASSERT_EQ(canIoctl(marker, CANCMD_FLUSH_RX, nullptr), TELVO_SUCCESS);
        ASSERT_EQ(canIdRegionDelete(h, c.named, &count), TELVO_SUCCESS);
        ASSERT_EQ(canIoctl(h, CANCMD_FLUSH_RX, nullptr), TELVO_SUCCESS);
        peer.send_header(0x15);
        EXPECT_EQ(read_one(marker), "H15");
        EXPECT_EQ(read_one(marker), "R15");
        CanFrame none{};
        int32_t n = 1;
        EXPECT_EQ(canTake(h, &none, &n), TELVO_SUCCESS);
        EXPECT_EQ(n, 0);
    }
}

// A LIN handle has the identifiers 0..63 and the events: a region beyond them is refused, also
// where the handle enters none of them (object mode), and counts nothing.
TEST_F(Lin, ARegionBeyondTheLinIdentifiersIsRefused) {
    struct Case {
        int32_t start;
        int32_t count;
        uint32_t result;
    };
    const Case cases[] = {
        {0, 64, TELVO_SUCCESS},
        {63, 1, TELVO_SUCCESS},
        {static_cast<int32_t>(CAN_EVENT_ID_FIRST), 256, TELVO_SUCCESS},
        {0, 65, TELVO_INVALID_PARAMETER},
        {0, 100, TELVO_INVALID_PARAMETER},
        {64, 1, TELVO_INVALID_PARAMETER},
        {60, 5, TELVO_INVALID_PARAMETER},
        {static_cast<int32_t>(CAN_ID_LIN_FILTER_MASK) | 60, 5, TELVO_INVALID_PARAMETER},
        {0x7FF, 1, TELVO_INVALID_PARAMETER},
        {0, 0, TELVO_INVALID_PARAMETER},
    };
    for (uint32_t mode : {CAN_MODE_LIN, CAN_MODE_LIN | CAN_MODE_OBJECT}) {
        CAN_HANDLE h = open(kLinNet, mode, 64, 256, kTimeout, kTimeout);
        for (const Case &c : cases) {
            for (auto region : {canIdRegionAdd, canIdRegionDelete}) {
                SCOPED_TRACE(testing::Message() << std::hex << "mode " << mode << " start " << c.start << " count "
                                                << std::dec << c.count);
                int32_t count = c.count;
                EXPECT_EQ(region(h, c.start, &count), c.result);
                EXPECT_EQ(count, c.result == TELVO_SUCCESS ? c.count : 0);
            }
        }
        EXPECT_EQ(canIdAdd(h, 64), TELVO_INVALID_PARAMETER);
    }
}

class SlowLinClock : public Lin {
protected:
    sim::board::BoardConfig board_config() const override {
        sim::board::BoardConfig config;
        config.can_clock_hz = 40'000'000;
        return config;
    }
};

TEST_F(SlowLinClock, ARateFarFromEveryPrescalerIsRefused) {
    CAN_HANDLE h = open_lin();
    EXPECT_EQ(canSetBaudrate(h, 15), TELVO_INVALID_PARAMETER) << "1.6 Mbit/s: 2.5 or 1.25 Mbit/s";
    EXPECT_EQ(canSetBaudrate(h, 11), TELVO_SUCCESS);
    EXPECT_EQ(bitrate_info(h).rate, 20000u);
}

TEST_F(Lin, CommandsOfTheCanCoreAreRefusedAndTheCoreKeepsWorking) {
    CAN_HANDLE h = open_lin({0x21});
    ASSERT_EQ(canSetBaudrate(h, CAN_BAUD_NUMERIC | 19200), TELVO_SUCCESS);
    auto &peer = lin_peer();
    // Each of them would read and write the LIN core's data register in place of a CAN core's.
    struct Case {
        uint32_t command;
        uint32_t value;
    };
    const Case cases[] = {
        {CANCMD_CLEAR_ERR_COUNTERS, 0}, {CANCMD_SET_TXTS_TIMEOUT, 1000}, {CANCMD_GET_TXTS_TIMEOUT, 0},
        {CANCMD_TS_CALIB, 0},           {CANCMD_TS_CALIB2, 0},           {CANCMD_SET_MODE_BITS, 3},
        {CANCMD_GET_MODE_BITS, 0},      {CANCMD_SET_TDC, 0x12},          {CANCMD_GET_TDC, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        uint8_t argument[64]{};
        std::memcpy(argument, &c.value, sizeof c.value);
        EXPECT_EQ(canIoctl(h, c.command, argument), TELVO_NOT_SUPPORTED);
    }
    // No CAN FD or auto-baud setting either; the net keeps its rate.
    CanBitrateX timing = k719_test::timing_record(2, 63, 16, 16);
    EXPECT_EQ(canSetBaudrateX(h, &timing), TELVO_NOT_SUPPORTED);
    EXPECT_EQ(canSetBaudrate(h, CAN_BAUD_AUTO), TELVO_NOT_SUPPORTED);
    CanBitrateX rate = k719_test::rate_record(9600, CAN_BRX_FLAG_TX_PAUSE);
    EXPECT_EQ(canSetBaudrateX(h, &rate), TELVO_SUCCESS) << "a rate of the LIN core";
    EXPECT_EQ(canSetBaudrate(h, CAN_BAUD_NUMERIC | 19200), TELVO_SUCCESS);

    // The peer's header and response arrive whole.
    peer.set_response(0x21, {0xA1, 0xA2, 0xA3, 0xA4});
    peer.send_header(0x21);
    for (int i = 0; i < 2; ++i) {
        CanFrame in{};
        int32_t n = 1;
        ASSERT_EQ(canRead(h, &in, &n, nullptr), TELVO_SUCCESS);
        if (in.len != 4) continue;
        EXPECT_EQ(in.data[0], 0xA1);
        EXPECT_EQ(in.data[3], 0xA4);
        return;
    }
    ADD_FAILURE() << "no response";
}

// A board with two LIN cores on the same bus: net 4 sends the headers, net 5 answers them from a
// transmit object. The answering net's driver must hear of each header while the bus waits for
// the answer, so that no transfer ends without a response.
class TwoLinNets : public Lin {
protected:
    sim::board::BoardConfig board_config() const override {
        sim::board::BoardConfig config;
        config.lin_cores = 2;
        return config;
    }
};

TEST_F(TwoLinNets, EveryHeaderOfTheMasterNetIsAnsweredByTheSlaveNet) {
    constexpr uint8_t kId = 0x15;
    constexpr int kTransfers = 300;
    CAN_HANDLE master = open(kLinNet, CAN_MODE_LIN, 64, 2 * kTransfers + 16, kTimeout, kTimeout);
    ASSERT_EQ(canIdAdd(master, kId), TELVO_SUCCESS);
    CAN_HANDLE slave = open(kLinNet + 1, CAN_MODE_LIN, 64, 256, kTimeout, kTimeout);
    for (CAN_HANDLE h : {master, slave}) ASSERT_EQ(canSetBaudrate(h, CAN_BAUD_NUMERIC | 19200), TELVO_SUCCESS);
    CanFrame answer = frame(kId, 4, 0x40);
    ASSERT_EQ(canIoctl(slave, CANCMD_OBJ_CREATE, &answer), TELVO_SUCCESS);
    ASSERT_EQ(canIoctl(slave, CANCMD_OBJ_AUTOANSWER_ON, &answer), TELVO_SUCCESS);
    // A node that only listens: it sees the end of every transfer, with the response or none.
    auto &listener = lin_peer();

    for (int i = 0; i < kTransfers; ++i) {
        CanFrame header = frame(kId, CAN_LEN_RTR);
        int32_t n = 1;
        ASSERT_EQ(canWrite(master, &header, &n, nullptr), TELVO_SUCCESS);
        ASSERT_TRUE(listener.wait_events(2 * static_cast<size_t>(i + 1), std::chrono::seconds(30)))
            << "transfer " << i << " ends";
    }
    int unanswered = 0;
    for (const sim::board::LinPeerEvent &e : listener.events()) {
        if (e.header) continue;
        EXPECT_EQ(e.id, kId);
        if (e.none) ++unanswered;
        else EXPECT_EQ(e.length, 4);
    }
    EXPECT_EQ(unanswered, 0) << "of " << kTransfers << " transfers";

    // The master net received every response.
    int responses = 0;
    for (;;) {
        CanFrame in{};
        int32_t n = 1;
        if (canTake(master, &in, &n) != TELVO_SUCCESS || n == 0) break;
        if (in.len == CAN_LEN_RTR) continue;
        EXPECT_EQ(in.len, 4);
        EXPECT_EQ(in.data[0], 0x40);
        ++responses;
    }
    EXPECT_EQ(responses, kTransfers);
}

}  // namespace
}  // namespace api_machine
