// Accesses in progress to something that rarely changes (the routing of register accesses, a
// board on its bus, the board's view of host memory): an access costs two plain stores to a
// counter of its thread's own, instead of a reader lock that every thread's accesses contend on
// or an atomic read-modify-write per access. The one who changes the thing publishes the new
// state first, then waits for the accesses that may still use the old one; it pays for the
// ordering that the accesses leave out (a barrier on every processor that runs a thread of the
// process, where the host offers it; otherwise each access orders itself).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sim {

class AccessCount {
public:
    AccessCount();
    AccessCount(const AccessCount &) = delete;
    AccessCount &operator=(const AccessCount &) = delete;

    // Counts one access while it lives; what the access uses is loaded after it began.
    class Scope {
    public:
        explicit Scope(AccessCount &count) : count_(count) { count_.enter(); }
        ~Scope() { count_.leave(); }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        AccessCount &count_;
    };

    // An access that begins and ends in different calls, in one thread.
    void enter();
    void leave();

    // Takes the calling thread's counter now rather than at its first access (which may then
    // lie on a path that must not take a heap block).
    static void prepare_thread();

    // Returns once every access that began before the call has ended; the accesses that begin
    // later see what was published before it. Never called inside an access.
    void wait_for_earlier_accesses();

    // Threads with a counter of their own (the rest share one, with atomic updates).
    static constexpr size_t kOwnCounters = 63;

private:
    struct alignas(64) Counter {
        std::atomic<uint32_t> count{0};
    };
    Counter counters_[kOwnCounters + 1];  // the last one is shared
};

}  // namespace sim
