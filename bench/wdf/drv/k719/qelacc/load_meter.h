// What a run through the whole machine costs besides its time: latency percentiles of single
// operations, the process's CPU time and context switches per frame, and CPU hogs that keep the
// machine busy meanwhile.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelacc_bench {

// Durations in nanoseconds, kept to report percentiles.
class Latencies {
public:
    void reserve(size_t n) { ns_.reserve(n); }
    void add(uint64_t ns) { ns_.push_back(ns); }
    size_t size() const { return ns_.size(); }
    uint64_t at(size_t i) const { return ns_[i]; }
    // The value below which `fraction` (0..1) of the samples lie, in microseconds; 0 without samples.
    double percentile_us(double fraction);
    double max_us();

private:
    std::vector<uint64_t> ns_;
    bool sorted_ = false;
};

// CPU time of the whole process (every thread) and its context switches.
struct ProcessUsage {
    uint64_t cpu_ns = 0;
    uint64_t voluntary_switches = 0;
    uint64_t involuntary_switches = 0;
    static ProcessUsage now();
    ProcessUsage operator-(const ProcessUsage &earlier) const;
};

uint64_t monotonic_now_ns();

// The run's "p50_us", "p99_us" and "max_us" of `calls`.
void report_latencies(benchmark::State &state, Latencies &calls);
// The run's "cpu_us_per_frame" (with `with_cpu`) and "switches_per_frame"; none without frames.
void report_usage(benchmark::State &state, const ProcessUsage &used, int64_t frames, bool with_cpu = true);

// Processes that spin until the object goes: a machine busy with other programs. They are
// processes of their own, so that the CPU time of this one stays its own.
class CpuHogs {
public:
    explicit CpuHogs(unsigned count);
    ~CpuHogs();
    CpuHogs(const CpuHogs &) = delete;
    CpuHogs &operator=(const CpuHogs &) = delete;

private:
    std::vector<int> pids_;
};

}  // namespace qelacc_bench
