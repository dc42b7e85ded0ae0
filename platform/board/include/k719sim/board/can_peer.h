// A test node on a CAN bus: sends any frame, acknowledges or not, injects error frames and
// records what it sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "k719sim/board/can_bus.h"
#include "k719sim/mutex.h"

namespace sim::board {

struct CanPeerOptions {
    BitRate nominal = BitRate::bps(500'000);
    BitRate data;  // CAN FD data phase; none: the nominal rate
    bool acknowledges = true;
    bool fd_capable = true;
    bool listen_only = false;
};

struct CanPeerFrame {
    CanWireFrame frame;
    uint64_t sof_ns = 0;
    uint64_t eof_ns = 0;
};

struct CanPeerResult {
    CanWireFrame frame;
    CanOutcome outcome = CanOutcome::ok;  // ok, or the error that ended a single-shot frame
    uint64_t sof_ns = 0;
    uint64_t eof_ns = 0;
    unsigned attempts = 0;
};

class CanTestPeer final : public CanPort {
public:
    explicit CanTestPeer(CanPeerOptions options = {});
    ~CanTestPeer() override;

    // Frames go out in order; a batch is queued at once so that it leaves back to back.
    void send(const CanWireFrame &frame, bool single_shot = false);
    void send_all(std::span<const CanWireFrame> frames);
    void set_acknowledge(bool on);
    void set_on_bus(bool on);
    void set_rates(BitRate nominal, BitRate data = {});
    // An error-passive node signals errors without destroying frames.
    void set_error_passive(bool on);
    // The next `count` frames on the bus (anyone's) are destroyed by this node's error flag.
    void inject_error_frames(unsigned count);

    std::vector<CanPeerFrame> received() const;
    std::vector<CanPeerResult> sent() const;
    unsigned errors_seen() const;  // frames that ended in an error while this node was on the bus
    size_t pending() const;
    bool wait_received(size_t count, std::chrono::milliseconds timeout) const;
    bool wait_sent(size_t count, std::chrono::milliseconds timeout) const;
    bool wait_errors(unsigned count, std::chrono::milliseconds timeout) const;
    void clear();

    void poll(uint64_t now_ns, CanNodePoll &out) override;
    bool started(uint64_t token) override;
    void frame_end(const CanFrameEnd &end) override;

private:
    struct Pending {
        CanWireFrame frame;
        bool single_shot;
        unsigned attempts;
        uint64_t token;
        uint64_t queued_ns;
    };
    mutable sim::Mutex mutex_;
    mutable std::condition_variable cv_;
    CanPeerOptions options_ K719_GUARDED_BY(mutex_);
    bool on_bus_ K719_GUARDED_BY(mutex_) = true;
    bool error_passive_ K719_GUARDED_BY(mutex_) = false;
    uint64_t on_bus_since_ns_ K719_GUARDED_BY(mutex_) = 0;
    unsigned destroy_ K719_GUARDED_BY(mutex_) = 0;
    uint64_t next_token_ K719_GUARDED_BY(mutex_) = 0;
    std::deque<Pending> queue_ K719_GUARDED_BY(mutex_);
    std::vector<CanPeerFrame> received_ K719_GUARDED_BY(mutex_);
    std::vector<CanPeerResult> sent_ K719_GUARDED_BY(mutex_);
    unsigned errors_ K719_GUARDED_BY(mutex_) = 0;
};

}  // namespace sim::board
