#include "k719sim/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace sim {
namespace {

// The kernel's scheduling record (its first published size); the C library has no wrapper for
// the call that takes it.
struct SchedulingRecord {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
};
static_assert(sizeof(SchedulingRecord) == 48);

// Threads and processes started by a favoured thread begin at ordinary priority: a work queue
// or a child program must not inherit it.
constexpr uint64_t kResetOnFork = 0x01;
constexpr int32_t kFavouredNice = -10;

bool set_scheduling(pid_t tid, uint32_t policy, int32_t nice, uint32_t priority) {
    SchedulingRecord r{};
    r.size = sizeof r;
    r.policy = policy;
    r.flags = kResetOnFork;
    r.nice = nice;
    r.priority = priority;
    return syscall(SYS_sched_setattr, tid, &r, 0u) == 0;
}

// What ordinary threads of this process run at: its first thread's nice value.
int32_t ordinary_nice() {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return errno == 0 ? nice : 0;
}

}  // namespace

bool run_thread_ahead(pid_t tid, bool ahead) {
    if (!ahead) return set_scheduling(tid, SCHED_OTHER, ordinary_nice(), 0);
    const int lowest_real_time = sched_get_priority_min(SCHED_RR);
    if (lowest_real_time >= 0 && set_scheduling(tid, SCHED_RR, 0, static_cast<uint32_t>(lowest_real_time))) return true;
    return set_scheduling(tid, SCHED_OTHER, kFavouredNice, 0);
}

}  // namespace sim
