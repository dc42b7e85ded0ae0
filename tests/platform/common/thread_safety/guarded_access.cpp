// A field guarded by a stand-in's mutex, touched with and (when UNGUARDED is defined) without
// it: the Clang build with -Wthread-safety -Werror accepts the first and must reject the second.
#include "k719sim/mutex.h"
#include "k719sim/pi_mutex.h"

struct Counter {
    sim::Mutex lock;
    int value K719_GUARDED_BY(lock) = 0;
    sim::PiMutex pi;
    int pi_value K719_GUARDED_BY(pi) = 0;

    void add() {
        sim::LockGuard guard(lock);
        ++value;
    }
    void add_pi() {
        sim::UniqueLock guard(pi);
        ++pi_value;
    }
#ifdef UNGUARDED
    void add_unguarded() { ++value; }
#endif
};

int main() {
    Counter c;
    c.add();
    c.add_pi();
    return 0;
}
