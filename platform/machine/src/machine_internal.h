// Internals of the simulated machine shared by its source files.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "k719sim/access_count.h"
#include "k719sim/board/board.h"
#include "k719sim/board/host_memory.h"
#include "k719sim/bus_control.h"
#include "k719sim/machine.h"
#include "k719sim/pnp_control.h"

namespace sim::machine {

// A board as the machine's PCI bus serves it: its configuration space, interrupt, busmaster
// access to host memory, and its memory window in the physical address space.
class BoardFunction : public sim::bus::Function, public sim::bus::MemoryRegion {
public:
    explicit BoardFunction(sim::board::Board *board);
    ~BoardFunction() override;

    size_t config_read(uint32_t offset, std::span<uint8_t> out) override;
    size_t config_write(uint32_t offset, std::span<const uint8_t> in) override;
    void set_message_interrupts(bool enabled, uint64_t address, uint16_t data) override;
    void connect_interrupt(unsigned index, InterruptHandler handler) override;
    void dma_map(uint64_t bus_address, std::byte *host, size_t length) override;
    void dma_unmap(uint64_t bus_address) override;

    uint32_t read(uint64_t offset, unsigned size) override;
    void write(uint64_t offset, uint32_t value, unsigned size) override;
    sim::ThreadPlacement thread_placement() const override;

    // The board's registers answer at `physical` in the physical address space from now on, and
    // no longer where they did.
    void map_window(uint64_t physical);
    // The board leaves the bus: its window first, then later calls find nothing (the device may
    // outlive it).
    void detach();

private:
    // Calls in progress other than register accesses, so that the board is reached by none once
    // detach returns. A register access comes only through the window, whose removal waits for
    // the accesses in progress (sim::bus::remove_region): it costs no count of its own.
    sim::AccessCount accesses_;
    // Where the window is; changed by the machine's plug-and-play operations, one at a time.
    std::optional<uint64_t> window_;
    std::atomic<sim::board::Board *> board_;
    sim::board::HostMemoryMap memory_;
};

// The resources of a board in a slot with its window at bar0.
sim::wdf::Resources board_resources(const BoardSlot &slot, size_t index, uint64_t bar0);
uint64_t default_bar0(size_t index);
std::string instance_key_of(const BoardSlot &slot, size_t index);
// The registry values that the driver package's installation writes for the board (installation.cpp).
void install_board(const BoardSlot &slot, const std::string &instance_key, std::u16string_view service_path);

}  // namespace sim::machine
