// Bit rates set and read by an application through the driver, the change events it receives,
// and the other nucleus commands of the contract; auto-baud driven by a ring thread while the
// application asks.
#include "k719_test/bitrate_records.h"
#include "net_client.h"

namespace qelcan_test {
namespace {

constexpr uint32_t kBaudChange = 0x40000001;

struct Change {
    uint32_t code;
    uint32_t rate;
    bool operator==(const Change &) const = default;
};

class BitrateTest : public NetTest {
protected:
    // A handle that receives bit-rate change events.
    HANDLE open_listening(uint32_t net, uint32_t mode = 0) {
        HANDLE h = open_net(net, mode);
        EXPECT_EQ(set(h, CAN_IOC_ID_RANGE, CanIdRange{kBaudChange, kBaudChange}), kOk);
        return h;
    }
    // The change events waiting for the handle.
    static std::vector<Change> changes(HANDLE h) {
        std::vector<Change> out;
        CanFrameX records[8] = {};
        DWORD bytes = 0;
        EXPECT_EQ(request(h, CAN_IOC_TAKE_X, records, sizeof records, records, sizeof records, &bytes), kOk);
        for (DWORD i = 0; i < bytes / sizeof(CanFrameX); ++i) {
            EXPECT_EQ(records[i].id, kBaudChange);
            EXPECT_EQ(records[i].len, 8);
            Change c;
            std::memcpy(&c.code, records[i].data, 4);
            std::memcpy(&c.rate, records[i].data + 4, 4);
            out.push_back(c);
        }
        return out;
    }
    static uint32_t baud(HANDLE h) {
        uint32_t code = 0;
        EXPECT_EQ(get(h, CAN_IOC_GET_BAUD, &code), kOk);
        return code;
    }
    // A setting of the net reads `initial`, and `written` once written.
    static void expect_setting(HANDLE h, DWORD get_code, DWORD set_code, uint32_t initial, uint32_t written) {
        uint32_t value = 0;
        ASSERT_EQ(get(h, get_code, &value), kOk);
        EXPECT_EQ(value, initial);
        ASSERT_EQ(set(h, set_code, written), kOk);
        ASSERT_EQ(get(h, get_code, &value), kOk);
        EXPECT_EQ(value, written);
    }
    static NUC_BITRATE_INFO details(HANDLE h) {
        NUC_BITRATE_INFO info{};
        EXPECT_EQ(get(h, CAN_IOC_GET_BITRATE_INFO, &info), kOk);
        return info;
    }
};

TEST_F(BitrateTest, AnApplicationSetsAndReadsBitRates) {
    HANDLE h = open_listening(0, CAN_MODE_FD);
    HANDLE other = open_listening(0);
    EXPECT_EQ(baud(h), CAN_BAUD_NONE);
    EXPECT_EQ(details(h).status, NUC_BITRATE_STATUS_NONE);
    // Without a bit rate nothing is sent.
    const CanFrame f = frame(0x100);
    EXPECT_EQ(set(h, CAN_IOC_WRITE, f), static_cast<DWORD>(TELVO_ERROR_NO_BAUDRATE));

    ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), kOk);
    EXPECT_EQ(baud(other), 2u);
    const NUC_BITRATE_INFO i = details(h);
    EXPECT_EQ(i.baud_code, 2u);
    EXPECT_EQ(i.status, NUC_BITRATE_STATUS_VALID);
    EXPECT_EQ(i.rate, 500000u);
    EXPECT_EQ(i.clock, 80000000u);
    EXPECT_EQ(i.ctrl_type, CAN_CTRL_TYPE_CAN_CORE);
    EXPECT_EQ(i.reg, 0xFFFFFFFFu);  // no change in progress
    EXPECT_EQ(qelcan_fixture::controller_baud_code(0), 0x8020F807u);
    // Every handle of the net hears of it; the same code again changes nothing.
    EXPECT_EQ(changes(h), (std::vector<Change>{{2, 500000}}));
    EXPECT_EQ(changes(other), (std::vector<Change>{{2, 500000}}));
    ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), kOk);
    EXPECT_TRUE(changes(h).empty());

    // Refused codes leave the rate alone.
    EXPECT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{17}), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(set(h, CAN_IOC_SET_BAUD, uint16_t{4}), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(baud(h), 2u);

    // The extended record: CAN FD with a data phase.
    CanBitrateX fd = k719_test::fd_rate(500000, 2000000);
    ASSERT_EQ(set(h, CAN_IOC_SET_BAUD_X, fd), kOk);
    EXPECT_EQ(baud(h), CAN_BAUD_EXTENDED);
    CanBitrateX back{};
    ASSERT_EQ(get(h, CAN_IOC_GET_BAUD_X, &back), kOk);
    EXPECT_EQ(std::memcmp(&back, &fd, sizeof fd), 0);
    EXPECT_EQ(details(h).data_rate, 2000000u);
    EXPECT_EQ(changes(h), (std::vector<Change>{{CAN_BAUD_EXTENDED, 2000000}, {CAN_BAUD_NUMERIC | 500000, 500000}}));
    // Now CAN FD frames go out.
    CanFrameX fdf = frame<CanFrameX>(0x123, CAN_LEN_FD | 15);
    ASSERT_EQ(set(h, CAN_IOC_SEND_X, fdf), kOk);
    EXPECT_EQ(qelcan_fixture::complete_all(0), 1u);
    // A record the driver cannot time is refused.
    fd.nominal.rate = 250000;
    fd.data.rate = 8000000;
    EXPECT_EQ(set(h, CAN_IOC_SET_BAUD_X, fd), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(baud(h), CAN_BAUD_EXTENDED);

    // No bit rate again.
    ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, CAN_BAUD_NONE), kOk);
    EXPECT_EQ(changes(other).back(), (Change{CAN_BAUD_NONE, 0}));
    EXPECT_EQ(set(h, CAN_IOC_WRITE, f), static_cast<DWORD>(TELVO_ERROR_NO_BAUDRATE));
}

