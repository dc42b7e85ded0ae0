// Where a run's CPU time and wake-ups go: the process's threads by kind, read from /proc (each
// thread's time on a processor and its voluntary context switches, that is, the times it slept and
// was woken). The kinds go by the names the machine gives its threads; the rest are the
// application's.
#pragma once

#include <cstdint>
#include <string>

namespace qelacc_bench {

struct ThreadKinds {
    struct Use {
        uint64_t cpu_ns = 0;
        uint64_t wakeups = 0;
    };
    Use bus;          // the simulated buses' threads
    Use system;       // system threads: the driver's deferred procedures and the platform's
    Use board;        // the boards' interrupt and engine threads
    Use application;  // every other thread of the process

    static ThreadKinds now();
    ThreadKinds operator-(const ThreadKinds &earlier) const;
    // "bus 3.1 / 0.21, system 4.0 / 0.43, ..." per frame (CPU us / wake-ups) of `frames`.
    std::string per_frame(uint64_t frames) const;
};

}  // namespace qelacc_bench
