// A thread's first counted access may lie on a path that must take no heap block: a bus's or a
// board's thread, or a program's, counts its first register access or bus wake-up whenever it
// comes, without having been prepared for it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "k719_test/heap_counter.h"
#include "k719sim/access_count.h"

namespace {

// Lets the other thread go on once `stage` reaches `value`, without a heap block.
void advance(std::atomic<int> &stage, int value) {
    stage.store(value);
    stage.notify_all();
}
void await(std::atomic<int> &stage, int value) {
    for (int seen = stage.load(); seen < value; seen = stage.load()) stage.wait(seen);
}

TEST(AccessCount, AThreadsFirstAccessTakesNoHeapBlock) {
    sim::AccessCount count;
    sim::AccessCount::prepare_thread();  // the process's first: sets up the numbers once
    std::atomic<int> stage{0};  // 1: the thread runs, 2: counting, 3: accessed
    std::thread thread([&] {
        advance(stage, 1);
        await(stage, 2);
        { sim::AccessCount::Scope access(count); }
        count.enter();
        count.leave();
        advance(stage, 3);
    });
    await(stage, 1);  // its start, which takes blocks of its own, is over
    ASSERT_TRUE(heap_counter::start()) << "the heap counter does not count";
    advance(stage, 2);
    await(stage, 3);
    const uint64_t blocks = heap_counter::stop();
    thread.join();
    EXPECT_EQ(blocks, 0u) << heap_counter::stacks();
}

// Threads that end give their counters back: more threads than there are counters, one after
// another, each find their accesses waited for and none is left counted.
TEST(AccessCount, CountersOfEndedThreadsServeLaterThreads) {
    sim::AccessCount count;
    for (size_t i = 0; i < 3 * sim::AccessCount::kOwnCounters; ++i) {
        std::thread([&] {
            sim::AccessCount::Scope access(count);
        }).join();
    }
    count.wait_for_earlier_accesses();  // returns: every counter is back at zero
    SUCCEED();
}

}  // namespace
