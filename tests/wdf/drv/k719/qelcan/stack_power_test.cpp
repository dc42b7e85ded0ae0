// Power transitions of a machine whose applications keep writing: after sleeps and a rebalance
// every net sends again and every close ends.
#include <string>

#include "stack_fixture.h"

namespace stack_test {
namespace {

using StackPower = Stack;

constexpr uint32_t kBaud500k = 2;
constexpr int32_t kWriteTimeout = 1000;  // ms
constexpr int32_t kBatch = 32;
constexpr int kRounds = 9;

// An application thread that sends and writes batches of frames on one handle until told to stop, and sets
// the bit rate again whenever the net has lost it (every return from a sleep does that).
class Writer {
public:
    Writer(CAN_HANDLE h, uint32_t net) : h_(h), net_(net) {
        thread_ = std::thread([this] { run(); });
    }
    ~Writer() { stop(); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    uint64_t written() const { return written_.load(); }
    uint32_t net() const { return net_; }

private:
    void run() {
        CanFrame frames[kBatch]{};
        for (int32_t i = 0; i < kBatch; ++i) {
            frames[i].id = 0x100 + net_;
            frames[i].len = 8;
        }
        for (bool send = true; !stop_.load(); send = !send) {
            int32_t count = kBatch;
            // Sends leave their frames in flight with no request waiting for them; writes wait.
            const uint32_t result = send ? canSend(h_, frames, &count) : canWrite(h_, frames, &count, nullptr);
            if (result == TELVO_SUCCESS) {
                written_.fetch_add(static_cast<uint64_t>(count));
            } else if (result == TELVO_ERROR_NO_BAUDRATE) {
                canSetBaudrate(h_, kBaud500k);
            } else {
                // Cancelled by a power transition, refused while the device is stopped, or timed
                // out: the next write tries again.
                std::this_thread::yield();
            }
        }
    }

    CAN_HANDLE h_;
    uint32_t net_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> written_{0};
    std::thread thread_;
};

TEST_F(StackPower, SleepsAndRebalancesUnderTrafficLeaveNoTransmitEntryBehind) {
    ASSERT_EQ(frame_client::boot(2), 0);
    frame_client::peer_attach();
    std::vector<uint32_t> nets;
    for (uint32_t base : {0u, kSecondBoardNet})
        for (uint32_t i = 0; i < 4; ++i) nets.push_back(base + i);
    std::vector<CAN_HANDLE> handles;
    std::vector<std::unique_ptr<Writer>> writers;
    for (uint32_t net : nets) {
        CAN_HANDLE h = open(net, 0, 256, 16, kWriteTimeout, 0);
        ASSERT_NE(h, CAN_INVALID_HANDLE);
        ASSERT_EQ(canSetBaudrate(h, kBaud500k), TELVO_SUCCESS);
        handles.push_back(h);
        writers.push_back(std::make_unique<Writer>(h, net));
    }
    auto total = [&] {
        uint64_t sum = 0;
        for (const auto &w : writers) sum += w->written();
        return sum;
    };

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Frames flow before each transition.
        const uint64_t before = total();
        ASSERT_TRUE(eventually([&] { return total() > before + 64; }));
        ASSERT_EQ(frame_client::suspend(4), 0);
        ASSERT_EQ(frame_client::resume(), 0);
        if (round % 3 == 2) {
            ASSERT_EQ(frame_client::rebalance(0), 0);
        }
    }
    for (const auto &w : writers) w->stop();

