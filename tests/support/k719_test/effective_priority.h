// The host's scheduling priority of a thread as it stands, lent priority included (lower runs
// first; ordinary threads at nice 0 stand at 20).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "k719_test/eventually.h"
#include "k719sim/thread_priority.h"

namespace k719_test {

inline int effective_priority(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // after the command name
    std::string field;
    for (int i = 3; i <= 18 && fields >> field; ++i) {
    }
    return std::stoi(field);  // field 18
}

// The calling thread, ordinary, holds a lock (`take` and `give` take it and give it back in the
// thread that calls them); a thread that runs ahead of ordinary threads waits for it. The holder
// must run at the waiter's priority while it holds the lock, so that ordinary threads cannot keep
// it, and so the waiter, off the processor (checked only where the host lets a thread run ahead),
// and be ordinary again once it gave the lock back.
template <typename Take, typename Give>
void expect_the_holder_runs_at_a_waiters_priority(Take take, Give give) {
    take();
    const pid_t holder = gettid();
    const int ordinary = effective_priority(holder);
    std::atomic<int> allowed{-1};
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        allowed = sim::run_thread_ahead(0, true) ? 1 : 0;
        allowed.notify_all();
        take();
        taken = true;
        give();
    });
    allowed.wait(-1);
    if (allowed == 1) {
        EXPECT_TRUE(eventually([&] { return effective_priority(holder) < ordinary; }, std::chrono::seconds(20)))
            << "the waiter's priority was not lent to the holder";
    }
    EXPECT_FALSE(taken.load());
    give();
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(effective_priority(holder), ordinary);
}

}  // namespace k719_test
