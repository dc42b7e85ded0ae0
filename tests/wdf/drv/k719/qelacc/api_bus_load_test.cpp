// The bus-load count through the API library on the simulated machine: the bits it counts are
// bits that were on the wire, never more than the bit rate lets through in the time that passed.
#include <cstring>

#include "api_machine_fixture.h"
#include "k719_ioctl.h"
#include "telvo_events.h"

namespace api_machine {
namespace {

constexpr uint32_t kIndex500k = 2;  // 500 kbit/s: 80 MHz / (8 x 20 quanta)
constexpr uint64_t kRate = 500'000;
constexpr int32_t kTimeout = 5000;  // ms
constexpr uint32_t kPeriodMs = 100;

class BusLoad : public ApiMachineTest {
protected:
    struct Sample {
        uint64_t ts = 0;
        uint64_t bits = 0;
    };

    // Net 0 at 500 kbit/s with bus-load events every 100 ms; `start_` is a time before the net
    // had a bit rate, and so before it could count anything.
    CAN_HANDLE monitor() {
        CAN_HANDLE h = open(0, 0, 64, 1024, kTimeout, kTimeout);
        EXPECT_EQ(canIoctl(h, CANCMD_GET_TS_FREQ, &freq_), TELVO_SUCCESS);
        EXPECT_EQ(canIoctl(h, CANCMD_GET_TIMESTAMP, &start_), TELVO_SUCCESS);
        EXPECT_EQ(canSetBaudrate(h, kIndex500k), TELVO_SUCCESS);
        uint32_t period = kPeriodMs;
        EXPECT_EQ(canIoctl(h, CANCMD_SET_BUSLOAD_PERIOD, &period), TELVO_SUCCESS);
        EXPECT_EQ(canIdAdd(h, CAN_EVENT_BUSLOAD), TELVO_SUCCESS);
        return h;
    }
    // The next bus-load event of the handle.
    static Sample next(CAN_HANDLE h) {
        for (;;) {
            CanFrameT e{};
            int32_t n = 1;
            EXPECT_EQ(canReadT(h, &e, &n, nullptr), TELVO_SUCCESS);
            if (n != 1) return {};
            if (e.id != CAN_EVENT_BUSLOAD) continue;
            Sample s;
            s.ts = e.timestamp;
            std::memcpy(&s.bits, e.data, sizeof s.bits);
            return s;
        }
    }
    // At most the bits the wire carries at the bit rate from `start_` to `ts`.
    void expect_within_rate(uint64_t bits, uint64_t ts) const {
        ASSERT_GT(ts, start_);
        EXPECT_LE(bits * freq_, kRate * (ts - start_))
            << bits << " bits in " << double(ts - start_) / double(freq_) << " s at " << kRate << " bit/s";
    }

    uint64_t freq_ = 0;
    uint64_t start_ = 0;
};

TEST_F(BusLoad, ASilentBusCountsNoBits) {
    CAN_HANDLE h = monitor();
    for (int i = 0; i < 10; ++i) {
        const Sample s = next(h);
        EXPECT_EQ(s.bits, 0u) << "event " << i << " at " << double(s.ts - start_) / double(freq_) << " s";
    }
    CanBusCounters counters{};
    ASSERT_EQ(canIoctl(h, CANCMD_BUS_STATS, &counters), TELVO_SUCCESS);
    EXPECT_EQ(counters.bit_count, 0u);
}

// A frame that nobody acknowledges is sent again and again, each attempt ended by an error
// frame: the wire is full, and the count follows the bits the wire carried.
TEST_F(BusLoad, AnUnacknowledgedFrameCountsTheBitsOnTheWire) {
    CAN_HANDLE h = monitor();
    CanFrame f = frame(0x123, 8);
    int32_t n = 1;
    ASSERT_EQ(canSend(h, &f, &n), TELVO_SUCCESS);

    // Some time on the wire first; then what the wire carried up to a moment the board's clock
    // names, which every event two statistic intervals after it has counted.
    for (int i = 0; i < 3; ++i) {
        const Sample s = next(h);
        expect_within_rate(s.bits, s.ts);
    }
    const uint64_t wire_bits = can_bus()->stats().bits;
    uint64_t wire_time = 0;
    ASSERT_EQ(canIoctl(h, CANCMD_GET_TIMESTAMP, &wire_time), TELVO_SUCCESS);
    ASSERT_GT(wire_bits, 0u);
    Sample s;
    do {
        s = next(h);
        ASSERT_NE(s.ts, 0u);
        expect_within_rate(s.bits, s.ts);
    } while (s.ts < wire_time + freq_ / 16 * 3);
    EXPECT_GE(s.bits, wire_bits / 2) << "the wire carried " << wire_bits << " bits before";

    CanBusCounters counters{};
    ASSERT_EQ(canIoctl(h, CANCMD_BUS_STATS, &counters), TELVO_SUCCESS);
    expect_within_rate(counters.bit_count, counters.timestamp);
    EXPECT_GT(counters.bus_errors, 0u);
}

}  // namespace
}  // namespace api_machine
