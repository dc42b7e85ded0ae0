#include "k719sim/board/host_memory.h"

namespace sim::board {

void HostMemoryMap::add(uint64_t bus_address, std::byte *host, size_t length) {
    std::unique_lock lock(mutex_);
    ranges_[bus_address] = Range{host, length};
}

void HostMemoryMap::remove(uint64_t bus_address) {
    std::unique_lock lock(mutex_);
    ranges_.erase(bus_address);
}

std::byte *HostMemoryMap::acquire(uint64_t bus_address, size_t length) {
    mutex_.lock_shared();
    auto it = ranges_.upper_bound(bus_address);
    if (it != ranges_.begin()) {
        --it;
        const uint64_t offset = bus_address - it->first;
        if (offset <= it->second.length && length <= it->second.length - offset) {
            return it->second.host + offset;
        }
    }
    mutex_.unlock_shared();
    return nullptr;
}

void HostMemoryMap::release(std::byte *) { mutex_.unlock_shared(); }

}  // namespace sim::board
