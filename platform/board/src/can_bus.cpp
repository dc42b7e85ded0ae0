// The bus thread: poll every node, let the highest-priority frame win, give it its wire time and
// tell every node how the frame ended.
#include "k719sim/board/can_bus.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include "k719sim/thread_priority.h"
#include "raised_interrupts.h"
#include "k719sim/mutex.h"

namespace sim::board {

CanPort::~CanPort() { detach(); }

void CanPort::detach() {
    if (CanBus *bus = link_.bus()) bus->detach(*this);
}

void CanPort::wake_bus() { link_.wake(); }

CanBus::CanBus(bool wire_time) : wire_time_(wire_time) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "k719 can bus");
        {
            sim::LockGuard lock(placement_mutex_);
            thread_id_ = gettid();
            place_thread(0, placement_, true);
        }
        run();
    });
}

void CanBus::place(const sim::ThreadPlacement &placement) {
    sim::LockGuard lock(placement_mutex_);
    placement_ = placement;
    placed_ = true;
    if (thread_id_ != 0) place_thread(thread_id_, placement_, true);
}

bool CanBus::placed() const {
    sim::LockGuard lock(placement_mutex_);
    return placed_;
}

CanBus::~CanBus() {
    stop_.store(true);
    bell_.ring();
    thread_.join();
    std::vector<CanPort *> ports;
    {
        sim::LockGuard step(step_mutex_);
        ports.swap(ports_);
    }
    for (CanPort *port : ports) port->link_.end();
    // No node reaches the bus any more; a thread that holds its step finds it stopped.
    wait_until_not_handed();
}

void CanBus::attach(CanPort &port) {
    if (!port.link_.link(this)) return;  // a node joins one bus at a time
    {
        // An arbitration in progress polled its nodes before this one joined: once attach()
        // returns, every frame the bus decides reaches this node.
        sim::LockGuard step(step_mutex_);
        ports_.push_back(&port);
        ++ports_version_;
        // The step that decides a frame then finds room for every node: it takes no heap block.
        Transfer &t = on_wire_;
        t.ports.reserve(ports_.size());
        t.polls.reserve(ports_.size());
        t.roles.reserve(ports_.size());
        t.destroyers.reserve(ports_.size());
    }
    wake();
}

void CanBus::detach(CanPort &port) {
    {
        sim::LockGuard step(step_mutex_);
        ports_.erase(std::remove(ports_.begin(), ports_.end(), &port), ports_.end());
        ++ports_version_;
        // Nor does it hear of the frame on the wire.
        Transfer &t = on_wire_;
        for (size_t i = 0; t.active && i < t.ports.size(); ++i) {
            if (t.ports[i] != &port) continue;
            t.ports.erase(t.ports.begin() + static_cast<ptrdiff_t>(i));
            t.polls.erase(t.polls.begin() + static_cast<ptrdiff_t>(i));
            t.roles.erase(t.roles.begin() + static_cast<ptrdiff_t>(i));
            t.destroyers.erase(t.destroyers.begin() + static_cast<ptrdiff_t>(i));
            if (t.sender == i)
                t.sender = SIZE_MAX;
            else if (t.sender != SIZE_MAX && t.sender > i)
                --t.sender;
            break;
        }
    }
    port.link_.unlink(this);
}

void CanBus::set_wire_time(bool on) {
    wire_time_.store(on);
    wake();
}

void CanBus::wake() {
    // Without wire time, a thread that takes handed work runs the step itself once it holds no
    // lock: no thread is woken for the frame.
    if (!wire_time_.load(std::memory_order_relaxed) && sim::hand_to_this_thread(*this)) return;
    ring_thread();
}

void CanBus::ring_thread() {
    // A bus busy on the wire looks at its nodes again when that frame ends. Both this and the
    // bus thread store one flag and then read the other, sequentially consistent: either this
    // sees the bus idle and wakes it, or the bus sees the wake-up before it sleeps.
    woken_.store(true);
    if (busy_.load()) return;
    bell_.ring();  // a system call only when the bus thread sleeps
}

void CanBus::run_handed() {
    if (stop_.load()) return;
    if (wire_time_.load()) {
        ring_thread();  // switched on meanwhile: frames take their time, the bus thread keeps it
        return;
    }
    // A few steps at most (a step reports a whole FIFO's frames); the bus thread does the rest.
    constexpr unsigned kSteps = 4;
    for (unsigned i = 0; i < kSteps; ++i) {
        bool more;
        bool waits;
        {
            InterruptScope raised(true);  // the step's rings and interrupts, once its lock is released
            sim::LockGuard step(step_mutex_);
            more = step_locked();
            // A frame that failed takes its time on the wire, a timestamped one is due later:
            // the bus thread looks again then.
            waits = wait_until_ns_.load() != UINT64_MAX;
        }
        if (waits) {
            bell_.ring();
            return;
        }
        if (!more) return;
    }
    ring_thread();
}

