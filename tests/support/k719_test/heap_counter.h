// Counts the heap blocks the whole process takes while counting is on, in every thread, whether
// through operator new or malloc; keeps the call stacks of the first few so that a test can say
// where they came from. A program that links this has its allocator hooked for its whole run.
#pragma once

#include <cstdint>
#include <string>

namespace heap_counter {

// Starts counting; false when the allocator's hook does not count.
bool start();
// Stops counting; the blocks taken since start.
uint64_t stop();
// The call stacks of the first blocks counted by the last start/stop, one per paragraph.
std::string stacks();

}  // namespace heap_counter
