// The completions that wait for their connection's own thread to send them. The thread that
// completes a request (a driver's thread, with the driver's locks held) only puts the completion
// here and wakes the connection's thread: it never waits for a program that does not read.
#pragma once

#include <cstddef>
#include "k719sim/mutex.h"

namespace sim::host {

// A completion in a box: the request's record links itself in.
struct Queued {
    Queued *next = nullptr;
};

class Outbox {
public:
    // Holds at most `limit` completions.
    explicit Outbox(size_t limit) : limit_(limit) {}
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // Makes the wake-up descriptor; false with errno set when there is none to be had.
    bool open();
    // Readable while completions wait: the connection's thread polls it beside its socket.
    int wake_fd() const { return wake_; }

    enum class Put {
        queued,    // the connection's thread sends it
        left,      // the connection has left: the completion goes to another connection
        refused,   // the box is closed: nobody takes the completion
        overflow,  // the box was full: it is closed now, and its connection is to be cut off
    };
    Put put(Queued *item);
    // What waits, oldest first (null when nothing does).
    Queued *take();
    // From now on puts answer `left`; returns what waited.
    Queued *leave();
    // From now on puts answer `refused`; returns what waited.
    Queued *close();

private:
    enum class State { open, left, closed };
    Queued *take_locked() K719_REQUIRES(lock_);
    Queued *end_locked(State state) K719_REQUIRES(lock_);

    // Guards everything below but wake_. Last in the lock order: taken inside a driver's locks
    // and the program's lock, and nothing is taken while it is held.
    sim::Mutex lock_;
    const size_t limit_;
    int wake_ = -1;  // made by open() before the outbox is shared; read without the lock
    State state_ K719_GUARDED_BY(lock_) = State::open;
    Queued *first_ K719_GUARDED_BY(lock_) = nullptr;
    Queued *last_ K719_GUARDED_BY(lock_) = nullptr;
    size_t count_ K719_GUARDED_BY(lock_) = 0;
    bool signalled_ K719_GUARDED_BY(lock_) = false;  // the wake-up descriptor is readable
};

}  // namespace sim::host
