// A CAN core's register block as plain memory, mapped where no board decodes, for benchmarks
// that measure the driver alone: the transmit FIFO's level reads 0 and writes go nowhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "k719sim/bus_control.h"
#include "qelacc.h"

namespace qelacc_bench {

class MemoryCore : public sim::bus::MemoryRegion {
public:
    static constexpr uint64_t kPhysical = 0xD0000000;
    MemoryCore() {
        sim::bus::add_region(kPhysical, QELACC_CORE_STRIDE, this);
        PHYSICAL_ADDRESS at;
        at.QuadPart = static_cast<LONGLONG>(kPhysical);
        regs_ = static_cast<PUCHAR>(MmMapIoSpace(at, QELACC_CORE_STRIDE, MmNonCached));
    }
    ~MemoryCore() override {
        MmUnmapIoSpace(regs_, QELACC_CORE_STRIDE);
        sim::bus::remove_region(kPhysical);
    }
    MemoryCore(const MemoryCore &) = delete;
    MemoryCore &operator=(const MemoryCore &) = delete;
    PUCHAR regs() const { return regs_; }

    uint32_t read(uint64_t offset, unsigned) override { return words_[offset / 4 % kWords]; }
    void write(uint64_t offset, uint32_t value, unsigned) override { words_[offset / 4 % kWords] = value; }

private:
    static constexpr size_t kWords = QELACC_CORE_STRIDE / 4;
    uint32_t words_[kWords] = {};
    PUCHAR regs_ = nullptr;
};

}  // namespace qelacc_bench
