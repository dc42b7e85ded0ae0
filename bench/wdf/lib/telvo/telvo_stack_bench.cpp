// canWrite on one handle to canTake or canRead on another handle of the same net, with 1 and
// with 100 frames per call. A bus thread completes the transmissions in the controller double,
// as the board does when the frames are on the wire; the driver then offers them to the other
// handle of the net.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "card_fixture.h"
#include "k719_bench/api_round_trip.h"
#include "k719_test/temp_machine.h"
#include "k719sim/win32_control.h"
#include "telvo.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace {

constexpr uint32_t kNet = 1;

class Stack {
public:
    Stack() {
        sim::win32::set_boot_hook([] { qelcan_fixture::boot({}); });
        sim::win32::attach_module(reinterpret_cast<void *>(&DllMain), reinterpret_cast<sim::win32::ModuleEntry>(&DllMain));
        ok_ = canOpen(kNet, 0, 1024, 16384, 0, 0, &writer_) == TELVO_SUCCESS &&
              canOpen(kNet, 0, 16, 16384, 0, 0, &reader_) == TELVO_SUCCESS;
        if (!ok_) return;
        qelcan_fixture::set_bitrate(kNet);
        int32_t ids = 0x800;
        ok_ = canIdRegionAdd(reader_, 0, &ids) == TELVO_SUCCESS;
        bus_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed))
                if (qelcan_fixture::complete_all(kNet) == 0) std::this_thread::yield();
        });
    }
    ~Stack() {
        stop_ = true;
        if (bus_.joinable()) bus_.join();
        canClose(writer_);
        canClose(reader_);
        sim::win32::detach_module(reinterpret_cast<void *>(&DllMain));
        sim::win32::set_boot_hook(nullptr);
        qelcan_fixture::shutdown();
    }
    bool ok() const { return ok_; }
    CAN_HANDLE writer() const { return writer_; }
    CAN_HANDLE reader() const { return reader_; }

private:
    k719_test::TempStateDir dir_;
    CAN_HANDLE writer_ = CAN_INVALID_HANDLE, reader_ = CAN_INVALID_HANDLE;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread bus_;
};

template <bool UseRead>
void frames_through_the_stack(benchmark::State &state) {
    Stack stack;
    if (!stack.ok()) {
        state.SkipWithError("the net did not open");
        return;
    }
    const auto per_call = static_cast<size_t>(state.range(0));
    std::vector<CanFrame> out = k719_bench::numbered_frames(per_call), in(per_call);
    constexpr auto how = UseRead ? k719_bench::Receive::read : k719_bench::Receive::take;
    int64_t frames = 0;
    for (auto _ : state) {
        if (!k719_bench::write_frames(state, stack.writer(), out) ||
            !k719_bench::receive_frames(state, stack.reader(), in, how))
            return;
        frames += static_cast<int64_t>(per_call);
    }
    state.SetItemsProcessed(frames);
}

BENCHMARK(frames_through_the_stack<false>)->Name("canWrite_to_canTake")->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(frames_through_the_stack<true>)->Name("canWrite_to_canRead")->Arg(1)->Arg(100)->UseRealTime();

}  // namespace
