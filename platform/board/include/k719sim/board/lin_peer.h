// A test node on a LIN bus: sends headers, answers chosen identifiers, corrupts responses and
// records what it sees.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "k719sim/board/lin_bus.h"
#include "k719sim/mutex.h"

namespace sim::board {

struct LinPeerEvent {
    bool header = false;   // a header (true) or the end of a response phase (false)
    uint8_t id = 0;
    bool none = false;     // no response
    uint8_t error = 0;
    uint8_t length = 0;
    std::array<uint8_t, 8> data{};
};

class LinTestPeer final : public LinPort {
public:
    explicit LinTestPeer(BitRate rate = BitRate::bps(19'200));
    ~LinTestPeer() override;

    void send_header(uint8_t id);
    // Answers every header with `id` (also its own) with these bytes (1..8).
    void set_response(uint8_t id, std::vector<uint8_t> bytes);
    void clear_response(uint8_t id);
    // The next `count` responses on the bus get a checksum error.
    void inject_errors(unsigned count);

    std::vector<LinPeerEvent> events() const;
    bool wait_events(size_t count, std::chrono::milliseconds timeout) const;

    void poll(uint64_t now_ns, LinNodePoll &out) override;
    bool header_started(uint64_t token) override;
    void header_end(const LinHeaderEnd &end) override;
    void response_poll(uint8_t id, LinResponsePoll &out) override;
    void response_end(const LinResponseEnd &end) override;

private:
    mutable sim::Mutex mutex_;
    mutable std::condition_variable cv_;
    BitRate rate_ K719_GUARDED_BY(mutex_);
    std::deque<std::pair<uint8_t, uint64_t>> headers_ K719_GUARDED_BY(mutex_);
    uint64_t next_token_ K719_GUARDED_BY(mutex_) = 0;
    std::map<uint8_t, std::vector<uint8_t>> responses_ K719_GUARDED_BY(mutex_);
    unsigned corrupt_ K719_GUARDED_BY(mutex_) = 0;
    std::vector<LinPeerEvent> events_ K719_GUARDED_BY(mutex_);
};

}  // namespace sim::board
