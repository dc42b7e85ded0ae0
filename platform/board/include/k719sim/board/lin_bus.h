// A simulated LIN bus: a master sends a header, one node (or none) answers with a response that
// every other node receives. One thread per bus.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "k719sim/board/bus_link.h"
#include "k719sim/board/can_frame.h"
#include "k719sim/futex_word.h"
#include "k719sim/pi_mutex.h"

namespace sim::board {

class LinBus;

struct LinNodePoll {
    bool on_bus = false;
    BitRate rate;
    bool wants_header = false;  // a header waits to be sent
    uint8_t header_id = 0;      // 0..63
    uint64_t token = 0;
    bool corrupts_next = false; // test peers: the next response gets a checksum error
};

enum class LinDecision : uint8_t { undecided, declined, respond };

struct LinResponsePoll {
    LinDecision decision = LinDecision::declined;
    uint8_t length = 0;  // 1..8 when responding
    std::array<uint8_t, 8> data{};
};

enum class LinRole : uint8_t { sender, receiver, mismatch };

struct LinHeaderEnd {
    LinRole role = LinRole::receiver;
    uint8_t id = 0;
    uint64_t token = 0;  // for the sender
    uint64_t eof_ns = 0;
};

struct LinResponseEnd {
    LinRole role = LinRole::receiver;  // sender: this node answered
    uint8_t id = 0;
    bool none = false;    // nobody answered
    uint8_t error = 0;    // error bits (bm::kLer...), 0 when good
    uint8_t length = 0;
    std::array<uint8_t, 8> data{};
    uint64_t eof_ns = 0;
};

// A node of a LIN bus. Called from the bus thread without the bus's lock held.
class LinPort {
public:
    LinPort() = default;
    LinPort(const LinPort &) = delete;
    LinPort &operator=(const LinPort &) = delete;
    virtual ~LinPort();

    virtual void poll(uint64_t now_ns, LinNodePoll &out) = 0;
    virtual bool header_started(uint64_t token) = 0;
    virtual void header_end(const LinHeaderEnd &end) = 0;
    // Asked during the response phase of header `id` by every node that received it.
    virtual void response_poll(uint8_t id, LinResponsePoll &out) = 0;
    virtual void response_end(const LinResponseEnd &end) = 0;
    void detach();

protected:
    void wake_bus();

private:
    friend class LinBus;
    BusLink<LinBus> link_;
};

class LinBus {
public:
    // response_timeout_ns: how long the bus waits for a node that has not yet decided whether it
    // answers a header (a board core decides when its driver writes the control register). A
    // driver decides within a millisecond or two on a quiet machine; the bus gives it a second, so
    // that a busy machine (a sanitizer build beside it) does not turn a slow decision into a
    // transfer without its response.
    explicit LinBus(bool wire_time = true, uint64_t response_timeout_ns = 1'000'000'000);
    ~LinBus();
    LinBus(const LinBus &) = delete;
    LinBus &operator=(const LinBus &) = delete;

    // Both wait for the transfer in progress, if any, to end: a node attached takes part in every
    // transfer that starts after attach() returns, a node detached in none after detach() returns.
    void attach(LinPort &port);
    void detach(LinPort &port);
    void set_wire_time(bool on);
    void wake();
    uint64_t transfers() const;

private:
    void run();
    bool step();
    bool sleep_until(uint64_t ns);

    // Held by the bus thread through a transfer (a step), so that a node attached or detached
    // meanwhile takes part in all of the transfer or in none of it: the transfer's copy of the
    // ports, their polls and the next master. First in the order: mutex_ is taken inside it.
    PiMutex step_mutex_ K719_ACQUIRED_BEFORE(mutex_);
    mutable PiMutex mutex_;  // ports_, transfers_; last in the order
    // The bus thread sleeps on it: between transfers, on the wire and for a node's answer.
    Doorbell bell_;
    std::vector<LinPort *> ports_ K719_GUARDED_BY(mutex_);
    std::atomic<bool> woken_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> wire_time_;
    uint64_t response_timeout_ns_;
    size_t next_master_ K719_GUARDED_BY(step_mutex_) = 0;
    uint64_t transfers_ K719_GUARDED_BY(mutex_) = 0;
    std::vector<LinPort *> snapshot_ K719_GUARDED_BY(step_mutex_);
    std::vector<LinNodePoll> polls_ K719_GUARDED_BY(step_mutex_);
    std::thread thread_;
};

}  // namespace sim::board
