// A mutex that lends a waiter's priority to its holder. The simulated hardware's threads run
// ahead of ordinary threads (thread_priority.h) and share locks with the threads of
// applications that reach the hardware through a driver; with a plain mutex such a thread waits
// while the ordinary holder is kept off the processor by other work, for as long as that work
// lasts. Meets Lockable: std::lock_guard, std::unique_lock and std::scoped_lock take it.
#pragma once

#include <pthread.h>

namespace sim {

class PiMutex {
public:
    PiMutex();
    ~PiMutex();
    PiMutex(const PiMutex &) = delete;
    PiMutex &operator=(const PiMutex &) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    pthread_mutex_t m_;
};

}  // namespace sim
