// The host threads that stand in for hardware (a board's buses, engine and interrupt line) and
// for the processors' deferred procedure calls. On a real machine these run ahead of every
// ordinary thread; on a busy host at ordinary priority they wait behind applications for
// hundreds of milliseconds, and a board's rings overflow meanwhile.
#pragma once

#include <sys/types.h>

namespace sim {

// With ahead true, asks the host to run the thread (0: the calling thread) ahead of ordinary
// threads: real-time round robin at the lowest real-time priority, or, where that is refused, a
// lower nice value. Where both are refused (no privilege) the thread keeps ordinary priority.
// With ahead false, the thread goes back to the priority of the process's first thread. Threads
// it creates afterwards start at ordinary priority. True when the host took the change.
bool run_thread_ahead(pid_t tid, bool ahead);

}  // namespace sim
