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

// What a wake-up costs in processor time when the woken thread has slept a while (as the
// machine's threads do between a bus's reports): a thread sleeps `kWakePauseUs` on a timer, then
// wakes another that waits on a futex word. The waker's time beyond its timed sleep plus the
// woken thread's time, averages over a thousand, in microseconds. On a virtual
// machine the processor of a sleeping thread is halted, and waking it costs more than the hand-off
// of two busy threads.
struct WakeCost {
    static constexpr int kWakePauseUs = 200;
    double timed_sleep_us = 0;      // one timed sleep of the pause, the sleeping thread's time
    double same_processor_us = 0;   // waking a thread on the waker's processor
    double across_us = 0;           // waking a thread on another processor; 0 with one processor
    double across_waker_us = 0;     // of which the waker's share
};

WakeCost measure_wake_cost();

// "/proc/loadavg"'s three averages and the processor count: "4.02 3.50 2.10 on 8 processors".
std::string load_average();

// Both, as one line each, for a program's output.
std::string describe(const HandOff &h);
std::string describe(const WakeCost &w);

}  // namespace k719_bench
