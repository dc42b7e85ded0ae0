#include "k719sim/pi_mutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "k719_test/effective_priority.h"
#include "k719sim/thread_priority.h"

using k719_test::effective_priority;

// An ordinary thread holding the lock that a thread running ahead of ordinary threads waits for
// runs at the waiter's priority until it lets go, so that ordinary work cannot keep it, and so
// the waiter, off the processor; then it is ordinary again.
TEST(PiMutex, TheHolderRunsAtThePriorityOfAWaiterAheadOfIt) {
    sim::PiMutex m;
    std::unique_lock hold(m);
    const pid_t holder = gettid();
    const int ordinary = effective_priority(holder);
    std::atomic<int> allowed{-1};
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        allowed = sim::run_thread_ahead(0, true) ? 1 : 0;
        allowed.notify_all();
        std::lock_guard lock(m);
        taken = true;
    });
    allowed.wait(-1);
    if (allowed == 1) {
        int lent = ordinary;
        for (int i = 0; i < 20000 && lent == ordinary; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lent = effective_priority(holder);
        }
        EXPECT_LT(lent, ordinary) << "the waiter's priority was not lent to the holder";
    }
    EXPECT_FALSE(taken.load());
    hold.unlock();
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(effective_priority(holder), ordinary);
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
