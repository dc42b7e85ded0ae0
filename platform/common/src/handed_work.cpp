#include "k719sim/handed_work.h"

#include <chrono>
#include <thread>

namespace sim {
namespace {

struct Taker {
    static constexpr size_t kMax = 8;
    unsigned depth = 0;
    HandedWork *work[kMax];
    size_t count = 0;
};
thread_local Taker t_taker;

}  // namespace

TakesHandedWork::TakesHandedWork() { ++t_taker.depth; }

TakesHandedWork::~TakesHandedWork() {
    if (t_taker.depth == 1) run_handed_work();
    --t_taker.depth;
}

bool hand_to_this_thread(HandedWork &work) {
    Taker &t = t_taker;
    if (t.depth == 0) return false;
    for (size_t i = 0; i < t.count; ++i)
        if (t.work[i] == &work) return true;
    if (t.count == Taker::kMax) return false;
    work.holders_.fetch_add(1, std::memory_order_relaxed);
    t.work[t.count++] = &work;
    return true;
}

void run_handed_work() {
    Taker &t = t_taker;
    while (t.count > 0) {
        // Taken off first: the work may hand itself to this thread again.
        HandedWork *w = t.work[0];
        for (size_t i = 1; i < t.count; ++i) t.work[i - 1] = t.work[i];
        --t.count;
        w->run_handed();
        w->holders_.fetch_sub(1, std::memory_order_release);
    }
}

void HandedWork::wait_until_not_handed() const {
    // A holder runs the work at its next safe point, soon; it may be kept off the processor by a
    // waiter that runs ahead of it, so the waiter sleeps between looks.
    for (unsigned tries = 0; holders_.load(std::memory_order_acquire) != 0; ++tries) {
        if (tries < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

}  // namespace sim