TEST_F(BitrateTest, OtherCommandsOfTheNucleus) {
    HANDLE h = open_net(0, 0, 8);
    qelcan_fixture::set_bitrate(0);
    // Transmit entries in use.
    CanFrame frames[5] = {frame(1), frame(2), frame(3), frame(4), frame(5)};
    ASSERT_EQ(request(h, CAN_IOC_SEND, frames, sizeof frames, nullptr, 0), kOk);
    EXPECT_TRUE(qelcan_fixture::complete_next(0));
    EXPECT_TRUE(qelcan_fixture::complete_next(0));
    uint32_t in_use = 0;
    ASSERT_EQ(get(h, CAN_IOC_GET_TX_FREE, &in_use), kOk);
    EXPECT_EQ(in_use, 3u);
    qelcan_fixture::complete_all(0);
    // The time offset and the bus-load period.
    ASSERT_NO_FATAL_FAILURE(expect_setting(h, CAN_IOC_GET_TIME_OFFSET, CAN_IOC_SET_TIME_OFFSET, 20, 5));
    ASSERT_NO_FATAL_FAILURE(expect_setting(h, CAN_IOC_GET_BUSLOAD_PERIOD, CAN_IOC_SET_BUSLOAD_PERIOD, 1000, 250));
    // Bus statistics: a snapshot and a reset.
    CanBusCounters counters{};
    ASSERT_EQ(get(h, CAN_IOC_GET_BUS_STATS, &counters), kOk);
    ASSERT_EQ(request(h, CAN_IOC_RESET_BUS_STATS, nullptr, 0, nullptr, 0), kOk);
    ASSERT_EQ(get(h, CAN_IOC_GET_BUS_STATS, &counters), kOk);
    EXPECT_EQ(counters.bit_count, 0u);
    // The information request carries the nucleus's fields.
    CanBoardInfo info{};
    info.lib_version = 0x0515;
    DWORD bytes = 0;
    ASSERT_EQ(request(h, CAN_IOC_GET_INFO, &info, sizeof info, &info, sizeof info, &bytes), kOk);
    EXPECT_EQ(bytes, sizeof info);
    EXPECT_EQ(info.lib_version, 0x0515);
    EXPECT_EQ(info.ctrl_clock, 80000000u);
    EXPECT_EQ(info.ctrl_type, CAN_CTRL_TYPE_CAN_CORE);
    EXPECT_EQ(info.ts_freq, 16000000u);
    EXPECT_EQ(info.open_count, 1);
    EXPECT_EQ(info.features, qelcan_fixture::net_features(0));
    EXPECT_NE(info.drv_build[0], '\0');
}

// The ring thread reports bus errors and finally a frame while the application reads the bit
// rate from its own thread.
TEST_F(BitrateTest, AutoBaudStepsFromTheRingThreadWhileTheApplicationAsks) {
    HANDLE h = open_listening(0);
    ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, CAN_BAUD_AUTO), kOk);
    EXPECT_TRUE(qelcan_fixture::autobaud_detecting(0));
    std::atomic<bool> done{false};
    std::thread ring([&] {
        // A bus at 250000 bit/s: five candidates see errors, the sixth a frame.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(qelcan_fixture::autobaud_step(0, 1), 0);
        EXPECT_EQ(qelcan_fixture::autobaud_step(0, 0), 0);
        done = true;
    });
    while (!done) {
        const uint32_t code = baud(h);
        EXPECT_TRUE(code == CAN_BAUD_AUTO || code == 4) << std::hex << code;
        const NUC_BITRATE_INFO i = details(h);
        EXPECT_GE(i.rate, 250000u);
        std::this_thread::yield();
    }
    ring.join();
    EXPECT_FALSE(qelcan_fixture::autobaud_detecting(0));
    EXPECT_EQ(baud(h), 4u);
    EXPECT_EQ(details(h).rate, 250000u);
    EXPECT_EQ(changes(h), (std::vector<Change>{{CAN_BAUD_AUTO, 1000000}, {4, 250000}}));
    EXPECT_EQ(qelcan_fixture::controller_baud_code(0) & CAN_BAUD_LISTEN_ONLY, 0u);
}

}  // namespace
}  // namespace qelcan_test
