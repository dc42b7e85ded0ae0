#include "load_meter.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace qelacc_bench {

double Latencies::percentile_us(double fraction) {
    if (ns_.empty()) return 0;
    if (!sorted_) {
        std::sort(ns_.begin(), ns_.end());
        sorted_ = true;
    }
    const double rank = std::clamp(fraction, 0.0, 1.0) * static_cast<double>(ns_.size() - 1);
    return static_cast<double>(ns_[static_cast<size_t>(std::llround(rank))]) / 1000.0;
}

double Latencies::max_us() { return percentile_us(1.0); }

namespace {
uint64_t clock_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t monotonic_now_ns() { return clock_ns(CLOCK_MONOTONIC); }

void report_latencies(benchmark::State &state, Latencies &calls) {
    state.counters["p50_us"] = calls.percentile_us(0.50);
    state.counters["p99_us"] = calls.percentile_us(0.99);
    state.counters["max_us"] = calls.max_us();
}

void report_usage(benchmark::State &state, const ProcessUsage &used, int64_t frames, bool with_cpu) {
    if (frames <= 0) return;
    const auto per_frame = [frames](uint64_t v) { return static_cast<double>(v) / static_cast<double>(frames); };
    if (with_cpu) state.counters["cpu_us_per_frame"] = per_frame(used.cpu_ns) / 1000.0;
    state.counters["switches_per_frame"] = per_frame(used.voluntary_switches + used.involuntary_switches);
}

ProcessUsage ProcessUsage::now() {
    ProcessUsage u;
    u.cpu_ns = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    u.voluntary_switches = static_cast<uint64_t>(r.ru_nvcsw);
    u.involuntary_switches = static_cast<uint64_t>(r.ru_nivcsw);
    return u;
}

ProcessUsage ProcessUsage::operator-(const ProcessUsage &earlier) const {
    return ProcessUsage{cpu_ns - earlier.cpu_ns, voluntary_switches - earlier.voluntary_switches,
                        involuntary_switches - earlier.involuntary_switches};
}

CpuHogs::CpuHogs(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
            volatile uint64_t spin = 0;
            for (;;) spin = spin + 1;
        }
        if (pid > 0) pids_.push_back(pid);
    }
}

CpuHogs::~CpuHogs() {
    for (int pid : pids_) kill(pid, SIGKILL);
    for (int pid : pids_) waitpid(pid, nullptr, 0);
}

}  // namespace qelacc_bench
