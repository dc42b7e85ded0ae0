// A node's link to the bus it is on, for the CAN and the LIN bus: set and cleared under the
// node's link lock as the bus takes the node on and lets it go, and read without the lock by a
// wake-up, counted, so that the bus's end waits for a wake-up in progress before it goes.
#pragma once

#include <atomic>

#include "k719sim/access_count.h"
#include "k719sim/mutex.h"
#include "k719sim/pi_mutex.h"

namespace sim::board {

template <typename Bus>
class BusLink {
public:
    BusLink() = default;
    BusLink(const BusLink &) = delete;
    BusLink &operator=(const BusLink &) = delete;

    // The bus the node is on; null when none.
    Bus *bus() {
        sim::LockGuard lock(mutex_);
        return bus_.load();
    }
    // Links the node to `bus`; false when it is on a bus already (a node is on one bus at a time).
    bool link(Bus *bus) {
        sim::LockGuard lock(mutex_);
        if (bus_.load() != nullptr) return false;
        bus_ = bus;
        return true;
    }
    // Unlinks the node when it is on `bus`.
    void unlink(Bus *bus) {
        sim::LockGuard lock(mutex_);
        if (bus_.load() == bus) bus_ = nullptr;
    }
    // The bus's end: unlinks the node and waits for the wake-ups that may still reach the bus.
    void end() {
        {
            sim::LockGuard lock(mutex_);
            bus_ = nullptr;
        }
        wakes_.wait_for_earlier_accesses();
    }
    // Tells the bus the node is on, if any, that the node's state or frames changed.
    void wake() {
        sim::AccessCount::Scope access(wakes_);
        if (Bus *bus = bus_.load()) bus->wake();
    }

private:
    // Orders the bus's taking the node on, letting it go and its end; after the bus's step lock.
    PiMutex mutex_;
    std::atomic<Bus *> bus_{nullptr};  // written under mutex_
    sim::AccessCount wakes_;
};

}  // namespace sim::board
