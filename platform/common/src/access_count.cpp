#include "k719sim/access_count.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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
    // Thread ends give numbers back without growing the list.
    CounterNumbers() { free_.reserve(AccessCount::kOwnCounters); }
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

// A thread's number lives in a plain thread-local: one with a destructor would register it with
// the C++ runtime at the thread's first access, which takes a heap block on whatever path that
// access lies (a bus's or a board's thread, a program's). The thread library's key gives the
// number back when the thread ends, without a block of its own.
constexpr size_t kNoNumber = SIZE_MAX;
thread_local size_t t_number = kNoNumber;

void give_back_at_exit(void *value) {
    numbers().give_back(reinterpret_cast<uintptr_t>(value) - 1);
    t_number = AccessCount::kOwnCounters;  // an access later in the thread's end shares the last one
}

pthread_key_t number_key() {
    static const pthread_key_t key = [] {
        pthread_key_t k{};
        pthread_key_create(&k, give_back_at_exit);
        return k;
    }();
    return key;
}

size_t thread_number() {
    if (t_number == kNoNumber) {
        const size_t n = numbers().take();
        t_number = n;
        if (n != AccessCount::kOwnCounters) pthread_setspecific(number_key(), reinterpret_cast<void *>(n + 1));
    }
    return t_number;
}

}  // namespace

AccessCount::AccessCount() {
    if (asymmetric_barriers()) g_asymmetric.store(true, std::memory_order_relaxed);
}

void AccessCount::prepare_thread() { (void)thread_number(); }

void AccessCount::enter() {
    const size_t n = thread_number();
    std::atomic<uint32_t> &c = counters_[n].count;
    if (n == kOwnCounters) {
        c.fetch_add(1, std::memory_order_seq_cst);
        return;
    }
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    access_barrier();
}

void AccessCount::leave() {
    const size_t n = thread_number();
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
