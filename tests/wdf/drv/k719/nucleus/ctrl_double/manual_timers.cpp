#include "manual_timers.h"

#include "k719sim/kernel_control.h"

namespace ctrl_double {

ManualTimers *ManualTimers::current_ = nullptr;

ManualTimers::ManualTimers() {
    saved_ = osif_timer_ops;
    current_ = this;
    osif_timer_ops = {.timer_create = create, .timer_destroy = destroy, .timer_set = set, .timer_remaining = remaining};
}

ManualTimers::~ManualTimers() {
    osif_timer_ops = saved_;
    current_ = nullptr;
}

void ManualTimers::fail_creates(NTSTATUS status, int n) {
    std::lock_guard guard(lock_);
    create_failure_ = status;
    create_failures_ = n;
}

ManualTimers::Timer *ManualTimers::find(POSIF_TIMER timer) {
    std::lock_guard guard(lock_);
    auto it = timers_.find(timer);
    return it == timers_.end() ? nullptr : it->second.get();
}

ULONG ManualTimers::armed(POSIF_TIMER timer) {
    // Under the lock: a driver thread may set the timer while a test polls it.
    std::lock_guard guard(lock_);
    auto it = timers_.find(timer);
    return it != timers_.end() && !it->second->destroyed ? it->second->armed_ms : 0;
}

bool ManualTimers::fire(POSIF_TIMER timer) {
    OSIF_ROUTINE routine;
    PVOID argument;
    {
        std::lock_guard guard(lock_);
        auto it = timers_.find(timer);
        if (it == timers_.end() || it->second->destroyed || it->second->armed_ms == 0) return false;
        // The timer's time has passed when it fires.
        sim::kernel::advance_time(static_cast<uint64_t>(it->second->armed_ms) * 10000);
        it->second->armed_ms = 0;
        routine = it->second->routine;
        argument = it->second->argument;
    }
    routine(argument);
    return true;
}

size_t ManualTimers::live() const {
    std::lock_guard guard(lock_);
    size_t n = 0;
    for (auto &[key, t] : timers_) n += t->destroyed ? 0 : 1;
    return n;
}

NTSTATUS ManualTimers::create(POSIF_TIMER timer, OSIF_ROUTINE routine, PVOID argument, PCAN_NODE node) {
    ManualTimers *self = current_;
    std::lock_guard guard(self->lock_);
    if (self->create_failures_ > 0) {
        --self->create_failures_;
        return self->create_failure_;
    }
    auto t = std::make_unique<Timer>();
    t->routine = routine;
    t->argument = argument;
    t->node = node;
    self->timers_[timer] = std::move(t);
    return STATUS_SUCCESS;
}

NTSTATUS ManualTimers::destroy(POSIF_TIMER timer) {
    ManualTimers *self = current_;
    std::lock_guard guard(self->lock_);
    auto it = self->timers_.find(timer);
    if (it == self->timers_.end()) return STATUS_INVALID_PARAMETER;
    it->second->destroyed = true;
    it->second->armed_ms = 0;
    return STATUS_SUCCESS;
}

NTSTATUS ManualTimers::set(POSIF_TIMER timer, ULONG milliseconds) {
    ManualTimers *self = current_;
    std::lock_guard guard(self->lock_);
    auto it = self->timers_.find(timer);
    if (it == self->timers_.end() || it->second->destroyed) return STATUS_INVALID_PARAMETER;
    Timer &t = *it->second;
    if (milliseconds == 0) {
        NTSTATUS result = t.next_cancel;
        t.next_cancel = STATUS_SUCCESS;
        t.armed_ms = 0;
        return result;
    }
    t.armed_ms = milliseconds;
    ++t.sets;
    return STATUS_SUCCESS;
}

NTSTATUS ManualTimers::remaining(POSIF_TIMER timer, PULONG milliseconds) {
    ManualTimers *self = current_;
    std::lock_guard guard(self->lock_);
    auto it = self->timers_.find(timer);
    *milliseconds = it == self->timers_.end() ? 0 : it->second->armed_ms;
    return STATUS_SUCCESS;
}

}  // namespace ctrl_double
