// Where the benchmarks' machines put their boards' threads: as machine.txt's keys `processor`
// and `realtime` say, given to a run as K719_BENCH_PROCESSOR (auto, any or a number) and
// K719_BENCH_REALTIME (yes or no); without them, the machine's defaults. The header uses no
// platform types, so that the benchmarks' user-mode side can include it.
#pragma once

#include <string>

namespace qelacc_bench {

// The machine.txt lines of the run's placement ("processor = any\nrealtime = no\n"), empty for
// the defaults; a value the description refuses ends the program with a message.
std::string bench_board_lines();
// How the run places the boards' threads, for its output: "processor auto, realtime yes".
std::string bench_board_placement();

}  // namespace qelacc_bench
