#include "k719sim/access_count.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>
#include "k719sim/mutex.h"

#if defined(__SANITIZE_THREAD__)
#define K719_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define K719_THREAD_SANITIZER 1
#endif
#endif

namespace sim {
namespace {

#ifdef K719_THREAD_SANITIZER
// The thread sanitizer sees neither fences nor the host's barriers: a read-modify-write of one
// word that every barrier shares orders them as a full fence would, in a form it follows.
std::atomic<uint32_t> g_fence_word{0};
void full_fence() { g_fence_word.fetch_add(0, std::memory_order_seq_cst); }
bool asymmetric_barriers() { return false; }
#else
void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
// The host makes every running thread of the process pass a full barrier on request: accesses
// then need only keep the compiler from moving their loads before their count.
bool asymmetric_barriers() {
    static const bool registered =
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return registered;
}
#endif
std::atomic<bool> g_asymmetric{false};

void access_barrier() {
    if (g_asymmetric.load(std::memory_order_relaxed))
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        full_fence();
}

void change_barrier() {
    if (g_asymmetric.load(std::memory_order_relaxed)) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    full_fence();
}

// The counter number of each thread: numbers below kOwnCounters belong to one live thread each
// (given back when it ends), the rest share the last counter.
class CounterNumbers {
public:
    size_t take() {
        sim::LockGuard lock(mutex_);
        if (!free_.empty()) {
            const size_t n = free_.back();
            free_.pop_back();
            return n;
        }
        return next_ < AccessCount::kOwnCounters ? next_++ : AccessCount::kOwnCounters;
    }
    void give_back(size_t n) {
        if (n == AccessCount::kOwnCounters) return;
        sim::LockGuard lock(mutex_);
        free_.push_back(n);
    }

private:
    sim::Mutex mutex_;
    std::vector<size_t> free_ K719_GUARDED_BY(mutex_);
    size_t next_ K719_GUARDED_BY(mutex_) = 0;
};

CounterNumbers &numbers() {
    static auto *n = new CounterNumbers();  // threads may end after static destruction
    return *n;
}

struct ThreadCounter {
    size_t number = numbers().take();
    ~ThreadCounter() { numbers().give_back(number); }
};
thread_local ThreadCounter t_counter;

}  // namespace

AccessCount::AccessCount() {
    if (asymmetric_barriers()) g_asymmetric.store(true, std::memory_order_relaxed);
}

void AccessCount::prepare_thread() { (void)t_counter.number; }

void AccessCount::enter() {
    const size_t n = t_counter.number;
    std::atomic<uint32_t> &c = counters_[n].count;
    if (n == kOwnCounters) {
        c.fetch_add(1, std::memory_order_seq_cst);
        return;
    }
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    access_barrier();
}

void AccessCount::leave() {
    const size_t n = t_counter.number;
    std::atomic<uint32_t> &c = counters_[n].count;
    if (n == kOwnCounters) {
        c.fetch_sub(1, std::memory_order_release);
        return;
    }
    c.store(c.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

// An access counted after the barrier below began after the new state was published, so it uses
// that one; one counted before it shows in its counter.
void AccessCount::wait_for_earlier_accesses() {
    change_barrier();
    for (Counter &counter : counters_) {
        // An access may be held up for long (its thread preempted, or waiting for a lock): yield
        // at first, then sleep, so that a waiter running ahead of ordinary threads lets them run.
        for (unsigned tries = 0; counter.count.load(std::memory_order_acquire) != 0; ++tries) {
            if (tries < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

}  // namespace sim
