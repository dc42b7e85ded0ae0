// Frames that arrive while the driver does not drain the board's ring, through the API library
// on the simulated machine: the board keeps what its receive FIFO holds and reports every frame
// it could not keep as a controller overrun. Nothing goes missing unreported.
#include "api_machine_fixture.h"
#include "telvo_events.h"

namespace api_machine {
namespace {

constexpr int32_t kTimeout = 5000;  // ms
constexpr uint32_t kIndex500k = 2;
constexpr uint32_t kNet = 1;
constexpr unsigned kRing = kNet + 1;  // the rings of the CAN cores follow the overview ring

struct Tally {
    unsigned frames = 0;
    unsigned ctrl_overruns = 0;
    unsigned fifo_losses = 0;
    bool in_order = true;
};

// Reads until `expected` frames are accounted for (arrived or reported lost) or a read times out.
Tally read_all(CAN_HANDLE h, unsigned expected) {
    Tally t;
    uint32_t next_id = 0;
    while (t.frames + t.ctrl_overruns + t.fifo_losses < expected) {
        CanFrame in[64]{};
        int32_t n = 64;
        if (canRead(h, in, &n, nullptr) != TELVO_SUCCESS) break;
        for (int32_t i = 0; i < n; ++i) {
            if (in[i].id == CAN_EVENT_CTRL_STATE) {
                CanEvCtrlState s;
                std::memcpy(&s, in[i].data, sizeof s);
                t.ctrl_overruns += s.ctrl_overruns;
                t.fifo_losses += s.fifo_overruns;
                continue;
            }
            t.fifo_losses += in[i].lost;
            if (in[i].id < next_id) t.in_order = false;
            next_id = in[i].id + 1;
            ++t.frames;
        }
    }
    return t;
}

using RingOverrun = ApiMachineTest;

// The ring stays full (as while the driver's ring thread is held off its processor) while a peer
// sends several times what the board holds back; once the ring drains, the application gets the
// frames the board kept and state events whose overrun counts make up the rest.
TEST_F(RingOverrun, EveryFrameArrivesOrIsReportedAsAnOverrun) {
    constexpr unsigned kSent = 1000;
    CAN_HANDLE h = open(kNet, 0, 64, 4096, kTimeout, kTimeout);
    ASSERT_EQ(canSetBaudrate(h, kIndex500k), TELVO_SUCCESS);
    int32_t ids = 0x800;
    ASSERT_EQ(canIdRegionAdd(h, 0, &ids), TELVO_SUCCESS);
    ASSERT_EQ(canIdAdd(h, CAN_EVENT_CTRL_STATE), TELVO_SUCCESS);
    auto &peer = can_peer();

    board()->hold_ring_full(kRing, true);
    std::vector<sim::board::CanWireFrame> frames(kSent);
    for (unsigned i = 0; i < kSent; ++i) {
        frames[i].id = i & 0x7FF;
        frames[i].dlc = 8;
        frames[i].data[0] = static_cast<uint8_t>(i);
    }
    peer.send_all(frames);
    ASSERT_TRUE(peer.wait_sent(kSent, std::chrono::seconds(60)));
    board()->hold_ring_full(kRing, false);

    const Tally t = read_all(h, kSent);
    EXPECT_EQ(t.frames + t.ctrl_overruns + t.fifo_losses, kSent)
        << t.frames << " frames arrived, " << t.ctrl_overruns << " reported as controller overruns, " << t.fifo_losses
        << " as receive FIFO losses";
    EXPECT_GT(t.ctrl_overruns, 255u) << "more frames were lost than one overrun message counts";
    EXPECT_EQ(t.fifo_losses, 0u);
    EXPECT_TRUE(t.in_order);
}

// Frames the application sends while the ring is full of received frames: the board keeps room
// for their completions, so the transmit FIFO's slots come back and later frames go out.
TEST_F(RingOverrun, TransmitCompletionsAreKeptWhileReceivedFramesFillTheBacklog) {
    constexpr unsigned kFlood = 1000;
    constexpr int32_t kQueued = 20;  // more than the transmit FIFO holds
    CAN_HANDLE h = open(kNet, 0, 64, 16, 10000, kTimeout);
    ASSERT_EQ(canSetBaudrate(h, kIndex500k), TELVO_SUCCESS);
    auto &peer = can_peer();

    board()->hold_ring_full(kRing, true);
    std::vector<sim::board::CanWireFrame> flood(kFlood);
    for (unsigned i = 0; i < kFlood; ++i) flood[i].id = 0x700;
    peer.send_all(flood);
    ASSERT_TRUE(peer.wait_sent(kFlood, std::chrono::seconds(60)));
    std::vector<CanFrame> out(kQueued);
    for (int32_t i = 0; i < kQueued; ++i) out[static_cast<size_t>(i)] = frame(0x100 + static_cast<uint32_t>(i));
    int32_t n = kQueued;
    ASSERT_EQ(canSend(h, out.data(), &n), TELVO_SUCCESS);
    ASSERT_EQ(n, kQueued);
    // The frames the FIFO took went out; their completions wait on the board.
    ASSERT_TRUE(peer.wait_received(1, std::chrono::seconds(10)));
    board()->hold_ring_full(kRing, false);

    CanFrame last = frame(0x200);
    n = 1;
    EXPECT_EQ(canWrite(h, &last, &n, nullptr), TELVO_SUCCESS);
    EXPECT_EQ(n, 1);
    ASSERT_TRUE(peer.wait_received(kQueued + 1, std::chrono::seconds(10)));
    EXPECT_EQ(peer.received().back().frame.id, 0x200u);
}

}  // namespace
}  // namespace api_machine
