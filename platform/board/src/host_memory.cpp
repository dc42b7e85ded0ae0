/*
 * Translates bus addresses to host pointers through a table sorted by start address, which lookups
 * read without taking change_. Writers copy the table, edit the copy, swap it in and wait for
 * earlier accesses before deleting the old one. A successful acquire() stays counted as an access
 * until its release().
 */
#include "k719sim/board/host_memory.h"

#include <algorithm>
#include "k719sim/mutex.h"

namespace sim::board {

HostMemoryMap::~HostMemoryMap() { delete ranges_.load(); }

void HostMemoryMap::publish(Ranges next) {
    const Ranges *old = ranges_.exchange(new Ranges(std::move(next)), std::memory_order_seq_cst);
    accesses_.wait_for_earlier_accesses();
    delete old;
}

void HostMemoryMap::add(uint64_t bus_address, std::byte *host, size_t length) {
    sim::LockGuard lock(change_);
    Ranges next = *ranges_.load();
    auto it = std::lower_bound(next.begin(), next.end(), bus_address,
                               [](const Range &r, uint64_t a) { return r.bus_address < a; });
    // A range with the same start is replaced, length included; otherwise the insertion keeps the
    // order that the binary searches need.
    if (it != next.end() && it->bus_address == bus_address)
        *it = Range{bus_address, host, length};
    else
        next.insert(it, Range{bus_address, host, length});
    publish(std::move(next));
}

void HostMemoryMap::remove(uint64_t bus_address) {
    sim::LockGuard lock(change_);
    Ranges next = *ranges_.load();
    std::erase_if(next, [bus_address](const Range &r) { return r.bus_address == bus_address; });
    publish(std::move(next));
}

std::byte *HostMemoryMap::acquire(uint64_t bus_address, size_t length) {
    accesses_.enter();
    const Ranges &ranges = *ranges_.load(std::memory_order_seq_cst);
    auto it = std::upper_bound(ranges.begin(), ranges.end(), bus_address,
                               [](uint64_t a, const Range &r) { return a < r.bus_address; });
    if (it != ranges.begin()) {
        --it;
        const uint64_t offset = bus_address - it->bus_address;
        // Subtracting avoids overflow in offset + length. In a range of 0x1000 bytes, offset 0xF00
        // admits 0x100 bytes but not 0x101.
        if (offset <= it->length && length <= it->length - offset) return it->host + offset;
    }
    // A failed lookup ends its own access, so release() belongs to non-null results alone.
    accesses_.leave();
    return nullptr;
}

void HostMemoryMap::release(std::byte *) { accesses_.leave(); }

}  // namespace sim::board
