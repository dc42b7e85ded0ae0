// The bus thread: poll every node, let the highest-priority frame win, give it its wire time and
// tell every node how the frame ended.
#include "k719sim/board/can_bus.h"

#include <algorithm>
#include <chrono>

#include "raised_interrupts.h"

namespace sim::board {

CanPort::~CanPort() { detach(); }

void CanPort::detach() {
    CanBus *bus = nullptr;
    {
        std::lock_guard lock(link_mutex_);
        bus = bus_;
    }
    if (bus) bus->detach(*this);
}

void CanPort::wake_bus() {
    std::lock_guard lock(link_mutex_);
    if (bus_) bus_->wake();
}

CanBus::CanBus(bool wire_time) : wire_time_(wire_time) {
    thread_ = std::thread([this] { run(); });
}

CanBus::~CanBus() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    std::vector<CanPort *> ports;
    {
        std::lock_guard lock(mutex_);
        ports.swap(ports_);
    }
    for (CanPort *port : ports) {
        std::lock_guard lock(port->link_mutex_);
        port->bus_ = nullptr;
    }
}

void CanBus::attach(CanPort &port) {
    {
        std::lock_guard lock(port.link_mutex_);
        if (port.bus_ == this) return;
        if (port.bus_ != nullptr) return;  // a node joins one bus at a time
        port.bus_ = this;
    }
    {
        // An arbitration in progress polled its nodes before this one joined: once attach()
        // returns, every frame the bus decides reaches this node.
        std::lock_guard step(step_mutex_);
        std::lock_guard lock(mutex_);
        ports_.push_back(&port);
    }
    wake();
}

void CanBus::detach(CanPort &port) {
    {
        std::lock_guard step(step_mutex_);
        std::lock_guard lock(mutex_);
        ports_.erase(std::remove(ports_.begin(), ports_.end(), &port), ports_.end());
    }
    std::lock_guard lock(port.link_mutex_);
    if (port.bus_ == this) port.bus_ = nullptr;
}

void CanBus::set_wire_time(bool on) {
    wire_time_.store(on);
    wake();
}

void CanBus::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

CanBusStats CanBus::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

bool CanBus::sleep_until(uint64_t ns) {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const uint64_t now = monotonic_ns();
        if (now >= ns) return true;
        cv_.wait_for(lock, std::chrono::nanoseconds(ns - now));
    }
    return false;
}

void CanBus::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (stop_) return;
            woken_ = false;
        }
        if (step()) continue;
        std::unique_lock lock(mutex_);
        if (stop_) return;
        if (woken_) continue;
        if (wait_until_ns_ == UINT64_MAX) {
            cv_.wait(lock, [this] { return woken_ || stop_; });
        } else {
            const uint64_t now = monotonic_ns();
            if (wait_until_ns_ > now) cv_.wait_for(lock, std::chrono::nanoseconds(wait_until_ns_ - now));
        }
    }
}

