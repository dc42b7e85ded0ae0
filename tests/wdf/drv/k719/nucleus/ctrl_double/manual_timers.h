// A timer provider for tests: installed into osif_timer_ops while it lives, it only records
// what the driver asks for and runs a routine when the test fires its timer.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "osif.h"

namespace ctrl_double {

class ManualTimers {
public:
    struct Timer {
        OSIF_ROUTINE routine = nullptr;
        PVOID argument = nullptr;
        PCAN_NODE node = nullptr;
        ULONG armed_ms = 0;  // 0: not armed
        ULONG sets = 0;      // calls of set with a non-zero time
        bool destroyed = false;
        NTSTATUS next_cancel = STATUS_SUCCESS;  // what the next set(0) answers
    };

    ManualTimers();
    ~ManualTimers();
    ManualTimers(const ManualTimers &) = delete;
    ManualTimers &operator=(const ManualTimers &) = delete;

    // The next `n` creates fail with `status`.
    void fail_creates(NTSTATUS status, int n = 1);
    Timer *find(POSIF_TIMER timer);
    ULONG armed(POSIF_TIMER timer);
    // Runs the routine of an armed timer (disarming it first) in the calling thread.
    bool fire(POSIF_TIMER timer);
    size_t live() const;

private:
    static NTSTATUS create(POSIF_TIMER timer, OSIF_ROUTINE routine, PVOID argument, PCAN_NODE node);
    static NTSTATUS destroy(POSIF_TIMER timer);
    static NTSTATUS set(POSIF_TIMER timer, ULONG milliseconds);
    static NTSTATUS remaining(POSIF_TIMER timer, PULONG milliseconds);

    OSIF_TIMER_OPS saved_{};
    mutable std::mutex lock_;
    std::map<POSIF_TIMER, std::unique_ptr<Timer>> timers_;
    NTSTATUS create_failure_ = STATUS_SUCCESS;
    int create_failures_ = 0;
    static ManualTimers *current_;
};

}  // namespace ctrl_double
