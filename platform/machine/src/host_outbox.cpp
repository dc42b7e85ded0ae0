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

void Outbox::signal_locked() {
    if (serving_ || signalled_) return;
    // Never blocks: the counter is far from its limit, and the reader empties it.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    signalled_ = true;
}

Outbox::Put Outbox::put(Queued *item, bool may_send, bool stays) {
    sim::LockGuard<sim::Mutex> guard(lock_);
    if (state_ == State::left && !stays) return Put::left;
    if (state_ == State::closed) return Put::refused;
    if (may_send && !serving_ && !first_) return Put::send;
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
    signal_locked();
    return Put::queued;
}

Outbox::Put Outbox::put_first(Queued *item, bool stays) {
    sim::LockGuard<sim::Mutex> guard(lock_);
    if (state_ == State::left && !stays) return Put::left;
    if (state_ == State::closed) return Put::refused;
    item->next = first_;
    first_ = item;
    if (!last_) last_ = item;
    ++count_;
    signal_locked();
    return Put::queued;
}

void Outbox::serving() {
    sim::LockGuard<sim::Mutex> guard(lock_);
    serving_ = true;
}

Queued *Outbox::take_before_wait() {
    sim::LockGuard<sim::Mutex> guard(lock_);
    serving_ = false;
    return take_locked();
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
