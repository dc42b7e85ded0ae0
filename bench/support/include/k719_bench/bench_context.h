// What a benchmark's figures depend on besides the code measured: the machine's load (other
// programs share its processors) and what handing work from one thread to another costs on it
// at the moment (a wake-up of a thread on the same processor, and on another one, which on a
// virtual machine can cost ten times more). Every benchmark prints both, measured in its own run,
// and its figures as multiples of a hand-off, so that runs on a busy and a quiet machine, or on
// two machines, can be compared.
#pragma once

#include <string>

namespace k719_bench {

// One hand-off: a thread wakes another that sleeps on a futex word and goes to sleep itself, half
// of a ping-pong's round trip; medians of a few thousand, in microseconds. Both threads are
// ordinary threads, pinned to one processor (`same_processor_us`) or to two (`across_us`).
struct HandOff {
    double same_processor_us = 0;
    double across_us = 0;
    int processor = -1;        // the processor of the first measurement
    int other_processor = -1;  // the second one's other processor; -1 when only one may be used
};

HandOff measure_hand_off();

// "/proc/loadavg"'s three averages and the processor count: "4.02 3.50 2.10 on 8 processors".
std::string load_average();

// Both, as one line each, for a program's output.
std::string describe(const HandOff &h);

}  // namespace k719_bench
