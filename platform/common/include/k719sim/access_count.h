// Accesses in progress to something that rarely changes (the routing of register accesses, a
// board on its bus): an access costs two atomic operations on a cache line that few threads
// share, instead of a reader lock that every thread's accesses contend on. The one who changes
// the thing publishes the new state first, then waits for the accesses that may still use the
// old one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sim {

class AccessCount {
public:
    // Counts one access while it lives; what the access uses is loaded after it began.
    class Scope {
    public:
        explicit Scope(AccessCount &count);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        std::atomic<uint32_t> &group_;
    };

    // An access that begins and ends in different calls, in one thread.
    void enter();
    void leave();

    // Returns once every access that began before the call has ended; the accesses that begin
    // later see what was published before it. Never called inside an access.
    void wait_for_earlier_accesses();

private:
    static constexpr size_t kGroups = 64;
    struct alignas(64) Group {
        std::atomic<uint32_t> count{0};
    };
    Group groups_[kGroups];
};

}  // namespace sim