    for (uint32_t net : nets) {
        EXPECT_TRUE(eventually([net] { return frame_client::entries_in_flight(net) == 0; }))
            << frame_client::net_report(net);
    }
    // Every net sends again, and every close ends.
    for (size_t i = 0; i < handles.size(); ++i) {
        CAN_HANDLE h = handles[i];
        SCOPED_TRACE(nets[i]);
        Bounded write([h] {
            CanFrame f{};
            f.id = 0x7FF;
            f.len = 1;
            int32_t count = 1;
            uint32_t result = canWrite(h, &f, &count, nullptr);
            if (result == TELVO_ERROR_NO_BAUDRATE && canSetBaudrate(h, kBaud500k) == TELVO_SUCCESS) {
                count = 1;
                result = canWrite(h, &f, &count, nullptr);
            }
            return result;
        });
        ASSERT_TRUE(write.ended());
        EXPECT_EQ(write.result(), TELVO_SUCCESS) << frame_client::net_report(nets[i]);
    }
    for (CAN_HANDLE h : handles) {
        forget(h);
        Bounded closed([h] { return canClose(h); });
        ASSERT_TRUE(closed.ended()) << "a close waits for an entry nobody holds";
        EXPECT_EQ(closed.result(), TELVO_SUCCESS);
    }
}

enum class Transition { sleep_d1, sleep_d3, rebalance };
struct ReportCase {
    const char *name;
    uint32_t net;
    unsigned ring;  // the ring that serves the net
    uint32_t mode;
    uint32_t baud;
    uint8_t len;
    Transition transition;
};
constexpr uint32_t kLin19200 = CAN_BAUD_NUMERIC | 19200;
const ReportCase kReportCases[] = {
    {"CanD1", 0, 1, 0, kBaud500k, 2, Transition::sleep_d1},
    {"CanD3", 0, 1, 0, kBaud500k, 2, Transition::sleep_d3},
    {"CanRebalance", 0, 1, 0, kBaud500k, 2, Transition::rebalance},
    {"LinD1", 4, 5, CAN_MODE_LIN, kLin19200, CAN_LEN_RTR, Transition::sleep_d1},
    {"LinD3", 4, 5, CAN_MODE_LIN, kLin19200, CAN_LEN_RTR, Transition::sleep_d3},
    {"LinRebalance", 4, 5, CAN_MODE_LIN, kLin19200, CAN_LEN_RTR, Transition::rebalance},
};

class StackPowerReport : public Stack, public ::testing::WithParamInterface<ReportCase> {};

// A frame handed to the controller whose report the board has not written into the ring when
// the machine leaves the working state (here held back by the board until the transition is
// over, as when the frame on the wire finishes its attempt after the interrupt was disabled): the
// board never reports it, as the reset of its cores dropped it. It completes all the same, and
// the net sends again; on a CAN net (a frame in the transmit FIFO that nobody acknowledges) and
// on the LIN net (a header whose transfer ended unreported).
TEST_P(StackPowerReport, AFrameWhoseReportNeverComesCompletesAndTheNetSendsAgain) {
    const ReportCase &c = GetParam();
    ASSERT_EQ(frame_client::boot(1), 0);
    CAN_HANDLE h = open(c.net, c.mode, 16, 16, 5000, 0);
    ASSERT_EQ(canSetBaudrate(h, c.baud), TELVO_SUCCESS);
    frame_client::hold_ring(0, c.ring, true);
    CanFrame f{};
    f.id = 0x23;
    f.len = c.len;
    int32_t count = 1;
    ASSERT_EQ(canSend(h, &f, &count), TELVO_SUCCESS);
    ASSERT_EQ(frame_client::entries_in_flight(c.net), 1u);

    switch (c.transition) {
    case Transition::sleep_d1:
    case Transition::sleep_d3:
        ASSERT_EQ(frame_client::suspend(c.transition == Transition::sleep_d1 ? 2 : 4), 0);
        ASSERT_EQ(frame_client::resume(), 0);
        break;
    case Transition::rebalance: ASSERT_EQ(frame_client::rebalance(0), 0); break;
    }
    frame_client::hold_ring(0, c.ring, false);
    EXPECT_TRUE(eventually([&] { return frame_client::entries_in_flight(c.net) == 0; }))
        << frame_client::net_report(c.net);

    frame_client::peer_attach();
    ASSERT_EQ(canSetBaudrate(h, c.baud), TELVO_SUCCESS);
    Bounded write([h, f] {
        CanFrame g = f;
        int32_t n = 1;
        return canWrite(h, &g, &n, nullptr);
    });
    ASSERT_TRUE(write.ended());
    EXPECT_EQ(write.result(), TELVO_SUCCESS) << frame_client::net_report(c.net);
    forget(h);
    Bounded closed([h] { return canClose(h); });
    ASSERT_TRUE(closed.ended()) << "the close waits for the frame of before";
    EXPECT_EQ(closed.result(), TELVO_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Transitions, StackPowerReport, ::testing::ValuesIn(kReportCases),
                         [](const ::testing::TestParamInfo<ReportCase> &info) { return info.param.name; });

}  // namespace
}  // namespace stack_test
