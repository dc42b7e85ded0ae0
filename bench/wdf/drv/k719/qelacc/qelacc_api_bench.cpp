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
#include <windows.h>

#include <vector>

#include "api_machine.h"
#include "bench_board.h"
#include "driver_round_trip.h"
#include "hot_path_meter.h"
#include "k719_test/temp_machine.h"
#include "k719sim/win32_control.h"
#include "load_meter.h"
#include "telvo.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace {

using qelacc_bench::Latencies;
using qelacc_bench::ProcessUsage;

constexpr uint32_t kWriterNet = 0;
constexpr uint32_t kReaderNet = 1;
constexpr uint32_t k500k = CAN_BAUD_NUMERIC | 500000;

void *library_instance() { return reinterpret_cast<void *>(&DllMain); }

class Machine {
public:
    Machine() {
        if (!qelacc_bench::boot_machine()) return;
        if (!sim::win32::attach_module(library_instance(), reinterpret_cast<sim::win32::ModuleEntry>(&DllMain)))
            return;
        attached_ = true;
        int32_t ids = CAN_ID_STD_MAX + 1;
        ok_ = canOpen(kWriterNet, 0, 1024, 16, 0, 0, &writer_) == TELVO_SUCCESS &&
              canOpen(kReaderNet, 0, 16, 16384, 0, 0, &reader_) == TELVO_SUCCESS &&
              canSetBaudrate(writer_, k500k) == TELVO_SUCCESS && canSetBaudrate(reader_, k500k) == TELVO_SUCCESS &&
              canIdRegionAdd(reader_, 0, &ids) == TELVO_SUCCESS;
    }
    ~Machine() {
        if (writer_ != CAN_INVALID_HANDLE) canClose(writer_);
        if (reader_ != CAN_INVALID_HANDLE) canClose(reader_);
        if (attached_) sim::win32::detach_module(library_instance());
        qelacc_bench::shut_down_machine();
    }
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    bool ok() const { return ok_; }
    CAN_HANDLE writer() const { return writer_; }
    CAN_HANDLE reader() const { return reader_; }

private:
    k719_test::TempStateDir dir_;
    CAN_HANDLE writer_ = CAN_INVALID_HANDLE, reader_ = CAN_INVALID_HANDLE;
    bool attached_ = false;
    bool ok_ = false;
};

void report_latencies(benchmark::State &state, Latencies &calls) {
    state.counters["p50_us"] = calls.percentile_us(0.50);
    state.counters["p99_us"] = calls.percentile_us(0.99);
    state.counters["max_us"] = calls.max_us();
}

void report_usage(benchmark::State &state, const ProcessUsage &used, int64_t frames, bool with_cpu) {
    if (frames <= 0) return;
    const auto per_frame = [frames](uint64_t v) { return static_cast<double>(v) / static_cast<double>(frames); };
    if (with_cpu) state.counters["cpu_us_per_frame"] = per_frame(used.cpu_ns) / 1000.0;
    state.counters["switches_per_frame"] = per_frame(used.voluntary_switches + used.involuntary_switches);
}

// Args: frames per canWrite; CPU hogs in other processes (0: a quiet machine).
void BM_CanWriteToCanTake(benchmark::State &state) {
    Machine machine;
    if (!machine.ok()) {
        state.SkipWithError("the machine did not start or the nets did not open");
        return;
    }
    const auto per_call = static_cast<int32_t>(state.range(0));
    qelacc_bench::CpuHogs hogs(static_cast<unsigned>(state.range(1)));
    qelacc_bench::HotPathMeter meter;
    std::vector<CanFrame> out(static_cast<size_t>(per_call)), in(static_cast<size_t>(per_call));
    for (int32_t i = 0; i < per_call; ++i) {
        out[static_cast<size_t>(i)].id = static_cast<uint32_t>(0x100 + (i & 0xFF));
        out[static_cast<size_t>(i)].len = 8;
    }
    Latencies calls;
    calls.reserve(1 << 20);
    int64_t frames = 0;
    const ProcessUsage before = ProcessUsage::now();
    const uint64_t interrupts_before = qelacc_bench::interrupts_delivered();
    meter.start();
    for (auto _ : state) {
        const uint64_t t0 = qelacc_bench::monotonic_now_ns();
        int32_t n = per_call;
        if (canWrite(machine.writer(), out.data(), &n, nullptr) != TELVO_SUCCESS || n != per_call) {
            state.SkipWithError("the write failed");
            break;
        }
        int32_t got = 0;
        while (got < per_call) {
            int32_t m = per_call - got;
            if (canTake(machine.reader(), in.data(), &m) != TELVO_SUCCESS) {
                state.SkipWithError("the take failed");
                break;
            }
            got += m;
        }
        calls.add(qelacc_bench::monotonic_now_ns() - t0);
        frames += got;
    }
    meter.stop();
    const ProcessUsage used = ProcessUsage::now() - before;
    state.counters["interrupts_per_call"] =
        static_cast<double>(qelacc_bench::interrupts_delivered() - interrupts_before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(frames);
    report_latencies(state, calls);
    report_usage(state, used, frames, state.range(1) == 0);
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
