#include "k719sim/access_count.h"

#include <chrono>
#include <thread>

namespace sim {
namespace {
// Threads take the groups in turn, so that a few busy threads rarely share one.
size_t group_of_this_thread(size_t groups) {
    static std::atomic<size_t> next{0};
    thread_local const size_t group = next.fetch_add(1, std::memory_order_relaxed);
    return group % groups;
}
}  // namespace

AccessCount::Scope::Scope(AccessCount &count) : group_(count.groups_[group_of_this_thread(kGroups)].count) {
    group_.fetch_add(1, std::memory_order_seq_cst);
}

AccessCount::Scope::~Scope() { group_.fetch_sub(1, std::memory_order_release); }

void AccessCount::enter() { groups_[group_of_this_thread(kGroups)].count.fetch_add(1, std::memory_order_seq_cst); }

void AccessCount::leave() { groups_[group_of_this_thread(kGroups)].count.fetch_sub(1, std::memory_order_release); }

// An access counted in a group after that group was seen idle here began after the new state
// was published, so it uses that one.
void AccessCount::wait_for_earlier_accesses() {
    for (Group &g : groups_) {
        // An access may be held up for long (its thread preempted, or waiting for a lock): yield
        // at first, then sleep, so that a waiter running ahead of ordinary threads lets them run.
        for (unsigned tries = 0; g.count.load(std::memory_order_seq_cst) != 0; ++tries) {
            if (tries < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

}  // namespace sim
