#include "host_outbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include "k719sim/mutex.h"

namespace sim::host {

Outbox::~Outbox() {
    if (wake_ >= 0) ::close(wake_);
}

bool Outbox::open() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_ >= 0;
}

Outbox::Put Outbox::put(Queued *item) {
    sim::LockGuard<sim::Mutex> guard(lock_);
    if (state_ == State::left) return Put::left;
    if (state_ == State::closed) return Put::refused;
    if (count_ == limit_) {
        state_ = State::closed;
        return Put::overflow;
    }
    item->next = nullptr;
    if (last_)
        last_->next = item;
    else
        first_ = item;
    last_ = item;
    ++count_;
    if (!signalled_) {
        // Never blocks: the counter is far from its limit, and the reader empties it.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        signalled_ = true;
    }
    return Put::queued;
}

Queued *Outbox::take_locked() {
    Queued *all = first_;
    first_ = last_ = nullptr;
    count_ = 0;
    if (signalled_) {
        uint64_t value;
        [[maybe_unused]] const ssize_t n = ::read(wake_, &value, sizeof value);
        signalled_ = false;
    }
    return all;
}

Queued *Outbox::take() {
    sim::LockGuard<sim::Mutex> guard(lock_);
    return take_locked();
}

Queued *Outbox::end_locked(State state) {
    if (state_ != State::closed) state_ = state;
    return take_locked();
}

Queued *Outbox::leave() {
    sim::LockGuard<sim::Mutex> guard(lock_);
    return end_locked(State::left);
}

Queued *Outbox::close() {
    sim::LockGuard<sim::Mutex> guard(lock_);
    return end_locked(State::closed);
}

}  // namespace sim::host
