// Bit rates through the API library on the simulated machine: what the driver programs into the
// cores shows as frames that do or do not reach other nodes of the bus.
#include <cstdio>

#include "api_machine_fixture.h"
#include "k719_ioctl.h"

namespace api_machine {
namespace {

constexpr uint32_t kIndex500k = 2;
constexpr int32_t kTimeout = 5000;  // ms: reads and writes that expect a result

class BitRate : public ApiMachineTest {
protected:
    // One frame from `from` must reach `to` (a handle that hears every 11-bit identifier).
    static void expect_delivered(CAN_HANDLE from, CAN_HANDLE to, uint32_t id) {
        CanFrame out = frame(id, 8, static_cast<uint8_t>(id));
        int32_t n = 1;
        ASSERT_EQ(canWrite(from, &out, &n, nullptr), TELVO_SUCCESS);
        CanFrame in{};
        n = 1;
        ASSERT_EQ(canRead(to, &in, &n, nullptr), TELVO_SUCCESS);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(in.id, id);
        EXPECT_EQ(in.data[0], out.data[0]);
    }
    CAN_HANDLE listener(uint32_t net) {
        CAN_HANDLE h = open(net, 0, 64, 256, kTimeout, kTimeout);
        int32_t ids = 0x800;
        EXPECT_EQ(canIdRegionAdd(h, 0, &ids), TELVO_SUCCESS);
        return h;
    }
};

TEST_F(BitRate, EveryNumericRateTheSearchFindsRunsTheNet) {
    CAN_HANDLE a = open(0, 0, 64, 256, kTimeout, kTimeout);
    CAN_HANDLE b = listener(1);
    for (uint32_t rate = 6600; rate <= 20000; rate += 100) {
        SCOPED_TRACE(rate);
        const uint32_t code = CAN_BAUD_NUMERIC | rate;
        ASSERT_EQ(canSetBaudrate(a, code), TELVO_SUCCESS);
        ASSERT_EQ(canSetBaudrate(b, code), TELVO_SUCCESS);
        const NUC_BITRATE_INFO info = bitrate_info(a);
        EXPECT_LE(info.deviation, 1000u) << "within 10 %";
        ASSERT_NO_FATAL_FAILURE(expect_delivered(a, b, rate / 100));
    }
}

TEST_F(BitRate, ARefusedRateLeavesTheNetRunningAtItsRate) {
    CAN_HANDLE a = open(0, 0, 64, 256, kTimeout, kTimeout);
    CAN_HANDLE b = listener(1);
    ASSERT_EQ(canSetBaudrate(a, kIndex500k), TELVO_SUCCESS);
    ASSERT_EQ(canSetBaudrate(b, kIndex500k), TELVO_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(expect_delivered(a, b, 0x10));
    // A register word whose prescaler field of 0x100 or more is even: the CAN FD core cannot
    // take it.
    const uint32_t even_wide = CAN_BAUD_RAW | 0x800 | 1u << 20 | 13u << 12 | 0x1E8;
    EXPECT_EQ(canSetBaudrate(a, even_wide), TELVO_INVALID_PARAMETER);
    uint32_t code = 0;
    ASSERT_EQ(canGetBaudrate(a, &code), TELVO_SUCCESS);
    EXPECT_EQ(code, kIndex500k);
    ASSERT_NO_FATAL_FAILURE(expect_delivered(a, b, 0x11));
    EXPECT_EQ(canSetBaudrate(a, kIndex500k), TELVO_SUCCESS) << "the rate it reports, set again";
    ASSERT_NO_FATAL_FAILURE(expect_delivered(a, b, 0x12));
}

TEST_F(BitRate, TheFlagsOfACanFdSettingTakeEffectOnTheirOwn) {
    CAN_HANDLE h = open(0, CAN_MODE_FD, 64, 256, kTimeout, kTimeout);
    CanBitrateX x = fd_500k_2m();
    ASSERT_EQ(canSetBaudrateX(h, &x), TELVO_SUCCESS);
    // A node that never acknowledges: a frame is repeated until it is aborted, unless the net
    // sends without automatic retransmission.
    can_peer({.nominal = sim::board::BitRate::bps(500'000),
                           .data = sim::board::BitRate::bps(2'000'000),
                           .acknowledges = false});
    x = fd_500k_2m(CAN_BRX_FLAG_NO_RETRANSMIT | CAN_BRX_FLAG_TX_PAUSE);
    ASSERT_EQ(canSetBaudrateX(h, &x), TELVO_SUCCESS);
    CanBitrateX read{};
    ASSERT_EQ(canGetBaudrateX(h, &read), TELVO_SUCCESS);
    EXPECT_EQ(read.flags, x.flags);
    CanFrame f = frame(0x123);
    int32_t n = 1;
    EXPECT_EQ(canWrite(h, &f, &n, nullptr), TELVO_TX_ERROR) << "one attempt, then given up";
    EXPECT_EQ(can_bus()->stats().ack_errors, 1u);
    // Two nominal bit times of pause in controller clocks.
    const uint32_t pause = __builtin_bswap32(board()->mmio_read(0x2000 + 0xBC, 4));
    EXPECT_EQ(pause, 2u * (80'000'000u / 500'000u));

    // And off again: the frame is repeated until the write times out.
    x = fd_500k_2m();
    ASSERT_EQ(canSetBaudrateX(h, &x), TELVO_SUCCESS);
    EXPECT_EQ(__builtin_bswap32(board()->mmio_read(0x2000 + 0xBC, 4)), 0u);
    CAN_HANDLE slow = open(0, CAN_MODE_FD, 64, 256, 300, kTimeout);
    n = 1;
    EXPECT_EQ(canWrite(slow, &f, &n, nullptr), TELVO_TX_TIMEOUT);
    EXPECT_GT(can_bus()->stats().ack_errors, 2u);
}

TEST_F(BitRate, TheCodeOfAnExtendedSettingIsNoSetting) {
    CAN_HANDLE h = open(0, CAN_MODE_FD);
    EXPECT_EQ(canSetBaudrate(h, CAN_BAUD_EXTENDED), TELVO_INVALID_PARAMETER) << "a fresh net";
    CanBitrateX x = fd_500k_2m();
    ASSERT_EQ(canSetBaudrateX(h, &x), TELVO_SUCCESS);
    EXPECT_EQ(canSetBaudrate(h, CAN_BAUD_EXTENDED), TELVO_INVALID_PARAMETER) << "after an extended setting";
    CanBitrateX read{};
    ASSERT_EQ(canGetBaudrateX(h, &read), TELVO_SUCCESS);
    EXPECT_EQ(std::memcmp(&read, &x, sizeof x), 0) << "the setting stays";
}

// The net's bit rate goes when its last handle closes.
class SmartDisconnect : public BitRate {
protected:
    void SetUp() override {
        BitRate::SetUp();
        set_device_value("SmartDisconnect", 1);
    }
};

TEST_F(SmartDisconnect, AClosedNetReadsAsAFreshOne) {
    CAN_HANDLE fresh = open(1);
    const NUC_BITRATE_INFO fresh_info = bitrate_info(fresh);
    CanBitrateX fresh_x{};
    ASSERT_EQ(canGetBaudrateX(fresh, &fresh_x), TELVO_SUCCESS);

    CanBitrateX fd = fd_500k_2m(CAN_BRX_FLAG_TX_PAUSE);
    CanBitrateX numeric = k719_test::rate_record(125000);
    for (const CanBitrateX &setting : {fd, numeric}) {
        SCOPED_TRACE(setting.mode);
        CAN_HANDLE h = open(0, CAN_MODE_FD);
        CanBitrateX x = setting;
        ASSERT_EQ(canSetBaudrateX(h, &x), TELVO_SUCCESS);
        forget(h);
        ASSERT_EQ(canClose(h), TELVO_SUCCESS);

        h = open(0, CAN_MODE_FD);
        uint32_t code = 0;
        ASSERT_EQ(canGetBaudrate(h, &code), TELVO_SUCCESS);
        EXPECT_EQ(code, CAN_BAUD_NONE);
        const NUC_BITRATE_INFO info = bitrate_info(h);
        EXPECT_EQ(std::memcmp(&info, &fresh_info, sizeof info), 0)
            << "rate " << info.rate << ", quanta " << int(info.tq_before) << "/" << int(info.tq_after);
        CanBitrateX read{};
        ASSERT_EQ(canGetBaudrateX(h, &read), TELVO_SUCCESS);
        EXPECT_EQ(std::memcmp(&read, &fresh_x, sizeof read), 0) << "mode " << read.mode;
        EXPECT_EQ(canSetBaudrate(h, CAN_BAUD_EXTENDED), TELVO_INVALID_PARAMETER);
        forget(h);
        ASSERT_EQ(canClose(h), TELVO_SUCCESS);
    }
}

TEST_F(BitRate, ANetWithoutRateStaysOffTheBusAfterALateBusOffReport) {
    constexpr uint32_t kIndex10k = 13;
    CAN_HANDLE h = open(0, 0, 64, 256, kTimeout, kTimeout);
    ASSERT_EQ(canSetBaudrate(h, kIndex10k), TELVO_SUCCESS);
    // A node that destroys every frame: the net's core counts itself into bus-off.
    sim::board::CanPeerOptions slow;
    slow.nominal = sim::board::BitRate::bps(10'000);
    auto &peer = can_peer(slow);
    peer.inject_error_frames(1000);
    CanFrame f = frame(0x10);
    int32_t n = 1;
    EXPECT_EQ(canWrite(h, &f, &n, nullptr), TELVO_CONTR_OFF_BUS);
    // The rate goes while the core still reports bus-off: at 10 kbit/s its recovery takes 141 ms,
    // longer than the time between two of its statistic messages.
    ASSERT_EQ(canSetBaudrate(h, CAN_BAUD_NONE), TELVO_SUCCESS);
    peer.inject_error_frames(0);
    // The recovery ends and the net shows error active again.
    ASSERT_TRUE(eventually([&] {
        uint32_t state = 0;
        return canIoctl(h, CANCMD_GET_CTRL_STATE, &state) == TELVO_SUCCESS && (state & 0x00C00000u) == 0;
    }));
    // No node acknowledges a frame of the peer: the net's core is not on the bus.
    const uint64_t acked = can_bus()->stats().frames_ok;
    sim::board::CanWireFrame probe;
    probe.id = 0x20;
    probe.dlc = 1;
    peer.send(probe, true);
    ASSERT_TRUE(peer.wait_sent(1, kWait));
    EXPECT_EQ(peer.sent().back().outcome, sim::board::CanOutcome::ack_error);
    EXPECT_EQ(can_bus()->stats().frames_ok, acked);
}

}  // namespace
}  // namespace api_machine
