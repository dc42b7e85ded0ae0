// Test-only stand-ins, defined weak, for the functions of the controller node and of the board
// table that the board side calls and that are built elsewhere: the transmit FIFO fill and
// aborts, bus-off, the controller attach and commands the nucleus calls, the strapping report.
// They do the least the tests need and record their calls. A real definition replaces them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "qelacc.h"

namespace qelacc_test {

struct StandinCall {
    std::string name;
    PCAN_NODE node;
    ULONG a;
    ULONG b;
};

// Calls recorded since the last reset.
std::vector<StandinCall> standin_calls();
size_t standin_count(const std::string &name);
void standin_reset();

}  // namespace qelacc_test
