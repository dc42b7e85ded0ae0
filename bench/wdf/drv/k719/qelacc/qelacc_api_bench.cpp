// Frames per second from canWrite on one net to canTake on another net of the same board, through
// the whole driver on the simulated machine: the API library, the user-mode and I/O stand-ins, the
// nucleus, the transmit FIFO of the first core, the board's bus (wire time off) to the second
// core, its ring, the ring thread's decoding and the reader's receive FIFO. The API library's
// bench measures the same calls against a controller double; this one has the real board layer
// and the board's threads in the path. Pool blocks and debug lines are counted over the whole
// process (the ring and interrupt threads included) and reported; heap blocks are the bench
// thread's, the API library and the user-mode stand-in included.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <vector>

#include "api_machine.h"
#include "hot_path_meter.h"
#include "k719_test/temp_machine.h"
#include "k719sim/win32_control.h"
#include "telvo.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace {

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

// Arg: frames per canWrite.
void BM_CanWriteToCanTake(benchmark::State &state) {
    Machine machine;
    if (!machine.ok()) {
        state.SkipWithError("the machine did not start or the nets did not open");
        return;
    }
    qelacc_bench::HotPathMeter meter;
    const auto per_call = static_cast<int32_t>(state.range(0));
    std::vector<CanFrame> out(static_cast<size_t>(per_call)), in(static_cast<size_t>(per_call));
    for (int32_t i = 0; i < per_call; ++i) {
        out[static_cast<size_t>(i)].id = static_cast<uint32_t>(0x100 + (i & 0xFF));
        out[static_cast<size_t>(i)].len = 8;
    }
    int64_t frames = 0;
    meter.start();
    for (auto _ : state) {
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
        frames += got;
    }
    meter.stop();
    state.SetItemsProcessed(frames);
    meter.report(state, false);
}
BENCHMARK(BM_CanWriteToCanTake)->Arg(1)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
