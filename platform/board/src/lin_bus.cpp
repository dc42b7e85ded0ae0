// The LIN bus thread: one header at a time, then the response phase.
#include "k719sim/board/lin_bus.h"

#include <algorithm>

#include "k719sim/board/bm_message.h"
#include "k719sim/board/can_bus.h"
#include "k719sim/thread_priority.h"
#include "raised_interrupts.h"
#include "k719sim/mutex.h"

namespace sim::board {

namespace {
constexpr unsigned kHeaderBits = 34;  // break 13, delimiter 1, sync 10, protected identifier 10
constexpr unsigned kRateTolerance = 5;  // percent a receiver's rate may differ from the master's
}

LinPort::~LinPort() { detach(); }

void LinPort::detach() {
    if (LinBus *bus = link_.bus()) bus->detach(*this);
}

void LinPort::wake_bus() { link_.wake(); }

LinBus::LinBus(bool wire_time, uint64_t response_timeout_ns)
    : wire_time_(wire_time), response_timeout_ns_(response_timeout_ns) {
    thread_ = std::thread([this] { run_thread_ahead(0, true); run(); });
}

LinBus::~LinBus() {
    stop_.store(true);
    bell_.ring();
    thread_.join();
    std::vector<LinPort *> ports;
    {
        sim::LockGuard lock(mutex_);
        ports.swap(ports_);
    }
    for (LinPort *port : ports) port->link_.end();
}

void LinBus::attach(LinPort &port) {
    if (!port.link_.link(this)) return;  // a node joins one bus at a time
    {
        // A transfer in progress polled its nodes before this one joined: once attach() returns,
        // every header and response the bus carries reaches this node.
        sim::LockGuard step(step_mutex_);
        sim::LockGuard lock(mutex_);
        ports_.push_back(&port);
    }
    wake();
}

void LinBus::detach(LinPort &port) {
    {
        sim::LockGuard step(step_mutex_);
        sim::LockGuard lock(mutex_);
        ports_.erase(std::remove(ports_.begin(), ports_.end(), &port), ports_.end());
    }
    port.link_.unlink(this);
}

void LinBus::set_wire_time(bool on) {
    wire_time_.store(on);
    wake();
}

void LinBus::wake() {
    // Set before the ring: the bus thread sees it when it wakes, or before it sleeps.
    woken_.store(true);
    bell_.ring();  // a system call only when the bus thread sleeps
}

uint64_t LinBus::transfers() const {
    sim::LockGuard lock(mutex_);
    return transfers_;
}

bool LinBus::sleep_until(uint64_t ns) {
    while (!stop_.load()) {
        const uint64_t now = monotonic_ns();
        if (now >= ns) return true;
        bell_.sleep(ns - now);
    }
    return false;
}

void LinBus::run() {
    for (;;) {
        if (stop_.load()) return;
        woken_.store(false);
        if (step()) continue;
        while (!woken_.load() && !stop_.load()) bell_.sleep();
    }
}

bool LinBus::step() {
    sim::LockGuard step(step_mutex_);
    // The boards' interrupts of this transfer are taken here: those of the header once it ended,
    // the rest once the response ended.
    InterruptScope raised;
    {
        sim::LockGuard lock(mutex_);
        snapshot_ = ports_;
    }
    const size_t n = snapshot_.size();
    if (n == 0) return false;
    polls_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        polls_[i] = LinNodePoll{};
        snapshot_[i]->poll(monotonic_ns(), polls_[i]);
    }
    // Masters take turns, so that one busy master cannot starve another.
    size_t master = SIZE_MAX;
    for (size_t k = 0; k < n; ++k) {
        const size_t i = (next_master_ + k) % n;
        if (polls_[i].on_bus && polls_[i].wants_header && polls_[i].rate.valid()) {
            master = i;
            break;
        }
    }
    if (master == SIZE_MAX) return false;
    next_master_ = master + 1;
    const LinNodePoll &m = polls_[master];
    if (!snapshot_[master]->header_started(m.token)) return true;
    // The others take part as they are when the header starts: their polls above may predate
    // the header by a stall of this thread, long enough for a node to change its rate and a
    // master to queue a header at that rate meanwhile.
    for (size_t i = 0; i < n; ++i) {
        if (i == master) continue;
        polls_[i] = LinNodePoll{};
        snapshot_[i]->poll(monotonic_ns(), polls_[i]);
    }
    const uint8_t id = m.header_id & 0x3F;
    const bool wire = wire_time_.load();

