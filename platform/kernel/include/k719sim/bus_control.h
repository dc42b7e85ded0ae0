// The machine's buses as the kernel stand-in sees them: regions of the physical address space
// that devices decode (their memory BARs), the PCI functions that devices' drivers reach
// through their bus (configuration space, interrupt, busmaster access to host memory), and the
// placement of DMA buffers. The simulated machine provides them; the driver never includes this
// header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "k719sim/thread_priority.h"

namespace sim::bus {

// A range of physical addresses that one device decodes. Accesses are of 1, 2 or 4 bytes; the
// value is what a little-endian processor sees.
class MemoryRegion {
public:
    virtual ~MemoryRegion() = default;
    virtual uint32_t read(uint64_t offset, unsigned size) = 0;
    virtual void write(uint64_t offset, uint32_t value, unsigned size) = 0;
};

// The region answers accesses to [physical, physical + length) from now on.
void add_region(uint64_t physical, uint64_t length, MemoryRegion *region);
// Returns once no access to the region is in progress; later accesses read all ones.
void remove_region(uint64_t physical);
// Mappings made by MmMapIoSpace and not unmapped.
size_t io_mappings();

// A PCI function as its bus serves it to the function's driver.
class Function {
public:
    using InterruptHandler = std::function<bool(unsigned message)>;
    virtual ~Function() = default;
    // Configuration space; the bytes transferred.
    virtual size_t config_read(uint32_t offset, std::span<uint8_t> out) = 0;
    virtual size_t config_write(uint32_t offset, std::span<const uint8_t> in) = 0;
    // The platform's interrupt set-up: message-signalled with the address and data, or the line.
    virtual void set_message_interrupts(bool enabled, uint64_t address, uint16_t data) = 0;
    // The handler of the function's `index`-th interrupt resource, called in the thread that
    // delivers the interrupt; an empty handler disconnects it.
    virtual void connect_interrupt(unsigned index, InterruptHandler handler) = 0;
    // Host memory that the function's busmaster reaches at bus addresses.
    virtual void dma_map(uint64_t bus_address, std::byte *host, size_t length) = 0;
    virtual void dma_unmap(uint64_t bus_address) = 0;
    // Where the threads that serve the function run (the processor its interrupt reaches): the
    // system threads that its driver starts while the platform runs the device's start and
    // power-up get it.
    virtual sim::ThreadPlacement thread_placement() const { return {}; }
};

// Common buffers start `offset` bytes past a 64 KB boundary of the bus address space (a
// multiple of the page size; 0 by default).
void set_common_buffer_offset(uint32_t offset);
// Common buffers that exist, over every device.
size_t common_buffers();

}  // namespace sim::bus
