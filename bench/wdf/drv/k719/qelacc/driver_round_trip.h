// The round trip of the API benchmark through the driver alone: a write on net 0 through the
// nucleus and the first core's transmit FIFO, whose registers are plain memory, the completion
// and the received frame written into the two rings as the FPGA would, both ring handlers and a
// take on net 1, all in the benchmark's thread. Kept apart from the API side, which sees the
// user-mode platform's headers instead of the kernel's.
#pragma once

#include <benchmark/benchmark.h>

namespace qelacc_bench {

// Arg 0 of the state: frames per write. Reports the p50_us, p99_us and max_us of the calls.
void driver_round_trip(benchmark::State &state);

}  // namespace qelacc_bench
