#include <atomic>
#include <chrono>

#include "k719sim/kernel_control.h"
#include "kernel_internal.h"
#include "k719sim/mutex.h"

namespace sim::kernel {
namespace {
std::atomic<uint64_t> g_perf_frequency{10'000'000};
constexpr ULONG kDefaultResolution = 156250;  // 15.625 ms in 100 ns units
constexpr ULONG kMinimumResolution = 5000;     // 0.5 ms
sim::Mutex g_res_lock;
ULONG g_res_held K719_GUARDED_BY(g_res_lock) = 0;

std::atomic<uint64_t> g_advanced_ns{0};

uint64_t monotonic_ns() {
    return g_advanced_ns.load() +
           static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count());
}
}  // namespace

void advance_time(uint64_t hundred_ns) { g_advanced_ns.fetch_add(hundred_ns * 100); }

void set_performance_frequency(uint64_t hz) { g_perf_frequency.store(hz ? hz : 1); }

ULONG timer_resolution_held() {
    sim::LockGuard<sim::Mutex> guard(g_res_lock);
    return g_res_held;
}

ULONG timer_resolution_default() { return kDefaultResolution; }

void reset_time() {
    sim::LockGuard<sim::Mutex> guard(g_res_lock);
    g_res_held = 0;
    g_perf_frequency.store(10'000'000);
}

}  // namespace sim::kernel

using namespace sim::kernel;

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    uint64_t f = g_perf_frequency.load();
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = static_cast<LONGLONG>(f);
    unsigned __int128 ticks = static_cast<unsigned __int128>(monotonic_ns()) * f / 1'000'000'000u;
    LARGE_INTEGER r;
    r.QuadPart = static_cast<LONGLONG>(static_cast<uint64_t>(ticks));
    return r;
}

// System time counts 100 ns units since 1601-01-01.
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    constexpr int64_t kEpochDelta = 116444736000000000LL;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    CurrentTime->QuadPart = kEpochDelta + std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

ULONGLONG KeQueryInterruptTime(void) { return monotonic_ns() / 100; }

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    sim::LockGuard<sim::Mutex> guard(g_res_lock);
    if (SetResolution) {
        ULONG granted = DesiredTime < kMinimumResolution ? kMinimumResolution : DesiredTime;
        if (granted > kDefaultResolution) granted = kDefaultResolution;
        g_res_held = granted;
        return granted;
    }
    g_res_held = 0;
    return kDefaultResolution;
}
