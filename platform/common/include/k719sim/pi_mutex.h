// A mutex that lends a waiter's priority to its holder. The simulated hardware's threads run
// ahead of ordinary threads (thread_priority.h) and share locks with the threads of
// applications that reach the hardware through a driver; with a plain mutex such a thread waits
// while the ordinary holder is kept off the processor by other work, for as long as that work
// lasts. Held through sim::LockGuard or sim::UniqueLock (mutex.h), which the thread-safety
// analysis follows.
#pragma once

#include <pthread.h>

#include "k719sim/thread_safety.h"

namespace sim {

class K719_CAPABILITY("mutex") PiMutex {
public:
    PiMutex();
    ~PiMutex();
    PiMutex(const PiMutex &) = delete;
    PiMutex &operator=(const PiMutex &) = delete;

    void lock() K719_ACQUIRE();
    bool try_lock() K719_TRY_ACQUIRE(true);
    void unlock() K719_RELEASE();

private:
    pthread_mutex_t m_;
};

}  // namespace sim