bool CanBus::step() {
    std::lock_guard step(step_mutex_);
    InterruptScope raised;  // the boards' interrupts of this frame are taken here, once it ended
    {
        std::lock_guard lock(mutex_);
        snapshot_ = ports_;
    }
    const bool wire = wire_time_.load();
    const uint64_t now = monotonic_ns();
    polls_.resize(snapshot_.size());
    size_t winner = SIZE_MAX;
    uint64_t best_key = UINT64_MAX;
    uint64_t next_due = UINT64_MAX;
    for (size_t i = 0; i < snapshot_.size(); ++i) {
        CanNodePoll &p = polls_[i];
        p = CanNodePoll{};
        snapshot_[i]->poll(now, p);
        if (!p.on_bus || p.listen_only || !p.nominal.valid()) continue;
        next_due = std::min(next_due, p.due_ns);
        if (!p.has_frame) continue;
        const uint64_t key = can_arbitration_key(p.frame);
        if (key < best_key) {
            best_key = key;
            winner = i;
        }
    }
    if (winner == SIZE_MAX) {
        std::lock_guard lock(mutex_);
        wait_until_ns_ = next_due;
        return false;
    }
    const CanNodePoll &tx = polls_[winner];
    if (!snapshot_[winner]->started(tx.token)) return true;

    const CanWireFrame &frame = tx.frame;
    const CanFrameBits bits = can_frame_bits(frame);
    const bool switched = frame.fd && frame.brs;
    const BitRate &data_rate = tx.data.valid() ? tx.data : tx.nominal;
    const uint64_t nominal_bits = bits.total - (switched ? bits.data_phase : 0);
    const uint64_t duration =
        tx.nominal.ns_for_bits(nominal_bits) + (switched ? data_rate.ns_for_bits(bits.data_phase) : 0);
    const uint64_t intermission = tx.nominal.ns_for_bits(3);

    // Who receives, who sees errors, who acknowledges, who destroys the frame.
    bool acked = tx.self_test;
    bool destroyed = false;
    std::vector<CanRole> &roles = roles_;
    roles.assign(snapshot_.size(), CanRole::receiver);
    std::vector<bool> &destroyers = destroyers_;
    destroyers.assign(snapshot_.size(), false);
    for (size_t i = 0; i < snapshot_.size(); ++i) {
        if (i == winner) {
            roles[i] = CanRole::sender;
            if (tx.destroys_next) destroyed = destroyers[i] = true;
            continue;
        }
        const CanNodePoll &p = polls_[i];
        if (!p.on_bus) continue;
        bool match = p.nominal == tx.nominal;
        if (frame.fd) {
            if (!p.fd_capable) match = false;
            if (switched) {
                const BitRate &theirs = p.data.valid() ? p.data : p.nominal;
                if (!(theirs == data_rate)) match = false;
            }
        }
        roles[i] = match ? CanRole::receiver : CanRole::mismatch;
        if (p.listen_only) continue;
        if (match) {
            if (p.acknowledges) acked = true;
            if (p.destroys_next) destroyed = destroyers[i] = true;
        } else if (!p.error_passive) {
            destroyed = destroyers[i] = true;
        }
    }
    const CanOutcome outcome =
        destroyed ? CanOutcome::error_frame : (acked ? CanOutcome::ok : CanOutcome::ack_error);
    const unsigned wire_bits = outcome == CanOutcome::ok ? bits.total : bits.total + 14;
    const uint64_t busy = outcome == CanOutcome::ok ? duration : duration + tx.nominal.ns_for_bits(14);

    // On the wire's own time line a frame that was waiting starts right after the previous one, so
    // back-to-back frames do not pick up the thread's wake-up latency.
    const uint64_t polled = monotonic_ns();  // every ready time lies before this
    const uint64_t start = wire ? std::max({std::min(tx.ready_ns, polled), bus_free_ns_, last_start_ns_}) : polled;
    last_start_ns_ = start;
    if (wire || outcome != CanOutcome::ok) {
        if (!sleep_until(start + busy)) return true;
    }
    bus_free_ns_ = wire ? start + busy : 0;
    {
        // Counted before the nodes hear of the frame: whoever sees its end sees it counted.
        std::lock_guard lock(mutex_);
        stats_.busy_ns += busy;
        stats_.bits += wire_bits;
        if (outcome == CanOutcome::ok) ++stats_.frames_ok;
        else if (outcome == CanOutcome::ack_error) ++stats_.ack_errors;
        else ++stats_.error_frames;
    }

    CanFrameEnd end;
    end.frame = &frame;
    end.outcome = outcome;
    end.bits = wire_bits;
    end.sof_ns = start;
    end.eof_ns = wire ? start + (duration > intermission ? duration - intermission : duration) : start;
    for (size_t i = 0; i < snapshot_.size(); ++i) {
        snapshot_[i]->busy_ns_.fetch_add(busy, std::memory_order_relaxed);
        if (!polls_[i].on_bus && i != winner) continue;
        end.role = roles[i];
        end.destroyed_by_me = destroyers[i];
        end.token = i == winner ? tx.token : 0;
        snapshot_[i]->frame_end(end);
    }
    return true;
}

}  // namespace sim::board
