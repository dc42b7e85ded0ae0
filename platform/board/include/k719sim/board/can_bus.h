// A simulated CAN bus: any number of nodes (board cores and test peers) joined by one wire.
// One thread per bus runs arbitration, wire time, acknowledgement and error signalling. It keeps
// the wire's own time line and replays it lazily: a frame starts when the wire is free and the
// frame is ready, whenever the thread gets to it, and its timestamps come from that time line.
// Without wire time a frame needs no thread of the bus: the thread that committed it arbitrates
// and reports it at its next safe point where it takes such work (k719sim/handed_work.h); the
// bus thread stays for the rest (other threads, frames that fail and take their time, frames due
// later).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "k719sim/board/bus_link.h"
#include "k719sim/board/can_frame.h"
#include "k719sim/futex_word.h"
#include "k719sim/handed_work.h"
#include "k719sim/pi_mutex.h"
#include "k719sim/thread_priority.h"
#include "k719sim/mutex.h"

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
    // The frame's end, then the node as poll() shows it after that end: a node that holds a lock
    // for each does both under one hold of it. The bus arbitrates the next frame with these polls.
    virtual void frame_end_and_poll(const CanFrameEnd &end, uint64_t now_ns, CanNodePoll &out) {
        frame_end(end);
        poll(now_ns, out);
    }
    // A good frame that takes no time on the wire starts and ends at once: started(), then
    // frame_end_and_poll(), under one hold of the node's lock. False, and nothing heard, when the
    // node no longer has the frame.
    virtual bool sent_at_once(uint64_t token, const CanFrameEnd &end, uint64_t now_ns, CanNodePoll &out) {
        if (!started(token)) return false;
        frame_end_and_poll(end, now_ns, out);
        return true;
    }

    // Wire time (ns) of every frame and error on the bus while the node was attached.
    uint64_t busy_ns() const { return busy_ns_.load(std::memory_order_relaxed); }
    void detach();

protected:
    // Tells the bus that the node's state or frames changed.
    void wake_bus();

private:
    friend class CanBus;
    BusLink<CanBus> link_;
    std::atomic<uint64_t> busy_ns_{0};
};

struct CanBusStats {
    uint64_t frames_ok = 0;
    uint64_t ack_errors = 0;
    uint64_t error_frames = 0;
    uint64_t busy_ns = 0;
    uint64_t bits = 0;
};

class CanBus final : private sim::HandedWork {
public:
    // Wire time on: frames take their time at the sender's bit rate. Off: good frames pass at
    // once and take no wire time (benchmarks); failed attempts still take their time so a lone
    // sender does not spin.
    explicit CanBus(bool wire_time = true);
    ~CanBus();
    CanBus(const CanBus &) = delete;
    CanBus &operator=(const CanBus &) = delete;

    // A node attached takes part in every frame that starts after attach() returns, a node
    // detached in none after detach() returns (nor hears of the frame on the wire then).
    void attach(CanPort &port);
    void detach(CanPort &port);
    void set_wire_time(bool on);
    bool wire_time() const { return wire_time_.load(); }
    // Puts the bus thread where the placement says (the processor of the first board that joins,
    // on a machine); until then it runs anywhere, ahead of ordinary threads.
    void place(const sim::ThreadPlacement &placement);
    bool placed() const;
    // A node's state or frames changed: without wire time the calling thread runs the bus's step
    // later where it takes handed work, otherwise the bus thread is woken.
    void wake();
    CanBusStats stats() const;

