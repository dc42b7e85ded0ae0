#include "k719_bench/bench_context.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "k719sim/futex_word.h"

namespace k719_bench {
namespace {

constexpr int kWarmUp = 200;
constexpr int kRoundTrips = 2000;

uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

bool pin(pthread_t thread, int processor) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

// The processors this process may use, the one it runs on now first.
std::vector<int> usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
    const int here = sched_getcpu();
    if (here >= 0 && CPU_ISSET(here, &set)) out.push_back(here);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set) && cpu != here) out.push_back(cpu);
    return out;
}

// The median hand-off between two threads pinned to `a` and `b`, in microseconds.
double ping_pong(int a, int b) {
    // 0: the answering thread's turn is over; 1: the asking thread rang; 2: stop.
    std::atomic<int32_t> word{0};
    std::thread answerer([&] {
        for (;;) {
            int32_t v = word.load();
            while (v == 0) {
                sim::futex_wait(word, 0);
                v = word.load();
            }
            if (v == 2) return;
            word.store(0);
            sim::futex_wake(word, 1);
        }
    });
    const pthread_t self = pthread_self();
    cpu_set_t before;
    CPU_ZERO(&before);
    pthread_getaffinity_np(self, sizeof before, &before);
    pin(answerer.native_handle(), b);
    pin(self, a);
    std::vector<uint64_t> trips;
    trips.reserve(kRoundTrips);
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
        const uint64_t t0 = now_ns();
        word.store(1);
        sim::futex_wake(word, 1);
        for (int32_t v = word.load(); v == 1; v = word.load()) sim::futex_wait(word, 1);
        if (i >= kWarmUp) trips.push_back(now_ns() - t0);
    }
    word.store(2);
    sim::futex_wake(word, 1);
    answerer.join();
    pthread_setaffinity_np(self, sizeof before, &before);
    std::nth_element(trips.begin(), trips.begin() + static_cast<ptrdiff_t>(trips.size() / 2), trips.end());
    return static_cast<double>(trips[trips.size() / 2]) / 2.0 / 1000.0;
}

uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct WakeRun {
    double waker_us = 0;  // per round: its timed sleep and, with a sleeper, the wake-up
    double woken_us = 0;  // per wake-up
};

// `rounds` times: the waker (pinned to `a`) sleeps the pause on a timer, then, when `b` >= 0, wakes
// a thread pinned to `b` that waits on a futex word.
WakeRun timed_wakes(int a, int b, int rounds) {
    std::atomic<int32_t> word{0};  // 1: rung; 2: stop
    std::atomic<uint64_t> woken_ns{0};
    std::thread sleeper;
    if (b >= 0) {
        sleeper = std::thread([&] {
            const uint64_t start = thread_cpu_ns();
            for (;;) {
                int32_t v = word.exchange(0);
                while (v == 0) {
                    sim::futex_wait(word, 0);
                    v = word.exchange(0);
                }
                if (v == 2) break;
            }
            woken_ns.store(thread_cpu_ns() - start);
        });
        pin(sleeper.native_handle(), b);
    }
    const pthread_t self = pthread_self();
    cpu_set_t before;
    CPU_ZERO(&before);
    pthread_getaffinity_np(self, sizeof before, &before);
    pin(self, a);
    const timespec pause{0, WakeCost::kWakePauseUs * 1000L};
    for (int i = 0; i < kWarmUp / 10; ++i) clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
    const uint64_t start = thread_cpu_ns();
    for (int i = 0; i < rounds; ++i) {
        clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        if (b < 0) continue;
        word.store(1);
        sim::futex_wake(word, 1);
    }
    WakeRun run;
    run.waker_us = static_cast<double>(thread_cpu_ns() - start) / 1000.0 / rounds;
    if (b >= 0) {
        word.store(2);
        sim::futex_wake(word, 1);
        sleeper.join();
        run.woken_us = static_cast<double>(woken_ns.load()) / 1000.0 / rounds;
    }
    pthread_setaffinity_np(self, sizeof before, &before);
    return run;
}

}  // namespace

WakeCost measure_wake_cost() {
    constexpr int kRounds = 1000;  // 0.2 s a measurement
    WakeCost w;
    const std::vector<int> cpus = usable_processors();
    if (cpus.empty()) return w;
    w.timed_sleep_us = timed_wakes(cpus[0], -1, kRounds).waker_us;
    const WakeRun same = timed_wakes(cpus[0], cpus[0], kRounds);
    w.same_processor_us = std::max(0.0, same.waker_us - w.timed_sleep_us) + same.woken_us;
    if (cpus.size() > 1) {
        const WakeRun across = timed_wakes(cpus[0], cpus[1], kRounds);
        w.across_waker_us = std::max(0.0, across.waker_us - w.timed_sleep_us);
        w.across_us = w.across_waker_us + across.woken_us;
    }
    return w;
}

HandOff measure_hand_off() {
    HandOff h;
    const std::vector<int> cpus = usable_processors();
    if (cpus.empty()) return h;
    h.processor = cpus[0];
    h.same_processor_us = ping_pong(cpus[0], cpus[0]);
    if (cpus.size() > 1) {
        h.other_processor = cpus[1];
        h.across_us = ping_pong(cpus[0], cpus[1]);
    }
    return h;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " on " + std::to_string(std::thread::hardware_concurrency()) +
           " processors";
}

std::string describe(const HandOff &h) {
    char line[200];
    if (h.other_processor >= 0) {
        std::snprintf(line, sizeof line, "%.1f us on one processor (%d), %.1f us across processors (%d, %d)",
                      h.same_processor_us, h.processor, h.across_us, h.processor, h.other_processor);
    } else {
        std::snprintf(line, sizeof line, "%.1f us on one processor (%d); only one processor may be used",
                      h.same_processor_us, h.processor);
    }
    return line;
}

std::string describe(const WakeCost &w) {
    char line[240];
    if (w.across_us > 0) {
        std::snprintf(line, sizeof line,
                      "%.1f us of CPU on one processor, %.1f us across processors (the waker's share %.1f); "
                      "a %d us timed sleep %.1f us",
                      w.same_processor_us, w.across_us, w.across_waker_us, WakeCost::kWakePauseUs, w.timed_sleep_us);
    } else {
        std::snprintf(line, sizeof line, "%.1f us of CPU on one processor; a %d us timed sleep %.1f us",
                      w.same_processor_us, WakeCost::kWakePauseUs, w.timed_sleep_us);
    }
    return line;
}

}  // namespace k719_bench
