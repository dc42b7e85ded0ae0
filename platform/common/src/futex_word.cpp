#include "k719sim/futex_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace sim {

void futex_wait(std::atomic<int32_t> &word, int32_t expected, uint64_t timeout_ns) {
    static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));
    timespec ts{};
    if (timeout_ns != UINT64_MAX) {
        ts.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
    }
    syscall(SYS_futex, reinterpret_cast<int32_t *>(&word), FUTEX_WAIT_PRIVATE, expected,
            timeout_ns != UINT64_MAX ? &ts : nullptr, nullptr, 0);
}

void futex_wake(std::atomic<int32_t> &word, int count) {
    syscall(SYS_futex, reinterpret_cast<int32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

bool Doorbell::ring() {
    if (word_.exchange(kRung) != kAsleep) return false;
    futex_wake(word_, 1);
    return true;
}

void Doorbell::sleep(uint64_t timeout_ns) {
    int32_t seen = kIdle;
    // A ring since the last sleep: the thread does not sleep, and takes the ring.
    if (word_.compare_exchange_strong(seen, kAsleep)) futex_wait(word_, kAsleep, timeout_ns);
    word_.store(kIdle);
}

}  // namespace sim
