// A 32-bit word threads sleep on and wake each other through, without a mutex: the stand-ins'
// events and the simulated hardware's threads park on such words.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim {

// Sleeps while the word holds `expected`, at most `timeout_ns` when that is not UINT64_MAX.
// Returns on a wake-up, at the time-out, or spuriously: the caller looks at its state again.
void futex_wait(std::atomic<int32_t> &word, int32_t expected, uint64_t timeout_ns = UINT64_MAX);
// Wakes up to `count` threads sleeping on the word.
void futex_wake(std::atomic<int32_t> &word, int count);

// The word of a thread that sleeps until others ring for it (a bus, a board's interrupt thread).
// Ringing costs an atomic exchange, and a system call only when the thread sleeps.
class Doorbell {
public:
    // True when the thread slept and was woken; otherwise its next sleep returns at once.
    bool ring();
    // Sleeps until rung, at most `timeout_ns` when that is not UINT64_MAX. May return early:
    // the caller looks again at what it waits for (set before ring() is called).
    void sleep(uint64_t timeout_ns = UINT64_MAX);

private:
    static constexpr int32_t kIdle = 0, kRung = 1, kAsleep = 2;
    std::atomic<int32_t> word_{kIdle};
};

}  // namespace sim
