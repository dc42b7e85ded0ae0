// Host memory as the board's busmaster sees it: bus addresses that the machine translates into
// its DMA buffers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "k719sim/access_count.h"
#include "k719sim/mutex.h"

namespace sim::board {

class HostMemory {
public:
    virtual ~HostMemory() = default;
    // Host address of [bus_address, bus_address + length) and a promise that the range stays
    // mapped until release(); nullptr when the range does not lie inside one DMA buffer.
    virtual std::byte *acquire(uint64_t bus_address, size_t length) = 0;
    virtual void release(std::byte *host) = 0;
};

// Ranges registered by their owner; an access lasts from acquire to release (in one thread), and
// removing a range waits for the board's access in progress. Accesses take no lock.
class HostMemoryMap : public HostMemory {
public:
    HostMemoryMap() = default;
    ~HostMemoryMap() override;
    HostMemoryMap(const HostMemoryMap &) = delete;
    HostMemoryMap &operator=(const HostMemoryMap &) = delete;

    void add(uint64_t bus_address, std::byte *host, size_t length);
    void remove(uint64_t bus_address);
    std::byte *acquire(uint64_t bus_address, size_t length) override;
    void release(std::byte *host) override;

private:
    struct Range {
        uint64_t bus_address;
        std::byte *host;
        size_t length;
    };
    using Ranges = std::vector<Range>;  // by bus address; never changed once published
    void publish(Ranges next) K719_REQUIRES(change_);

    // One change at a time: a change copies the published ranges, edits the copy and publishes
    // it under this lock. It guards no field: the accesses read ranges_ (an atomic pointer to
    // a list never changed once published) without it; publish() requires it.
    sim::Mutex change_;
    std::atomic<const Ranges *> ranges_{new Ranges()};
    sim::AccessCount accesses_;
};

}  // namespace sim::board
