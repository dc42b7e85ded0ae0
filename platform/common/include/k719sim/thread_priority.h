// The host threads that stand in for hardware (a board's buses, engine and interrupt line) and
// for the processors' deferred procedure calls: their priority and the processors they run on.
// On a real machine these run ahead of every ordinary thread; on a busy host at ordinary
// priority they wait behind applications for hundreds of milliseconds, and a board's rings
// overflow meanwhile. Threads that hand work to each other (a bus to a board's interrupt, the
// interrupt to the driver's ring threads) are kept on one processor where the machine says so:
// waking a thread on another processor of a virtual machine costs ten times what waking one on
// the same processor does.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace sim {

// With ahead true, asks the host to run the thread (0: the calling thread) ahead of ordinary
// threads: real-time round robin at the lowest real-time priority, or, where that is refused, a
// lower nice value. Where both are refused (no privilege) the thread keeps ordinary priority.
// With ahead false, the thread goes back to the priority of the process's first thread. Threads
// it creates afterwards start at ordinary priority. True when the host took the change.
bool run_thread_ahead(pid_t tid, bool ahead);

// Where the threads of one board (its bus, engine and interrupt threads, and the system threads
// its driver starts) run, and whether those that ask for it run ahead of ordinary threads.
struct ThreadPlacement {
    static constexpr int kAnyProcessor = -1;   // wherever the host puts them
    static constexpr int kChosenAtBoot = -2;   // the machine chooses one processor per board
    int processor = kAnyProcessor;
    bool ahead = true;
    bool operator==(const ThreadPlacement &) const = default;
};

// Puts the thread (0: the calling thread) on the placement's processor (when it names one the
// process may use) and, when `wants_ahead`, ahead of ordinary threads as far as the placement
// allows (otherwise at ordinary priority). False when the host refused the processor.
bool place_thread(pid_t tid, const ThreadPlacement &placement, bool wants_ahead);

// The placement of the system threads started by this thread while the scope lives (a device's
// driver callbacks run under its board's placement). Nests.
class PlacementScope {
public:
    explicit PlacementScope(const ThreadPlacement &placement);
    ~PlacementScope();
    PlacementScope(const PlacementScope &) = delete;
    PlacementScope &operator=(const PlacementScope &) = delete;

private:
    const ThreadPlacement *outer_;
    ThreadPlacement placement_;
};
// The innermost scope's placement; without one, any processor and ahead.
ThreadPlacement placement_for_new_threads();

// The `index`-th processor the machine hands out to its boards (kChosenAtBoot): of the
// processors the process may use, in turn from the one the process first asked on, so that
// several machines on one host spread over it.
int processor_for_board(size_t index);

}  // namespace sim
