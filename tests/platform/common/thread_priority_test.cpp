// The host priority of the threads that stand in for hardware and deferred procedure calls.
// Whether the host lets a thread run ahead of ordinary ones depends on the privileges of the
// run; either way the thread ends up ahead or as it was, never worse, and what it starts is
// ordinary.
#include "k719sim/thread_priority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace {

struct HostScheduling {
    int policy = -1;
    int nice = 0;
    bool operator==(const HostScheduling &) const = default;
};

HostScheduling scheduling_of(pid_t tid) {
    HostScheduling s;
    s.policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    errno = 0;
    s.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    EXPECT_EQ(errno, 0);
    return s;
}

bool ahead_of(const HostScheduling &s, const HostScheduling &ordinary) {
    return s.policy == SCHED_RR || s.policy == SCHED_FIFO || (s.policy == SCHED_OTHER && s.nice < ordinary.nice);
}

}  // namespace

TEST(ThreadPriority, AThreadRunsAheadOrStaysAsItWasAndGoesBack) {
    std::thread([] {
        const pid_t self = gettid();
        const HostScheduling before = scheduling_of(self);
        if (sim::run_thread_ahead(0, true)) {
            EXPECT_TRUE(ahead_of(scheduling_of(self), before));
        } else {
            EXPECT_EQ(scheduling_of(self), before);
        }
        sim::run_thread_ahead(0, false);
        EXPECT_EQ(scheduling_of(self), before);
    }).join();
}

TEST(ThreadPriority, AnotherThreadIsNamedByItsNumber) {
    const HostScheduling before = scheduling_of(gettid());
    pid_t worker = 0;
    HostScheduling seen;
    std::atomic<int> step{0};
    std::thread t([&] {
        worker = gettid();
        step = 1;
        step.notify_all();
        step.wait(1);
        seen = scheduling_of(0);
    });
    step.wait(0);
    const bool took = sim::run_thread_ahead(worker, true);
    step = 2;
    step.notify_all();
    t.join();
    EXPECT_EQ(took, ahead_of(seen, before));
    EXPECT_EQ(scheduling_of(gettid()), before);  // the caller is left as it was
}

TEST(ThreadPriority, ThreadsStartedByAThreadAheadStartOrdinary) {
    const HostScheduling ordinary = scheduling_of(gettid());
    HostScheduling child;
    std::thread([&] {
        sim::run_thread_ahead(0, true);
        std::thread([&] { child = scheduling_of(gettid()); }).join();
    }).join();
    EXPECT_EQ(child.policy, SCHED_OTHER);
    EXPECT_GE(child.nice, std::min(ordinary.nice, 0));
}
