// A board on a test bench: host memory for its rings and the register accesses a driver makes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "k719_test/eventually.h"
#include "k719sim/board/board.h"
#include "k719sim/board/register_map.h"

namespace sim::board::test {

inline constexpr uint64_t kDmaBase = 0x40000000;

struct Rig {
    explicit Rig(BoardConfig config = {}) : board(std::move(config)) {
        memory = static_cast<std::byte *>(std::aligned_alloc(0x10000, 0x10000));
        std::fill_n(memory, 0x10000, std::byte{0});
        map.add(kDmaBase, memory, 0x10000);
        board.set_host_memory(&map);
        read_index.assign(board.highest_ring() + 1, 0);
    }
    ~Rig() {
        board.set_host_memory(nullptr);
        map.remove(kDmaBase);
        std::free(memory);
    }

    // Logical value of a big-endian register, as the driver sees it after its swap.
    uint32_t r32(uint32_t off) { return __builtin_bswap32(board.mmio_read(off, 4)); }
    void w32(uint32_t off, uint32_t v) { board.mmio_write(off, __builtin_bswap32(v), 4); }
    // Little-endian (unswapped) registers.
    uint32_t rl(uint32_t off) { return board.mmio_read(off, 4); }
    void wl(uint32_t off, uint32_t v) { board.mmio_write(off, v, 4); }

    static uint32_t core(unsigned ring) { return ring * reg::kCoreStride; }

    // The FPGA runs and writes rings into the DMA window.
    void start(uint32_t extra_mode = 0) {
        wl(reg::kBridge + reg::bridge::kDmaLow, static_cast<uint32_t>(kDmaBase));
        wl(reg::kBridge + reg::bridge::kDmaHigh, 0);
        w32(reg::ov::kMode, reg::ov::kModeRun | reg::ov::kModeBusmaster | reg::ov::kModeTimer | extra_mode);
    }

    uint32_t counter(unsigned ring) {
        auto *word = reinterpret_cast<uint32_t *>(memory + (board.highest_ring() + 1) * reg::kRingSize + 4 * ring);
        return std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
    }
    BmMessage slot(unsigned ring, unsigned index) {
        return BmMessage::from(memory + ring * reg::kRingSize + index * 32);
    }
    // New messages of a ring since the last take, then acknowledged through its BM IRQ Counter.
    std::vector<BmMessage> take(unsigned ring, bool acknowledge = true) {
        std::vector<BmMessage> out;
        const uint32_t c = counter(ring);
        while ((c & 0xFF) != read_index[ring]) {
            out.push_back(slot(ring, read_index[ring]));
            read_index[ring] = (read_index[ring] + 1) & 0xFF;
        }
        if (acknowledge) w32(core(ring) + reg::can::kBmCounter, c);
        return out;
    }
    // Waits until `count` messages arrived in the ring (not taken yet).
    bool wait_count(unsigned ring, unsigned count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return k719_test::eventually([&] { return ((counter(ring) - read_index[ring]) & 0xFF) >= count; }, timeout);
    }
    // Takes messages until a batch holds one for which `wanted(message)` holds.
    template <typename Predicate>
    std::vector<BmMessage> take_until(unsigned ring, Predicate wanted,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::vector<BmMessage> all;
        k719_test::eventually(
            [&] {
                bool found = false;
                for (const BmMessage &m : take(ring)) {
                    all.push_back(m);
                    found = found || wanted(m);
                }
                return found;
            },
            timeout);
        return all;
    }
    // Takes messages until a batch holds one with `id`.
    std::vector<BmMessage> take_until(unsigned ring, BmId id, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return take_until(ring, [id](const BmMessage &m) { return m.id() == id; }, timeout);
    }

    Board board;
    HostMemoryMap map;
    std::byte *memory = nullptr;
    std::vector<unsigned> read_index;
};

}  // namespace sim::board::test
