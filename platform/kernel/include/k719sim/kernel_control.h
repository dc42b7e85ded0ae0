// Controls of the kernel stand-in for the simulated machine and for tests. The driver never
// includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ntddk.h"

namespace sim::kernel {

// ---- Debug output -------------------------------------------------------------------------
// Every DbgPrint goes to one sink. Without a sink the text is dropped, unless K719_DBGPRINT is
// "stderr" (written there) or a file path (appended there).
using DebugSink = std::function<void(std::string_view text)>;
void set_debug_sink(DebugSink sink);

// Collects the debug output while it lives.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;
    std::string text() const;
    std::vector<std::string> lines() const;  // split at line ends
    bool contains(std::string_view needle) const;
    void clear();

private:
    struct State;
    State *state_;
};

// ---- Pool ---------------------------------------------------------------------------------
struct PoolStats {
    uint64_t allocations = 0;  // outstanding blocks
    uint64_t bytes = 0;        // outstanding bytes
};
PoolStats pool_stats();
uint64_t pool_outstanding(ULONG tag);
// Blocks handed out since the process started, freed or not (benchmarks count a timed loop's).
uint64_t pool_allocations_total();
// The allocation after the next n succeeding ones fails; a negative n switches failures off.
void pool_fail_after(long n);
// Every allocation fails while on.
void pool_fail_all(bool on);

// ---- Named failure points -----------------------------------------------------------------
// The next `count` calls of the named platform routine (for example "WdfDriverCreate",
// "PsCreateSystemThread", "WdfDpcCreate", "WdfTimerCreate") fail with the status.
void inject_failure(std::string_view routine, NTSTATUS status, int count = 1);
void clear_failures();

// ---- Time ---------------------------------------------------------------------------------
void set_performance_frequency(uint64_t hz);  // default 10 MHz
// Moves the interrupt time and the performance counter forward (100 ns units), as if that much
// time had passed; a test that fires a timer by hand lets the timer's time pass this way.
void advance_time(uint64_t hundred_ns);
// Resolution requested by drivers through ExSetTimerResolution, 0 when none is held.
ULONG timer_resolution_held();
ULONG timer_resolution_default();

// ---- System version ----------------------------------------------------------------------
void set_os_version(ULONG major, ULONG minor, NTSTATUS result = STATUS_SUCCESS);

// ---- Threads ------------------------------------------------------------------------------
// System threads created through PsCreateSystemThread that have not finished yet.
size_t live_system_threads();
// Waits until every system thread has finished (for test teardown).
void join_finished_system_threads();
// After the driver is unloaded its system threads end at once; one that still runs after a
// generous grace stops the machine, as the platform stops on a driver unloaded with work pending.
void join_system_threads_after_unload();

// ---- Software tracing ---------------------------------------------------------------------
bool tracing_registered();

// ---- Lock checker ---------------------------------------------------------------------------
// Whether the lock checker watches the locks (every build but a release build): the order of
// their classes, their holders, the levels, and the locks a callback returns with.
bool lock_checker_on();

// ---- Kernel state -------------------------------------------------------------------------
// Forgets injected failures, the timer resolution and the version settings (for test fixtures).
void reset();

}  // namespace sim::kernel
