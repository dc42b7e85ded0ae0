// A simulated CAN bus: any number of nodes (board cores and test peers) joined by one wire.
// One thread per bus runs arbitration, wire time, acknowledgement and error signalling.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "k719sim/board/can_frame.h"

namespace sim::board {

class CanBus;

// What a node shows the bus when it is polled before an arbitration.
struct CanNodePoll {
    bool on_bus = false;        // takes part: not in reset mode, not held, not bus-off
    bool listen_only = false;   // receives, never acknowledges, sends or signals errors
    bool self_test = false;     // its own frames need no acknowledgement
    bool error_passive = false; // its error flags do not destroy a frame
    bool acknowledges = true;   // test peers may refuse to acknowledge
    bool fd_capable = true;
    bool destroys_next = false; // injects an error frame into the next frame it sees
    BitRate nominal;
    BitRate data;               // CAN FD data phase; equal to nominal when none is set
    bool has_frame = false;     // `frame` waits to be sent now
    CanWireFrame frame;
    uint64_t token = 0;         // names the waiting frame in started() and frame_end()
    uint64_t ready_ns = 0;      // since when the frame could have gone out (monotonic ns)
    uint64_t due_ns = UINT64_MAX; // when a held frame becomes ready (monotonic ns)
};

enum class CanRole : uint8_t {
    sender,     // sent the frame
    receiver,   // same bit rates: received it (when the frame was good)
    mismatch,   // another bit rate or no CAN FD: saw only errors
};

enum class CanOutcome : uint8_t {
    ok,          // sent, acknowledged, received by every receiver
    ack_error,   // nobody acknowledged
    error_frame, // destroyed by an error flag
};

struct CanFrameEnd {
    CanRole role = CanRole::receiver;
    CanOutcome outcome = CanOutcome::ok;
    bool destroyed_by_me = false;  // this node's error flag destroyed the frame
    const CanWireFrame *frame = nullptr;
    uint64_t token = 0;            // for the sender
    uint64_t sof_ns = 0;           // start of frame (monotonic ns)
    uint64_t eof_ns = 0;           // end of frame, before the intermission
    unsigned bits = 0;             // wire bits of the frame
};

// A node of a CAN bus. The bus calls these from its thread without holding its own lock; an
// implementation takes its own lock. Derived classes call detach() in their destructor.
class CanPort {
public:
    CanPort() = default;
    CanPort(const CanPort &) = delete;
    CanPort &operator=(const CanPort &) = delete;
    virtual ~CanPort();

    virtual void poll(uint64_t now_ns, CanNodePoll &out) = 0;
    // The bus puts the polled frame on the wire; false when the node no longer has it (aborted).
    virtual bool started(uint64_t token) = 0;
    virtual void frame_end(const CanFrameEnd &end) = 0;

    // Wire time (ns) of every frame and error on the bus while the node was attached.
    uint64_t busy_ns() const { return busy_ns_.load(std::memory_order_relaxed); }
    void detach();

protected:
    // Tells the bus that the node's state or frames changed.
    void wake_bus();

private:
    friend class CanBus;
    std::mutex link_mutex_;
    CanBus *bus_ = nullptr;
    std::atomic<uint64_t> busy_ns_{0};
};

struct CanBusStats {
    uint64_t frames_ok = 0;
    uint64_t ack_errors = 0;
    uint64_t error_frames = 0;
    uint64_t busy_ns = 0;
    uint64_t bits = 0;
};

class CanBus {
public:
    // Wire time on: frames take their time at the sender's bit rate. Off: good frames pass at
    // once (benchmarks); failed attempts still take their time so a lone sender does not spin.
    explicit CanBus(bool wire_time = true);
    ~CanBus();
    CanBus(const CanBus &) = delete;
    CanBus &operator=(const CanBus &) = delete;

    // Both wait for the frame in progress, if any, to end: a node attached takes part in every
    // frame that starts after attach() returns, a node detached in none after detach() returns.
    void attach(CanPort &port);
    void detach(CanPort &port);
    void set_wire_time(bool on);
    bool wire_time() const { return wire_time_.load(); }
    void wake();
    CanBusStats stats() const;

private:
    void run();
    bool step();  // false: nothing to send, the thread waits
    bool sleep_until(uint64_t ns);  // false when stopping

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::mutex step_mutex_;  // held while a frame is arbitrated, sent and delivered
    std::vector<CanPort *> ports_;
    bool woken_ = false;
    bool stop_ = false;
    std::atomic<bool> wire_time_;
    uint64_t wait_until_ns_ = UINT64_MAX;
    uint64_t bus_free_ns_ = 0;
    uint64_t last_start_ns_ = 0;
    CanBusStats stats_;
    // Used by the bus thread only.
    std::vector<CanPort *> snapshot_;
    std::vector<CanNodePoll> polls_;
    std::vector<CanRole> roles_;
    std::vector<bool> destroyers_;
    std::thread thread_;
};

// Monotonic clock of the simulation, in nanoseconds.
uint64_t monotonic_ns();

}  // namespace sim::board