CanBusStats CanBus::stats() const {
    CanBusStats s;
    s.frames_ok = stats_.frames_ok.load();
    s.ack_errors = stats_.ack_errors.load();
    s.error_frames = stats_.error_frames.load();
    s.busy_ns = stats_.busy_ns.load();
    s.bits = stats_.bits.load();
    return s;
}

void CanBus::run() {
    for (;;) {
        if (stop_.load()) return;
        woken_.store(false);
        bool more;
        {
            InterruptScope raised(true);  // the boards' rings and interrupts of the frames reported, once
            sim::LockGuard step(step_mutex_);
            more = step_locked();
        }
        if (more) continue;
        for (;;) {
            if (stop_.load()) return;
            if (!busy_.load() && woken_.load()) break;
            // A step in another thread may change it meanwhile; it rings then.
            const uint64_t until = wait_until_ns_.load();
            if (until == UINT64_MAX) {
                bell_.sleep();
                continue;
            }
            const uint64_t now = monotonic_ns();
            if (now >= until) break;
            bell_.sleep(until - now);
        }
    }
}

bool CanBus::decide(bool wire, uint64_t &next_due) {
    Transfer &t = on_wire_;
    const bool fresh = polls_fresh_ && t.ports_version == ports_version_;
    polls_fresh_ = false;
    if (!fresh) {
        t.ports = ports_;
        t.ports_version = ports_version_;
        t.polled_in_step = steps_;
        t.polls.resize(t.ports.size());
        const uint64_t now = monotonic_ns();
        for (size_t i = 0; i < t.ports.size(); ++i) {
            t.polls[i] = CanNodePoll{};
            t.ports[i]->poll(now, t.polls[i]);
        }
    }
    const size_t n = t.ports.size();
    // The frame with the highest priority of those waiting wins; on the wire's time line it starts
    // once the wire is free and the frame is ready.
    size_t winner = SIZE_MAX;
    uint64_t best_key = UINT64_MAX;
    for (size_t i = 0; i < n; ++i) {
        const CanNodePoll &p = t.polls[i];
        if (!p.on_bus || p.listen_only || !p.nominal.valid()) continue;
        next_due = std::min(next_due, p.due_ns);
        if (!p.has_frame) continue;
        const uint64_t key = can_arbitration_key(p.frame);
        if (key < best_key) {
            best_key = key;
            winner = i;
        }
    }
    if (winner == SIZE_MAX) return false;
    const CanNodePoll &tx = t.polls[winner];

    const CanWireFrame &frame = tx.frame;
    const bool switched = frame.fd && frame.brs;
    const BitRate &data_rate = tx.data.valid() ? tx.data : tx.nominal;

    // Who receives, who sees errors, who acknowledges, who destroys the frame.
    bool acked = tx.self_test;
    bool destroyed = false;
    t.roles.assign(n, CanRole::receiver);
    t.destroyers.assign(n, false);
    for (size_t i = 0; i < n; ++i) {
        if (i == winner) {
            t.roles[i] = CanRole::sender;
            if (tx.destroys_next) destroyed = t.destroyers[i] = true;
            continue;
        }
        const CanNodePoll &p = t.polls[i];
        if (!p.on_bus) continue;
        bool match = p.nominal == tx.nominal;
        if (frame.fd) {
            if (!p.fd_capable) match = false;
            if (switched) {
                const BitRate &theirs = p.data.valid() ? p.data : p.nominal;
                if (!(theirs == data_rate)) match = false;
            }
        }
        t.roles[i] = match ? CanRole::receiver : CanRole::mismatch;
        if (p.listen_only) continue;
        if (match) {
            if (p.acknowledges) acked = true;
            if (p.destroys_next) destroyed = t.destroyers[i] = true;
        } else if (!p.error_passive) {
            destroyed = t.destroyers[i] = true;
        }
    }
    t.outcome = destroyed ? CanOutcome::error_frame : (acked ? CanOutcome::ok : CanOutcome::ack_error);
    // A good frame without wire time ends as it starts: its sender starts it when it hears of its
    // end (finish), one look at the sender instead of two.
    t.start_at_end = !wire && t.outcome == CanOutcome::ok;
    // Taken back meanwhile: poll and decide again.
    if (!t.start_at_end && !t.ports[winner]->started(tx.token)) return true;
    // Without wire time a good frame takes none: its bits are not even counted.
    uint64_t duration = 0, intermission = 0;
    t.wire_bits = 0;
    t.busy = 0;
    if (wire || t.outcome != CanOutcome::ok) {
        const CanFrameBits bits = can_frame_bits(frame);
        const uint64_t nominal_bits = bits.total - (switched ? bits.data_phase : 0);
        duration = tx.nominal.ns_for_bits(nominal_bits) + (switched ? data_rate.ns_for_bits(bits.data_phase) : 0);
        intermission = tx.nominal.ns_for_bits(3);
        t.wire_bits = t.outcome == CanOutcome::ok ? bits.total : bits.total + 14;
        t.busy = t.outcome == CanOutcome::ok ? duration : duration + tx.nominal.ns_for_bits(14);
    }
    t.frame = frame;
    t.token = tx.token;
    t.sender = winner;

    // With wire time on the frame starts where the time line has the wire free for it, so that
    // back-to-back frames do not pick up the thread's latency; a failed attempt takes its time
    // either way. The clock is read again after the polls: a node may have joined the bus while
    // this thread waited for its lock, and its frame is ready only from then on.
    const uint64_t polled = monotonic_ns();  // every ready time lies before this
    const uint64_t free = std::max(bus_free_ns_, last_start_ns_);
    const uint64_t start = wire ? std::max(std::min(tx.ready_ns, polled), free) : polled;
    last_start_ns_ = start;
    t.sof_ns = start;
    t.eof_ns = wire ? start + (duration > intermission ? duration - intermission : duration) : start;
    t.end_ns = (wire || t.outcome != CanOutcome::ok) ? start + t.busy : start;
    bus_free_ns_ = wire ? t.end_ns : 0;
    t.active = true;
    return true;
}

