// LIN cores and peers: headers, responses from this or another node, no response, errors, cancel.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "board_rig.h"
#include "k719sim/board/lin_peer.h"

namespace sim::board::test {
namespace {

using namespace reg;
using namespace std::chrono_literals;

// Ring of the board's LIN core (default board: ring 5).
constexpr unsigned kLinRing = 5;
constexpr uint32_t kLin = kLinRing * kCoreStride;

struct LinBench : ::testing::Test {
    LinBench() {
        rig.start();
        // 19200 bit/s at 80 MHz: prescaler 80e6 / 19200 / 16 = 260.
        rig.w32(kLin + lin::kRateLow, 260 & 0xFF);
        rig.w32(kLin + lin::kRateHigh, 260 >> 8);
        rig.w32(kLin + lin::kEnable, 0x3F);
        bus.attach(rig.board.lin_port(0));
        bus.attach(peer);
    }
    // Byte registers are written at offset 4n + 3, as the driver does.
    void byte(uint32_t reg_off, uint8_t v) { rig.board.mmio_write(kLin + reg_off + 3, v, 1); }
    uint8_t read_byte(uint32_t reg_off) { return static_cast<uint8_t>(rig.board.mmio_read(kLin + reg_off + 3, 1)); }
    std::vector<BmMessage> done(size_t count) {
        EXPECT_TRUE(rig.wait_count(kLinRing, static_cast<unsigned>(count), 2s));
        return rig.take(kLinRing);
    }

    Rig rig;
    // The test plays the driver that decides on a response; no test waits for this time to run
    // out, so it is long enough for a test thread held up on a loaded machine.
    LinBus bus{false, 5'000'000'000};
    LinTestPeer peer{BitRate::bps(19'200)};
};

TEST_F(LinBench, HeaderOfThisNodeAnsweredByAPeer) {
    peer.set_response(0x3C, {1, 2, 3, 4});
    byte(lin::kHeaderId, 0x3C);
    byte(0x20, 0);
    byte(0x24, 0);
    byte(lin::kControl, lin::kCtrlHeader);
    // The header went out, then the peer's answer came in.
    const auto msgs = done(2);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].id(), BmId::lin_done);
    EXPECT_EQ(msgs[0].u8(bm::kLinStatus), bm::kLinFinished);
    EXPECT_EQ(msgs[0].u8(bm::kLinId), 0x3C);
    EXPECT_EQ(msgs[1].u8(bm::kLinStatus), 0x52);  // 4 bytes + 1 in bits 4-7, finished
    EXPECT_EQ(msgs[1].u16(bm::kLinLength), 4);
    EXPECT_EQ(msgs[1].u8(bm::kLinId), 0x3C);
    byte(lin::kPointer, 0x80);
    EXPECT_EQ(read_byte(lin::kData), 1);
    EXPECT_EQ(read_byte(lin::kData), 2);
    EXPECT_EQ(read_byte(lin::kData), 3);
    EXPECT_EQ(read_byte(lin::kData), 4);
    ASSERT_TRUE(peer.wait_events(2, 1s));
    EXPECT_TRUE(peer.events()[0].header);
    EXPECT_EQ(peer.events()[1].length, 4);
}

TEST_F(LinBench, PeerAnswerSetWhileTheResponsePhaseWaits) {
    byte(lin::kHeaderId, 0x3D);
    byte(lin::kControl, lin::kCtrlHeader);
    done(1);  // the header went out; this node has not decided, so the bus waits
    peer.set_response(0x3D, {7});
    const auto msgs = done(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].u8(bm::kLinStatus), 0x22);  // 1 byte + 1 in bits 4-7, finished
    EXPECT_EQ(msgs[0].u16(bm::kLinLength), 1);
}

TEST_F(LinBench, HeaderOfAPeerAnsweredByThisNode) {
    peer.send_header(0x10);
    auto msgs = done(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].u8(bm::kLinStatus), bm::kLinFinished | bm::kLinHeaderOnly);
    EXPECT_EQ(msgs[0].u8(bm::kLinId), 0x10);
    // The driver answers with two bytes.
    byte(lin::kPointer, 0x80);
    byte(lin::kData, 0xAB);
    byte(lin::kData, 0xCD);
    byte(lin::kControl, (2 & 0x0F) * 4 + 2);
    msgs = done(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].u8(bm::kLinStatus), bm::kLinFinished);
    ASSERT_TRUE(peer.wait_events(2, 1s));
    const LinPeerEvent e = peer.events()[1];
    EXPECT_EQ(e.length, 2);
    EXPECT_EQ(e.data[0], 0xAB);
    EXPECT_EQ(e.data[1], 0xCD);
}

