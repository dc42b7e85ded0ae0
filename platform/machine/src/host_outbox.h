// The completions that wait for their connection's own thread to send them. The thread that
// completes a request (a driver's thread, with the driver's locks held) puts the completion here
// and wakes the connection's thread, or sends it itself when the box is empty and the
// connection's thread waits for the program (host_connection.h): it never waits for a program
// that does not read. While the connection's thread serves a message it looks at the box before
// it waits again, so a completion put meanwhile wakes nobody.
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
        send,      // the box is empty and the connection's thread waits: the caller sends it now
        queued,    // the connection's thread sends it
        left,      // the connection has left: the completion goes to another connection
        refused,   // the box is closed: nobody takes the completion
        overflow,  // the box was full: it is closed now, and its connection is to be cut off
    };
    // `send` only when the caller may send (it holds its connection's sending), else `queued`.
    // `stays`: the request's caller waits for this completion on the connection itself (a request
    // without OVERLAPPED), so it goes in also after the connection left.
    Put put(Queued *item, bool may_send = false, bool stays = false);
    // A completion that the caller began to send and the socket did not take whole goes first
    // (over the limit, if need be): the rest of it comes before anything else.
    Put put_first(Queued *item, bool stays = false);
    // The connection's thread serves a message: it takes what waits before it waits again.
    void serving();
    // What waits, oldest first (null when nothing does); the connection's thread goes on serving.
    Queued *take();
    // As take(), before the connection's thread waits for the program: from now on a put wakes it
    // (or the completion is sent at once).
    Queued *take_before_wait();
    // From now on puts answer `left`, but for completions that stay; returns what waited.
    Queued *leave();
    // From now on puts answer `refused`; returns what waited.
    Queued *close();

private:
    enum class State { open, left, closed };
    Queued *take_locked() K719_REQUIRES(lock_);
    void signal_locked() K719_REQUIRES(lock_);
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
    bool serving_ K719_GUARDED_BY(lock_) = false;    // the connection's thread looks before it waits
};

}  // namespace sim::host