void CanBus::finish() {
    Transfer &t = on_wire_;
    t.active = false;
    // Counted before the nodes hear of the frame: whoever sees its end sees it counted. Only the
    // holder of step_mutex_ writes them.
    const auto add = [](std::atomic<uint64_t> &c, uint64_t n) { c.store(c.load(std::memory_order_relaxed) + n); };
    std::atomic<uint64_t> &outcomes = t.outcome == CanOutcome::ok ? stats_.frames_ok
                                      : t.outcome == CanOutcome::ack_error ? stats_.ack_errors
                                                                             : stats_.error_frames;
    add(stats_.busy_ns, t.busy);
    add(stats_.bits, t.wire_bits);
    add(outcomes, 1);
    CanFrameEnd end;
    end.frame = &t.frame;
    end.outcome = t.outcome;
    end.bits = t.wire_bits;
    end.sof_ns = t.sof_ns;
    end.eof_ns = t.eof_ns;
    const uint64_t now = monotonic_ns();
    const auto tell = [&](size_t i) K719_REQUIRES(step_mutex_) {
        end.role = t.roles[i];
        end.destroyed_by_me = t.destroyers[i];
        end.token = i == t.sender ? t.token : 0;
        t.polls[i] = CanNodePoll{};
    };
    if (t.start_at_end) {
        // The sender first: the others hear of a frame that it started, and of none that it took
        // back since it was polled (which is then not counted either). Decided and finished in
        // one step, the sender cannot have left the bus in between.
        tell(t.sender);
        if (!t.ports[t.sender]->sent_at_once(t.token, end, now, t.polls[t.sender])) {
            outcomes.store(outcomes.load(std::memory_order_relaxed) - 1);
            return;  // polls_fresh_ stays false: the next decision polls every node
        }
    }
    for (size_t i = 0; i < t.ports.size(); ++i) {
        if (t.busy) t.ports[i]->busy_ns_.fetch_add(t.busy, std::memory_order_relaxed);
        if (t.start_at_end && i == t.sender) continue;
        if (!t.polls[i].on_bus && i != t.sender) continue;  // heard nothing: its poll stands
        tell(i);
        t.ports[i]->frame_end_and_poll(end, now, t.polls[i]);
    }
    polls_fresh_ = t.polled_in_step == steps_;
}

bool CanBus::step_locked() {
    const bool wire = wire_time_.load();
    ++steps_;
    polls_fresh_ = false;  // nodes may have changed since the last step
    uint64_t next_due = UINT64_MAX;
    unsigned reported = 0;
    for (;;) {
        if (!on_wire_.active) {
            if (reported == kFramesPerStep) return true;  // the rest in the next step
            if (!decide(wire, next_due)) break;
            if (!on_wire_.active) continue;
        }
        if (on_wire_.end_ns > monotonic_ns()) break;  // still on the wire
        finish();
        ++reported;
    }
    const uint64_t now = monotonic_ns();
    busy_.store(on_wire_.active);
    if (on_wire_.active) {
        // The frame on the wire is reported once it ended; while frames come back to back, not
        // before a window has passed since the last report.
        wait_until_ns_.store(reported ? std::max(on_wire_.end_ns, now + kReportWindowNs) : on_wire_.end_ns);
    } else {
        wait_until_ns_.store(next_due);
    }
    return false;
}

}  // namespace sim::board