TEST_F(LinBench, NoResponseAndCorruptedResponse) {
    peer.send_header(0x21);
    done(1);
    byte(lin::kControl, lin::kCtrlReceive);  // nobody here answers
    auto msgs = done(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].u8(bm::kLinStatus), bm::kLinFinished);  // no response bytes
    // A response with a checksum error.
    peer.set_response(0x22, {9});
    peer.inject_errors(1);
    peer.send_header(0x22);
    msgs = done(2);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].u8(bm::kLinStatus), bm::kLinFinished | bm::kLinErrorFlag);
    EXPECT_EQ(msgs[1].u8(bm::kLinError), bm::kLerChecksum);
}

TEST_F(LinBench, CancelIsAlwaysReported) {
    peer.send_header(0x05);
    done(1);
    byte(lin::kPointer, 0x80);
    byte(lin::kData, 0x11);
    byte(lin::kControl, lin::kCtrlCancel);  // before deciding: cancelled, nothing sent
    auto msgs = done(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].u8(bm::kLinStatus), bm::kLinFinished | bm::kLinCancelled);
    byte(lin::kControl, lin::kCtrlReceive);
    msgs = done(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].u8(bm::kLinStatus), bm::kLinFinished);  // no response after all
}

TEST_F(LinBench, NodeAtAnotherBitRateSeesErrors) {
    rig.w32(kLin + lin::kRateLow, 130);  // 38400 bit/s
    peer.send_header(0x07);
    auto msgs = done(2);  // the header and the response phase
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].u8(bm::kLinStatus), bm::kLinFinished | bm::kLinErrorFlag);
    EXPECT_EQ(msgs[0].u8(bm::kLinError), bm::kLerSync);
}

// A receiving node whose rate the test sets; its poll can hold the bus thread right after it
// reported its rate, so that the nodes after it are polled only when the test lets it go.
class HeldReceiver final : public LinPort {
public:
    explicit HeldReceiver(BitRate rate) : rate_(rate) {}
    ~HeldReceiver() override {
        release();
        detach();
    }
    void set_rate(BitRate rate) {
        std::lock_guard lock(mutex_);
        rate_ = rate;
    }
    // The next poll holds the bus thread until release().
    void hold_next_poll() {
        {
            std::lock_guard lock(mutex_);
            hold_ = true;
            held_ = false;
        }
        wake_bus();
    }
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [this] { return held_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        cv_.notify_all();
    }
    std::vector<LinRole> header_roles() const {
        std::lock_guard lock(mutex_);
        return roles_;
    }

    void poll(uint64_t, LinNodePoll &out) override {
        std::unique_lock lock(mutex_);
        out.on_bus = true;
        out.rate = rate_;
        if (!hold_) return;
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !hold_; });
    }
    bool header_started(uint64_t) override { return false; }
    void header_end(const LinHeaderEnd &end) override {
        std::lock_guard lock(mutex_);
        roles_.push_back(end.role);
    }
    void response_poll(uint8_t, LinResponsePoll &out) override { out.decision = LinDecision::declined; }
    void response_end(const LinResponseEnd &) override {}

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    BitRate rate_;
    bool hold_ = false;
    bool held_ = false;
    std::vector<LinRole> roles_;
};

TEST(LinBus, AReceiverHearsAHeaderAtTheRateItHasWhenTheHeaderStarts) {
    LinBus bus{false};
    HeldReceiver receiver{BitRate::bps(38'400)};
    LinTestPeer master{BitRate::bps(19'200)};
    bus.attach(receiver);
    bus.attach(master);
    receiver.hold_next_poll();
    ASSERT_TRUE(receiver.wait_held());
    // Polled at 38400 bit/s; it takes the master's rate before the master queues its header, as a
    // driver's rate change returns before its application sends.
    receiver.set_rate(BitRate::bps(19'200));
    master.send_header(0x07);
    receiver.release();
    ASSERT_TRUE(master.wait_events(2, 10s));  // the header, then a response phase nobody answered
    EXPECT_EQ(receiver.header_roles(), std::vector<LinRole>{LinRole::receiver});
}

}  // namespace
}  // namespace sim::board::test
