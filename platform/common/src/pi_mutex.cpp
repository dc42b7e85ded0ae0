#include "k719sim/pi_mutex.h"

#include <cerrno>
#include <system_error>

namespace sim {

PiMutex::PiMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Where the host cannot lend priority the mutex is an ordinary one.
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (int e = pthread_mutex_init(&m_, &attr)) {
        pthread_mutexattr_destroy(&attr);
        throw std::system_error(e, std::generic_category(), "mutex");
    }
    pthread_mutexattr_destroy(&attr);
}

PiMutex::~PiMutex() { pthread_mutex_destroy(&m_); }

void PiMutex::lock() {
    if (int e = pthread_mutex_lock(&m_)) throw std::system_error(e, std::generic_category(), "mutex lock");
}

bool PiMutex::try_lock() { return pthread_mutex_trylock(&m_) == 0; }

void PiMutex::unlock() { pthread_mutex_unlock(&m_); }

}  // namespace sim