    uint64_t t = monotonic_ns();
    if (wire) {
        t += m.rate.ns_for_bits(kHeaderBits);
        if (!sleep_until(t)) return true;
    }
    std::vector<LinRole> roles(n, LinRole::mismatch);
    std::vector<bool> present(n, false);
    bool corrupt = false;
    for (size_t i = 0; i < n; ++i) {
        const LinNodePoll &p = polls_[i];
        if (!p.on_bus && i != master) continue;
        present[i] = true;
        roles[i] = i == master ? LinRole::sender : (p.rate.near(m.rate, kRateTolerance) ? LinRole::receiver : LinRole::mismatch);
        if (p.corrupts_next && roles[i] != LinRole::mismatch) corrupt = true;
        LinHeaderEnd end;
        end.role = roles[i];
        end.id = id;
        end.token = i == master ? m.token : 0;
        end.eof_ns = t;
        snapshot_[i]->header_end(end);
    }
    // A node's driver decides whether it answers only once it heard of the header: the interrupt
    // that tells it must not wait for the end of the response phase it is to answer in.
    raised.deliver();

    // Response phase: wait until somebody answers, everybody declined, or the time is up.
    const uint64_t deadline = monotonic_ns() + response_timeout_ns_;
    std::vector<size_t> responders;
    LinResponsePoll answer;
    for (;;) {
        responders.clear();
        bool undecided = false;
        for (size_t i = 0; i < n; ++i) {
            if (!present[i] || roles[i] == LinRole::mismatch) continue;
            LinResponsePoll r;
            snapshot_[i]->response_poll(id, r);
            if (r.decision == LinDecision::respond) {
                responders.push_back(i);
                answer = r;
            } else if (r.decision == LinDecision::undecided) {
                undecided = true;
            }
        }
        if (!responders.empty() || !undecided) break;
        if (stop_.load()) return true;
        const uint64_t now = monotonic_ns();
        if (now >= deadline) break;
        // A node that decides rings (wake()); it is asked again whether the ring came before
        // the sleep or during it.
        if (!woken_.load()) bell_.sleep(deadline - now);
        woken_.store(false);
    }

    LinResponseEnd end;
    end.id = id;
    if (responders.empty()) {
        end.none = true;
    } else {
        answer.length = std::clamp<uint8_t>(answer.length, 1, 8);
        end.length = answer.length;
        end.data = answer.data;
        if (wire) {
            const BitRate &rate = polls_[responders.front()].rate;
            if (!sleep_until(monotonic_ns() + rate.ns_for_bits(10u * (answer.length + 1u)))) return true;
        }
    }
    end.eof_ns = monotonic_ns();
    {
        // Counted before the nodes hear of the end: whoever sees it sees it counted.
        sim::LockGuard lock(mutex_);
        ++transfers_;
    }
    const bool collision = responders.size() > 1;
    for (size_t i = 0; i < n; ++i) {
        if (!present[i]) continue;
        LinResponseEnd e = end;
        const bool responder = std::find(responders.begin(), responders.end(), i) != responders.end();
        e.role = responder ? LinRole::sender : (roles[i] == LinRole::mismatch ? LinRole::mismatch : LinRole::receiver);
        if (roles[i] == LinRole::mismatch) {
            e.error = bm::kLerSync;
        } else if (!end.none && (collision || corrupt)) {
            e.error = responder ? bm::kLerBit : bm::kLerChecksum;
        }
        snapshot_[i]->response_end(e);
    }
    return true;
}

}  // namespace sim::board
