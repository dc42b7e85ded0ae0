// Frames per second through one bus with wire time off: a test peer sends, a board core receives
// them into its ring and the benchmark drains the ring as the driver would.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "k719sim/board/board.h"
#include "k719sim/board/can_peer.h"
#include "k719sim/board/register_map.h"

namespace {

using namespace sim::board;

constexpr uint64_t kDmaBase = 0x40000000;

struct Bench {
    Bench() : board(config()) {
        memory = static_cast<std::byte *>(std::aligned_alloc(0x10000, 0x10000));
        std::fill_n(memory, 0x10000, std::byte{0});  // the driver zeroes its ring buffer too
        map.add(kDmaBase, memory, 0x10000);
        board.set_host_memory(&map);
        board.mmio_write(reg::kBridge + reg::bridge::kDmaLow, static_cast<uint32_t>(kDmaBase), 4);
        w32(reg::ov::kMode, reg::ov::kModeRun | reg::ov::kModeBusmaster);
        const uint32_t core = reg::kCoreStride;
        w32(core + reg::can::kPrescaler, 0x01);
        w32(core + reg::can::kBitTiming, 0x0F0F003E);  // 500 kbit/s
        w32(core + reg::can::kMode, 0xBF00);
        bus.attach(board.can_port(0));
        bus.attach(peer);
    }
    ~Bench() {
        peer.detach();
        board.set_host_memory(nullptr);
        std::free(memory);
    }
    static BoardConfig config() {
        BoardConfig c;
        c.can_cores = 1;
        c.lin_cores = 0;
        return c;
    }
    void w32(uint32_t off, uint32_t v) { board.mmio_write(off, __builtin_bswap32(v), 4); }
    // Drains ring 1 and acknowledges; returns the received frames taken.
    unsigned drain() {
        auto *word = reinterpret_cast<uint32_t *>(memory + 2 * reg::kRingSize + 4);
        const uint32_t c = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
        unsigned n = 0;
        while ((c & 0xFF) != index) {
            n += static_cast<uint8_t>(memory[reg::kRingSize + index * 32]) == 1;
            index = (index + 1) & 0xFF;
        }
        w32(reg::kCoreStride + reg::can::kBmCounter, c);
        return n;
    }

    Board board;
    HostMemoryMap map;
    std::byte *memory = nullptr;
    CanBus bus{false};
    CanTestPeer peer;
    unsigned index = 0;
};

void BM_PeerToCoreWireTimeOff(benchmark::State &state) {
    Bench b;
    CanWireFrame f;
    f.id = 0x123;
    f.dlc = 8;
    const std::vector<CanWireFrame> batch(64, f);
    uint64_t frames = 0;
    for (auto _ : state) {
        b.peer.send_all(batch);
        unsigned got = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (got < batch.size()) {
            got += b.drain();
            if (std::chrono::steady_clock::now() > give_up) {
                state.SkipWithError("frames lost");
                return;
            }
        }
        frames += got;
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeerToCoreWireTimeOff)->UseRealTime();

}  // namespace
