#include "k719sim/futex_word.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "k719_test/eventually.h"

namespace {

TEST(Doorbell, ARingWithNobodyAsleepWakesNobodyAndTheNextSleepReturnsAtOnce) {
    sim::Doorbell bell;
    EXPECT_FALSE(bell.ring());
    EXPECT_FALSE(bell.ring());  // rung twice, taken once
    bell.sleep();               // would never return without the ring
    bell.sleep(1'000'000);      // nothing rang since: sleeps out its time
}

TEST(Doorbell, ARingForASleepingThreadWakesIt) {
    sim::Doorbell bell;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> returns{0};
    std::thread sleeper([&] {
        while (!stop.load()) {
            bell.sleep();
            returns.fetch_add(1);
        }
    });
    // A ring that finds the thread awake only shortens its next sleep; ring until one finds it asleep.
    unsigned before = 0;
    EXPECT_TRUE(k719_test::eventually([&] {
        before = returns.load();
        return bell.ring();
    }));
    EXPECT_TRUE(k719_test::eventually([&] { return returns.load() != before; }));  // the woken thread went on
    stop.store(true);
    bell.ring();
    sleeper.join();
}

}  // namespace
