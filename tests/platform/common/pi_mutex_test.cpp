#include "k719sim/pi_mutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "k719_test/effective_priority.h"
#include "k719sim/thread_priority.h"

// An ordinary thread holding the lock that a thread running ahead of ordinary threads waits for
// runs at the waiter's priority until it lets go, so that ordinary work cannot keep it, and so
// the waiter, off the processor; then it is ordinary again.
TEST(PiMutex, TheHolderRunsAtThePriorityOfAWaiterAheadOfIt) {
    sim::PiMutex m;
    k719_test::expect_the_holder_runs_at_a_waiters_priority([&] { m.lock(); }, [&] { m.unlock(); });
}

// Many threads take turns, some only trying, std::scoped_lock taking two at once: every turn
// is counted once.
TEST(PiMutex, ContendedAndTriedCountsEveryTurn) {
    sim::PiMutex a, b;
    long in_a = 0, in_both = 0, tried = 0;
    std::atomic<bool> done{false};
    std::thread trier([&] {
        while (!done.load())
            if (a.try_lock()) {
                ++in_a;
                ++tried;
                a.unlock();
            }
    });
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(a);
                ++in_a;
            }
            std::scoped_lock both(b, a);
            ++in_both;
        }
    };
    std::thread t1(work), t2(work), t3(work);
    t1.join();
    t2.join();
    t3.join();
    done = true;
    trier.join();
    EXPECT_EQ(in_a, 3 * 2000 + tried);
    EXPECT_EQ(in_both, 3 * 2000);
}
