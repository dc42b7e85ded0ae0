/*
 * Plays a CAN node whose callers script it from one side while a bus polls it from the other. Both
 * sides meet in fields guarded by mutex_. send() queues a frame under a fresh token, poll() offers
 * the front entry, started() confirms that this entry is still the front, and frame_end() records
 * the outcome and wakes the waiters. Setters release the mutex before they call wake_bus().
 */
#include "k719sim/board/can_peer.h"

#include <algorithm>
#include "k719sim/mutex.h"

namespace sim::board {

CanTestPeer::CanTestPeer(CanPeerOptions options) : options_(options) {}

// Leaves the bus while the mutex and queues that poll() and frame_end() use still exist.
CanTestPeer::~CanTestPeer() { detach(); }

void CanTestPeer::send(const CanWireFrame &frame, bool single_shot) {
    {
        sim::LockGuard lock(mutex_);
        queue_.push_back(Pending{frame, single_shot, 0, ++next_token_, monotonic_ns()});
    }
    wake_bus();
}

void CanTestPeer::send_all(std::span<const CanWireFrame> frames) {
    {
        sim::LockGuard lock(mutex_);
        const uint64_t now = monotonic_ns();
        // One lock spans the loop, so the frames get consecutive tokens, share one queue time and
        // no other send() lands between them.
        for (const CanWireFrame &f : frames) queue_.push_back(Pending{f, false, 0, ++next_token_, now});
    }
    wake_bus();
}

void CanTestPeer::set_acknowledge(bool on) {
    {
        sim::LockGuard lock(mutex_);
        options_.acknowledges = on;
    }
    wake_bus();
}

void CanTestPeer::set_on_bus(bool on) {
    {
        sim::LockGuard lock(mutex_);
        // A repeated call with true keeps the old join time; a change from off to on restarts it,
        // and poll() uses it as the earliest start.
        if (on && !on_bus_) on_bus_since_ns_ = monotonic_ns();
        on_bus_ = on;
    }
    wake_bus();
}

void CanTestPeer::set_error_passive(bool on) {
    {
        sim::LockGuard lock(mutex_);
        error_passive_ = on;
    }
    wake_bus();
}

void CanTestPeer::set_rates(BitRate nominal, BitRate data) {
    {
        sim::LockGuard lock(mutex_);
        options_.nominal = nominal;
        options_.data = data;
    }
    wake_bus();
}

void CanTestPeer::inject_error_frames(unsigned count) {
    {
        sim::LockGuard lock(mutex_);
        // Replaces the count instead of adding to it: 3 followed by 1 leaves 1.
        destroy_ = count;
    }
    wake_bus();
}

std::vector<CanPeerFrame> CanTestPeer::received() const {
    sim::LockGuard lock(mutex_);
    return received_;
}

std::vector<CanPeerResult> CanTestPeer::sent() const {
    sim::LockGuard lock(mutex_);
    return sent_;
}

unsigned CanTestPeer::errors_seen() const {
    sim::LockGuard lock(mutex_);
    return errors_;
}

size_t CanTestPeer::pending() const {
    sim::LockGuard lock(mutex_);
    return queue_.size();
}

bool CanTestPeer::wait_received(size_t count, std::chrono::milliseconds timeout) const {
    sim::UniqueLock lock(mutex_);
    // The condition is tested before sleeping. Counts are totals since the last clear(), so with
    // one frame already recorded a count of 2 needs one more.
    return cv_.wait_for(lock.native(), timeout, [&]() K719_REQUIRES(mutex_) { return received_.size() >= count; });
}

bool CanTestPeer::wait_sent(size_t count, std::chrono::milliseconds timeout) const {
    sim::UniqueLock lock(mutex_);
    return cv_.wait_for(lock.native(), timeout, [&]() K719_REQUIRES(mutex_) { return sent_.size() >= count; });
}

bool CanTestPeer::wait_errors(unsigned count, std::chrono::milliseconds timeout) const {
    sim::UniqueLock lock(mutex_);
    return cv_.wait_for(lock.native(), timeout, [&]() K719_REQUIRES(mutex_) { return errors_ >= count; });
}

// Queued frames and the remaining error injections survive; a frame still pending can enter sent_
// afterwards.
void CanTestPeer::clear() {
    sim::LockGuard lock(mutex_);
    received_.clear();
    sent_.clear();
    errors_ = 0;
}

void CanTestPeer::poll(uint64_t, CanNodePoll &out) {
    sim::LockGuard lock(mutex_);
    out.on_bus = on_bus_;
    out.listen_only = options_.listen_only;
    out.error_passive = error_passive_;
    out.acknowledges = options_.acknowledges;
    out.fd_capable = options_.fd_capable;
    out.destroys_next = destroy_ > 0;
    out.nominal = options_.nominal;
    out.data = options_.data.valid() ? options_.data : options_.nominal;
    if (!queue_.empty()) {
        out.has_frame = true;
        out.frame = queue_.front().frame;
        out.token = queue_.front().token;
        // A frame queued at 100 ns by a node that joined at 500 ns is ready from 500 ns, not from
        // its queue time.
        out.ready_ns = std::max(queue_.front().queued_ns, on_bus_since_ns_);
    }
}

bool CanTestPeer::started(uint64_t token) {
    sim::LockGuard lock(mutex_);
    return on_bus_ && !queue_.empty() && queue_.front().token == token;
}

void CanTestPeer::frame_end(const CanFrameEnd &end) {
    {
        sim::LockGuard lock(mutex_);
        if (end.destroyed_by_me && destroy_ > 0) --destroy_;
        if (end.outcome != CanOutcome::ok || end.role == CanRole::mismatch) ++errors_;
        // A failed frame stays at the front under the same token and is offered again, so two
        // failures and a success report 3 attempts. A single-shot frame leaves after its first
        // attempt, whatever the outcome.
        if (end.role == CanRole::sender && !queue_.empty() && queue_.front().token == end.token) {
            Pending &p = queue_.front();
            ++p.attempts;
            if (end.outcome == CanOutcome::ok || p.single_shot) {
                sent_.push_back(CanPeerResult{p.frame, end.outcome, end.sof_ns, end.eof_ns, p.attempts});
                queue_.pop_front();
            }
        } else if (end.role == CanRole::receiver && end.outcome == CanOutcome::ok) {
            received_.push_back(CanPeerFrame{*end.frame, end.sof_ns, end.eof_ns});
        }
    }
    // Waiters with different conditions share cv_, so waking just one could pick a thread whose
    // condition is still false.
    cv_.notify_all();
}

}  // namespace sim::board
