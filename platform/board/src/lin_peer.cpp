/*
 * Plays a LIN node that sends queued headers, answers ids from a table and logs what it hears. The
 * bus offers the oldest header through poll() and removes it in header_started(), so a header is
 * not repeated after it starts. Ends of headers and responses become entries in events_, which
 * wait_events() counts. One mutex guards all of this between callers and bus.
 */
#include "k719sim/board/lin_peer.h"

#include <algorithm>
#include "k719sim/mutex.h"

namespace sim::board {

LinTestPeer::LinTestPeer(BitRate rate) : rate_(rate) {}

LinTestPeer::~LinTestPeer() { detach(); }

void LinTestPeer::send_header(uint8_t id) {
    {
        sim::LockGuard lock(mutex_);
        // The id is cut to six bits, as are the keys of responses_: 0x7C becomes 0x3C in both.
        headers_.emplace_back(static_cast<uint8_t>(id & 0x3F), ++next_token_);
    }
    wake_bus();
}

// The setters wake the bus: a response phase in progress asks its nodes again.
void LinTestPeer::set_response(uint8_t id, std::vector<uint8_t> bytes) {
    {
        sim::LockGuard lock(mutex_);
        if (bytes.size() > 8) bytes.resize(8);
        // The entry answers every header with this id until it is replaced or cleared. An empty
        // vector counts as no answer.
        responses_[static_cast<uint8_t>(id & 0x3F)] = std::move(bytes);
    }
    wake_bus();
}

void LinTestPeer::clear_response(uint8_t id) {
    {
        sim::LockGuard lock(mutex_);
        responses_.erase(static_cast<uint8_t>(id & 0x3F));
    }
    wake_bus();
}

void LinTestPeer::inject_errors(unsigned count) {
    {
        sim::LockGuard lock(mutex_);
        corrupt_ = count;
    }
    wake_bus();
}

std::vector<LinPeerEvent> LinTestPeer::events() const {
    sim::LockGuard lock(mutex_);
    return events_;
}

bool LinTestPeer::wait_events(size_t count, std::chrono::milliseconds timeout) const {
    sim::UniqueLock lock(mutex_);
    // events_ is never cleared, so the count runs from construction. A completed transfer adds two
    // events, one for the header and one for the response phase.
    return cv_.wait_for(lock.native(), timeout, [&]() K719_REQUIRES(mutex_) { return events_.size() >= count; });
}

void LinTestPeer::poll(uint64_t, LinNodePoll &out) {
    sim::LockGuard lock(mutex_);
    out.on_bus = true;
    out.rate = rate_;
    out.corrupts_next = corrupt_ > 0;
    if (!headers_.empty()) {
        out.wants_header = true;
        out.header_id = headers_.front().first;
        out.token = headers_.front().second;
    }
}

bool LinTestPeer::header_started(uint64_t token) {
    sim::LockGuard lock(mutex_);
    // The token ties the start to the header that was polled; another one at the front stays
    // queued.
    if (headers_.empty() || headers_.front().second != token) return false;
    headers_.pop_front();
    return true;
}

void LinTestPeer::header_end(const LinHeaderEnd &end) {
    {
        sim::LockGuard lock(mutex_);
        LinPeerEvent e;
        e.header = true;
        e.id = end.id;
        if (end.role == LinRole::mismatch) e.error = 0x04;
        events_.push_back(e);
    }
    cv_.notify_all();
}

void LinTestPeer::response_poll(uint8_t id, LinResponsePoll &out) {
    sim::LockGuard lock(mutex_);
    const auto it = responses_.find(id);
    // This node never reports undecided, so it does not hold the bus in the response phase.
    if (it == responses_.end() || it->second.empty()) {
        out.decision = LinDecision::declined;
        return;
    }
    out.decision = LinDecision::respond;
    out.length = static_cast<uint8_t>(it->second.size());
    // set_response() caps the size at 8.
    std::copy(it->second.begin(), it->second.end(), out.data.begin());
}

void LinTestPeer::response_end(const LinResponseEnd &end) {
    {
        sim::LockGuard lock(mutex_);
        // A response phase without an answer uses up no injected error: after a count of 2 and one
        // unanswered header, 2 remain.
        if (corrupt_ > 0 && !end.none) --corrupt_;
        LinPeerEvent e;
        e.id = end.id;
        e.none = end.none;
        e.error = end.error;
        e.length = end.length;
        e.data = end.data;
        events_.push_back(e);
    }
    cv_.notify_all();
}

}  // namespace sim::board
