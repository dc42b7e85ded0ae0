#include "k719sim/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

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

namespace sim {
namespace {

thread_local const ThreadPlacement *t_placement = nullptr;

}  // namespace

bool place_thread(pid_t tid, const ThreadPlacement &placement, bool wants_ahead) {
    bool placed = true;
    if (placement.processor >= 0 && placement.processor < CPU_SETSIZE) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(placement.processor, &set);
        placed = sched_setaffinity(tid, sizeof set, &set) == 0;
    }
    if (wants_ahead) run_thread_ahead(tid, placement.ahead);
    return placed;
}

PlacementScope::PlacementScope(const ThreadPlacement &placement) : outer_(t_placement), placement_(placement) {
    t_placement = &placement_;
}

PlacementScope::~PlacementScope() { t_placement = outer_; }

ThreadPlacement placement_for_new_threads() { return t_placement ? *t_placement : ThreadPlacement{}; }

int processor_for_board(size_t index) {
    static const std::vector<int> usable = [] {
        std::vector<int> cpus;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
        // Start where the process first asked: the host had room there, and machines of several
        // processes do not all start on the first processor.
        const auto here = std::find(cpus.begin(), cpus.end(), sched_getcpu());
        if (here != cpus.end()) std::rotate(cpus.begin(), here, cpus.end());
        return cpus;
    }();
    if (usable.empty()) return ThreadPlacement::kAnyProcessor;
    return usable[index % usable.size()];
}

}  // namespace sim
