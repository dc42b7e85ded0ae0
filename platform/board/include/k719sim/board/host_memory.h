// Host memory as the board's busmaster sees it: bus addresses that the machine translates into
// its DMA buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace sim::board {

class HostMemory {
public:
    virtual ~HostMemory() = default;
    // Host address of [bus_address, bus_address + length) and a promise that the range stays
    // mapped until release(); nullptr when the range does not lie inside one DMA buffer.
    virtual std::byte *acquire(uint64_t bus_address, size_t length) = 0;
    virtual void release(std::byte *host) = 0;
};

// Ranges registered by their owner; acquire holds a shared lock until release, so removing a
// range waits for the board's write in progress.
class HostMemoryMap : public HostMemory {
public:
    void add(uint64_t bus_address, std::byte *host, size_t length);
    void remove(uint64_t bus_address);
    std::byte *acquire(uint64_t bus_address, size_t length) override;
    void release(std::byte *host) override;

private:
    struct Range {
        std::byte *host;
        size_t length;
    };
    std::shared_mutex mutex_;
    std::map<uint64_t, Range> ranges_;
};

}  // namespace sim::board