    // With wire time on, a busy bus reports the frames that ended at most this often: frames
    // back to back reach their nodes (and the boards' rings and interrupts) together, at most
    // this late, instead of one wake-up of the bus per frame.
    static constexpr uint64_t kReportWindowNs = 500'000;
    // Frames reported in one step at most (with wire time off, a whole FIFO's in one go).
    static constexpr unsigned kFramesPerStep = 64;

private:
    // A frame the bus decided: the nodes as they were polled, who sends it, how it ends and its
    // place on the wire's time line. It stays on the wire across steps until its end has passed.
    struct Transfer {
        bool active = false;
        uint64_t ports_version = 0;  // of ports_ when the nodes were polled
        uint64_t polled_in_step = 0;  // the step that polled them
        std::vector<CanPort *> ports;
        std::vector<CanNodePoll> polls;
        std::vector<CanRole> roles;
        std::vector<bool> destroyers;
        size_t sender = SIZE_MAX;  // SIZE_MAX once the sender left the bus
        bool start_at_end = false;  // a good frame without wire time: the sender starts it in finish()
        CanWireFrame frame;
        uint64_t token = 0;
        CanOutcome outcome = CanOutcome::ok;
        unsigned wire_bits = 0;
        uint64_t busy = 0;  // wire time of the frame and its error signalling
        uint64_t sof_ns = 0;
        uint64_t eof_ns = 0;
        uint64_t end_ns = 0;  // the wire is free again
    };

    void run();
    // One step, under step_mutex_: reports the frames whose end has passed and decides the next
    // ones; false when the bus thread may sleep (until wait_until_ns_, or until woken when no
    // frame is on the wire).
    bool step_locked() K719_REQUIRES(step_mutex_);
    // The step of a thread that committed a frame without wire time (sim::HandedWork).
    void run_handed() override;
    void ring_thread();
    // Polls the nodes and puts the winner on the wire; false when no node has a frame to send.
    bool decide(bool wire, uint64_t &next_due) K719_REQUIRES(step_mutex_);
    // Tells every node how the frame on the wire ended, polling those it reached again.
    void finish() K719_REQUIRES(step_mutex_);

    // Lock order: step_mutex_, then a port's link lock (attach, detach) or the nodes' own
    // locks (a step).
    // The bus thread sleeps on it; wake() rings it only when the bus is not busy on the wire.
    Doorbell bell_;
    // Held while frames are arbitrated and reported, and nodes join or leave: ports_, on_wire_
    // and the wire's times.
    PiMutex step_mutex_;
    std::vector<CanPort *> ports_ K719_GUARDED_BY(step_mutex_);
    uint64_t ports_version_ K719_GUARDED_BY(step_mutex_) = 0;  // counts the changes of ports_
    uint64_t steps_ K719_GUARDED_BY(step_mutex_) = 0;  // counts the steps
    // The polls of on_wire_ were taken in this step, those of the nodes that heard of the last
    // frame after its end: the next arbitration of the step uses them instead of polling each
    // node again. A node that changes after its poll wakes the bus, whose next step polls it
    // (a wake-up during a step is not lost; one before it may be, so a step never uses the
    // polls of an earlier one).
    bool polls_fresh_ K719_GUARDED_BY(step_mutex_) = false;
    // Set by wake() without a lock, so that a new frame for a bus busy on the wire costs neither
    // a lock nor a wake-up.
    std::atomic<bool> woken_{false};
    std::atomic<bool> busy_{false};  // a frame is on the wire: new frames do not wake the bus
    std::atomic<bool> stop_{false};
    std::atomic<bool> wire_time_;
    // When the bus thread must look again; written by a step, read by the bus thread.
    std::atomic<uint64_t> wait_until_ns_{UINT64_MAX};
    // Written by a step, read by stats() without a lock.
    struct Counters {
        std::atomic<uint64_t> frames_ok{0}, ack_errors{0}, error_frames{0}, busy_ns{0}, bits{0};
    } stats_;
    mutable sim::Mutex placement_mutex_;  // guards placement_, placed_ and thread_id_ (a leaf)
    sim::ThreadPlacement placement_ K719_GUARDED_BY(placement_mutex_);
    bool placed_ K719_GUARDED_BY(placement_mutex_) = false;
    pid_t thread_id_ K719_GUARDED_BY(placement_mutex_) = 0;  // the bus thread, once it runs
    uint64_t bus_free_ns_ K719_GUARDED_BY(step_mutex_) = 0;
    uint64_t last_start_ns_ K719_GUARDED_BY(step_mutex_) = 0;
    Transfer on_wire_ K719_GUARDED_BY(step_mutex_);
    std::thread thread_;
};

// Monotonic clock of the simulation, in nanoseconds.
uint64_t monotonic_ns();

}  // namespace sim::board
