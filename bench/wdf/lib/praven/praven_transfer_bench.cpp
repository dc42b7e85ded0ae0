// A client writes an object to a server on the same net, segmented (one frame and its answer at
// a time) and in blocks (127 segments handed to telvo in one call, one answer per sub-block). A
// server thread answers every request; a bus thread completes the transmissions in the
// controller double, as the board does when the frames are on the wire.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "card_fixture.h"
#include "k719_test/temp_machine.h"
#include "k719sim/win32_control.h"
#include "praven.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace {

constexpr uint32_t kNet = 1;
constexpr uint32_t kMux = CAL_MUX(0x2000, 1);

class Stack {
public:
    Stack() {
        sim::win32::set_boot_hook([] { qelcan_fixture::boot({}); });
        sim::win32::attach_module(reinterpret_cast<void *>(&DllMain), reinterpret_cast<sim::win32::ModuleEntry>(&DllMain));
        if (canCalSetBaudrate(kNet, 0) != CAL_SUCCESS) return;
        client_ = canCalOpen(kNet, 0x601, 0x581, CAL_FLAG_BLOCK | CAL_FLAG_CRC, 1000, 1000);
        server_ = canCalOpen(kNet, 0x581, 0x601, CAL_FLAG_BLOCK | CAL_FLAG_CRC, 1000, 50);
        if (!client_ || !server_) return;
        bus_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed))
                if (qelcan_fixture::complete_all(kNet) == 0) std::this_thread::yield();
        });
        serve_ = std::thread([this] { serve(); });
        ok_ = true;
    }
    ~Stack() {
        stop_ = true;
        if (serve_.joinable()) serve_.join();
        if (bus_.joinable()) bus_.join();
        if (client_) canCalClose(client_);
        if (server_) canCalClose(server_);
        sim::win32::detach_module(reinterpret_cast<void *>(&DllMain));
        sim::win32::set_boot_hook(nullptr);
        qelcan_fixture::shutdown();
    }
    bool ok() const { return ok_; }
    CalHandle *client() const { return client_; }

private:
    void serve() {
        std::vector<uint8_t> buffer(1 << 16);
        while (!stop_.load()) {
            uint32_t mux = 0;
            int32_t kind = -1, size = 0;
            uint8_t data[4];
            if (canCalServerWaitEx(server_, &mux, &kind, &size, data) != CAL_SUCCESS) continue;
            int32_t length = static_cast<int32_t>(buffer.size());
            if (kind == CAL_KIND_BLOCK_DOWNLOAD)
                canCalServerBlockUpload(server_, buffer.data(), &length);
            else if (kind == CAL_KIND_DOWNLOAD || kind == CAL_KIND_EXPEDITED)
                canCalServerUpload(server_, buffer.data(), &length);
        }
    }

    k719_test::TempStateDir dir_;
    CalHandle *client_ = nullptr;
    CalHandle *server_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread bus_, serve_;
};

template <bool Block>
void BM_Download(benchmark::State &state) {
    Stack stack;
    if (!stack.ok()) {
        state.SkipWithError("the stack did not come up");
        return;
    }
    const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    const auto length = static_cast<int32_t>(data.size());
    for (auto _ : state) {
        const int32_t r = Block ? canCalClientBlockDownload(stack.client(), kMux, data.data(), length)
                                : canCalClientDownload(stack.client(), kMux, data.data(), length);
        if (r != CAL_SUCCESS) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

BENCHMARK_TEMPLATE(BM_Download, false)->Name("SegmentedDownload")->Arg(889)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Download, true)->Name("BlockDownload")->Arg(889)->Arg(8890)->UseRealTime();

}  // namespace
