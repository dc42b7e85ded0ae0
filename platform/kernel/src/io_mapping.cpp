// Device memory: the physical address space that devices decode, the system-space mappings of
// MmMapIoSpace, and the register routines that reach a device through them. A mapping is a
// reserved range without access rights, so that a driver touching it directly faults at once
// instead of reading memory that no device answers.
#include <sys/mman.h>

#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "k719sim/bus_control.h"
#include "kernel_internal.h"

namespace sim::bus {
namespace {

struct Region {
    uint64_t length;
    MemoryRegion *device;
};

struct Mapping {
    size_t length;
    uint64_t physical;
};

struct Space {
    // Readers: register accesses; writers: mapping and region changes, which so wait for the
    // accesses in progress.
    std::shared_mutex lock;
    std::map<uint64_t, Region> regions;      // by physical start
    std::map<uintptr_t, Mapping> mappings;  // by system address
    // Ranges given back stay reserved for a while, so that a new mapping does not land on an
    // old one's address and a stale register pointer faults instead of reaching the new device.
    std::deque<std::pair<void *, size_t>> quarantine;
};

constexpr size_t kQuarantined = 16;

Space &space() {
    static auto *s = new Space();
    return *s;
}

constexpr size_t kPage = 4096;

template <typename Map>
typename Map::iterator containing(Map &map, uint64_t address) {
    auto it = map.upper_bound(address);
    if (it == map.begin()) return map.end();
    return --it;
}

// The device and offset of a register access, or none; shared lock held.
bool route(Space &s, uintptr_t address, unsigned size, MemoryRegion **device, uint64_t *offset) {
    auto m = containing(s.mappings, address);
    if (m == s.mappings.end() || address - m->first + size > m->second.length)
        sim::kernel::bugcheck(PAGE_FAULT_IN_NONPAGED_AREA, "register access outside every mapping", address);
    const uint64_t physical = m->second.physical + (address - m->first);
    auto r = containing(s.regions, physical);
    if (r == s.regions.end() || physical - r->first + size > r->second.length) return false;
    *device = r->second.device;
    *offset = physical - r->first;
    return true;
}

uint32_t read(const volatile void *address, unsigned size) {
    Space &s = space();
    std::shared_lock guard(s.lock);
    MemoryRegion *device = nullptr;
    uint64_t offset = 0;
    if (!route(s, reinterpret_cast<uintptr_t>(address), size, &device, &offset))
        return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;  // nobody answers: all ones
    return device->read(offset, size);
}

void write(volatile void *address, uint32_t value, unsigned size) {
    Space &s = space();
    std::shared_lock guard(s.lock);
    MemoryRegion *device = nullptr;
    uint64_t offset = 0;
    if (route(s, reinterpret_cast<uintptr_t>(address), size, &device, &offset)) device->write(offset, value, size);
}

}  // namespace

void add_region(uint64_t physical, uint64_t length, MemoryRegion *region) {
    Space &s = space();
    std::unique_lock guard(s.lock);
    s.regions[physical] = Region{length, region};
}

void remove_region(uint64_t physical) {
    Space &s = space();
    std::unique_lock guard(s.lock);
    s.regions.erase(physical);
}

size_t io_mappings() {
    Space &s = space();
    std::shared_lock guard(s.lock);
    return s.mappings.size();
}

}  // namespace sim::bus

using namespace sim::bus;

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE) {
    sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "MmMapIoSpace");
    if (NumberOfBytes == 0) return nullptr;
    if (!NT_SUCCESS(sim::kernel::take_failure("MmMapIoSpace"))) return nullptr;
    const uint64_t physical = static_cast<uint64_t>(PhysicalAddress.QuadPart);
    const size_t head = physical % kPage;
    const size_t reserved = (head + NumberOfBytes + kPage - 1) / kPage * kPage;
    void *base = ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    auto address = reinterpret_cast<uintptr_t>(base) + head;
    Space &s = space();
    std::unique_lock guard(s.lock);
    s.mappings[address] = Mapping{NumberOfBytes, physical};
    return reinterpret_cast<PVOID>(address);
}

void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "MmUnmapIoSpace");
    const auto address = reinterpret_cast<uintptr_t>(BaseAddress);
    Space &s = space();
    size_t head = 0, length = 0;
    {
        std::unique_lock guard(s.lock);
        auto it = s.mappings.find(address);
        if (it == s.mappings.end())
            sim::kernel::bugcheck(PAGE_FAULT_IN_NONPAGED_AREA, "MmUnmapIoSpace of an address that is no mapping", address);
        if (it->second.length != NumberOfBytes)
            sim::kernel::bugcheck(PAGE_FAULT_IN_NONPAGED_AREA, "MmUnmapIoSpace with another length", NumberOfBytes,
                                  it->second.length);
        head = it->second.physical % kPage;
        length = it->second.length;
        s.mappings.erase(it);
    }
    const size_t reserved = (head + length + kPage - 1) / kPage * kPage;
    std::pair<void *, size_t> released{nullptr, 0};
    {
        std::unique_lock guard(s.lock);
        s.quarantine.emplace_back(reinterpret_cast<void *>(address - head), reserved);
        if (s.quarantine.size() > kQuarantined) {
            released = s.quarantine.front();
            s.quarantine.pop_front();
        }
    }
    if (released.first) ::munmap(released.first, released.second);
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR *Register) { return static_cast<UCHAR>(read(Register, 1)); }
USHORT READ_REGISTER_USHORT(volatile USHORT *Register) { return static_cast<USHORT>(read(Register, 2)); }
ULONG READ_REGISTER_ULONG(volatile ULONG *Register) { return read(Register, 4); }
void WRITE_REGISTER_UCHAR(volatile UCHAR *Register, UCHAR Value) { write(Register, Value, 1); }
void WRITE_REGISTER_USHORT(volatile USHORT *Register, USHORT Value) { write(Register, Value, 2); }
void WRITE_REGISTER_ULONG(volatile ULONG *Register, ULONG Value) { write(Register, Value, 4); }
