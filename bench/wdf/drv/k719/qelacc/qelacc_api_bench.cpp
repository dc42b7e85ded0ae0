// The round trip from canWrite on one net to canTake on another net of the same board, through
// the whole driver on the simulated machine: the API library, the user-mode and I/O stand-ins, the
// nucleus, the transmit FIFO of the first core, the board's bus (wire time off) to the second
// core, its ring, the interrupt, the ring threads' decoding and the reader's receive FIFO. Each
// call's time is kept, so the run reports the median and the 99th percentile beside the mean,
// also with CPU hogs in other processes keeping every core busy; the process's CPU time and
// context switches are reported per frame.
//
// Beside it, in the same run, the driver alone does the same round trip: the same nucleus,
// transmit FIFO, ring decoding and take, called in the benchmark's thread with the first core's
// registers as plain memory, the benchmark writing the completion and the received frame into the
// two rings as the FPGA would. What lies between the two figures is the simulated machine: the
// API library and the stand-ins, the board and its threads.
#include <benchmark/benchmark.h>

#include <vector>

#include "api_machine.h"
#include "api_nets.h"
#include "bench_board.h"
#include "driver_round_trip.h"
#include "hot_path_meter.h"
#include "k719_bench/api_round_trip.h"
#include "load_meter.h"

namespace {

using qelacc_bench::Latencies;
using qelacc_bench::ProcessUsage;

// Args: frames per canWrite; CPU hogs in other processes (0: a quiet machine).
void BM_CanWriteToCanTake(benchmark::State &state) {
    qelacc_bench::ApiNets nets;
    if (!nets.ok()) {
        state.SkipWithError("the machine did not start or the nets did not open");
        return;
    }
    const auto per_call = static_cast<size_t>(state.range(0));
    qelacc_bench::CpuHogs hogs(static_cast<unsigned>(state.range(1)));
    qelacc_bench::HotPathMeter meter;
    std::vector<CanFrame> out = k719_bench::numbered_frames(per_call), in(per_call);
    Latencies calls;
    calls.reserve(1 << 20);
    int64_t frames = 0;
    const ProcessUsage before = ProcessUsage::now();
    const uint64_t interrupts_before = qelacc_bench::interrupts_delivered();
    meter.start();
    for (auto _ : state) {
        const uint64_t t0 = qelacc_bench::monotonic_now_ns();
        if (!k719_bench::write_frames(state, nets.writer(), out) ||
            !k719_bench::receive_frames(state, nets.reader(), in, k719_bench::Receive::take))
            break;
        calls.add(qelacc_bench::monotonic_now_ns() - t0);
        frames += static_cast<int64_t>(per_call);
    }
    meter.stop();
    const ProcessUsage used = ProcessUsage::now() - before;
    state.counters["interrupts_per_call"] =
        static_cast<double>(qelacc_bench::interrupts_delivered() - interrupts_before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(frames);
    qelacc_bench::report_latencies(state, calls);
    qelacc_bench::report_usage(state, used, frames, state.range(1) == 0);
    meter.report(state, false);
}
BENCHMARK(BM_CanWriteToCanTake)
    ->ArgsProduct({{1, 100}, {0}})
    ->Args({1, 10})
    ->ArgNames({"frames", "hogs"})
    ->UseRealTime();

// The driver alone, in the benchmark's thread (driver_round_trip.cpp). Arg: frames per write.
void BM_CanWriteToCanTakeDriverOnly(benchmark::State &state) { qelacc_bench::driver_round_trip(state); }
BENCHMARK(BM_CanWriteToCanTakeDriverOnly)->Arg(1)->Arg(100)->ArgName("frames");

const bool g_placement = (benchmark::AddCustomContext("boards' threads", qelacc_bench::bench_board_placement()), true);

}  // namespace
