// What a timed loop of the board layer costs besides time: pool blocks taken from the kernel
// stand-in, heap blocks taken by the benchmark's own thread, and lines of debug output. The hot
// paths must show zero of each; the benchmarks report them as counters.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace qelacc_bench {

class HotPathMeter {
public:
    HotPathMeter();
    ~HotPathMeter();
    HotPathMeter(const HotPathMeter &) = delete;
    HotPathMeter &operator=(const HotPathMeter &) = delete;

    // Counting runs between start and stop (the timed loop), not while the rig is set up.
    void start();
    void stop();
    // Adds "pool_allocs", "heap_allocs" and "debug_lines" (per iteration) to the state's
    // counters; `strict` fails the run when any of them is not zero.
    void report(benchmark::State &state, bool strict = true) const;

private:
    uint64_t pool_ = 0;
    uint64_t heap_ = 0;
    uint64_t lines_ = 0;
    bool counts_ = false;
};

// The kernel stand-in's settings that the board-layer tests also make: no trace output, no
// performance-counter shift, non-paged pool.
void quiet_kernel();

}  // namespace qelacc_bench
