// The stand-ins' mutexes and the guards that hold them, as Clang's thread-safety analysis
// knows them (thread_safety.h). They behave as std::mutex, std::recursive_mutex,
// std::lock_guard and std::unique_lock do; a condition variable waits on `native()` of a
// UniqueLock.
#pragma once

#include <mutex>

#include "k719sim/thread_safety.h"

namespace sim {

class K719_CAPABILITY("mutex") Mutex {
public:
    void lock() K719_ACQUIRE() { m_.lock(); }
    bool try_lock() K719_TRY_ACQUIRE(true) { return m_.try_lock(); }
    void unlock() K719_RELEASE() { m_.unlock(); }
    std::mutex &native() { return m_; }

private:
    std::mutex m_;
};

// Taken again by a thread that holds it (a device added while the machine boots).
class K719_CAPABILITY("mutex") RecursiveMutex {
public:
    void lock() K719_ACQUIRE() { m_.lock(); }
    bool try_lock() K719_TRY_ACQUIRE(true) { return m_.try_lock(); }
    void unlock() K719_RELEASE() { m_.unlock(); }
    std::recursive_mutex &native() { return m_; }

private:
    std::recursive_mutex m_;
};

// Holds a lock from its construction to the end of its scope.
template <class M>
class K719_SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(M &m) K719_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~LockGuard() K719_RELEASE() { m_.unlock(); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    M &m_;
};

namespace detail {
template <class M> struct NativeOf { using type = M; static M &of(M &m) { return m; } };
template <> struct NativeOf<Mutex> { using type = std::mutex; static std::mutex &of(Mutex &m) { return m.native(); } };
template <> struct NativeOf<RecursiveMutex> {
    using type = std::recursive_mutex;
    static std::recursive_mutex &of(RecursiveMutex &m) { return m.native(); }
};
}  // namespace detail

// A guard that may let go of its lock and take it again before its scope ends, or wait on a
// condition variable through native().
template <class M>
class K719_SCOPED_CAPABILITY UniqueLock {
public:
    using native_type = std::unique_lock<typename detail::NativeOf<M>::type>;

    explicit UniqueLock(M &m) K719_ACQUIRE(m) : lock_(detail::NativeOf<M>::of(m)) {}
    UniqueLock(M &m, std::defer_lock_t) K719_EXCLUDES(m) : lock_(detail::NativeOf<M>::of(m), std::defer_lock) {}
    ~UniqueLock() K719_RELEASE() {}
    UniqueLock(const UniqueLock &) = delete;
    UniqueLock &operator=(const UniqueLock &) = delete;

    void lock() K719_ACQUIRE() { lock_.lock(); }
    bool try_lock() K719_TRY_ACQUIRE(true) { return lock_.try_lock(); }
    void unlock() K719_RELEASE() { lock_.unlock(); }
    bool owns_lock() const { return lock_.owns_lock(); }
    native_type &native() { return lock_; }

private:
    native_type lock_;
};

}  // namespace sim
