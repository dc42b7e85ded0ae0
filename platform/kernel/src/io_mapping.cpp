// Device memory: the physical address space that devices decode, the system-space mappings of
// MmMapIoSpace, and the register routines that reach a device through them. A mapping is a
// reserved range without access rights, so that a driver touching it directly faults at once
// instead of reading memory that no device answers.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

#include "k719sim/access_count.h"
#include "k719sim/bus_control.h"
#include "kernel_internal.h"
#include "k719sim/mutex.h"

namespace sim::bus {
namespace {

struct Region {
    uint64_t start;  // physical
    uint64_t length;
    MemoryRegion *device;
};

struct Mapping {
    uintptr_t start;  // system address
    size_t length;
    uint64_t physical;
    // The device that decodes the whole mapping and the offset of its start there, when one
    // does (a driver maps a device's window): an access then needs one lookup, not two.
    MemoryRegion *device = nullptr;
    uint64_t device_offset = 0;
};

// What register accesses route through: never changed once published, each list sorted by start.
struct Table {
    std::vector<Region> regions;
    std::vector<Mapping> mappings;
};

struct Space {
    std::atomic<const Table *> table{new Table()};
    sim::AccessCount accesses;
    // Changes: mappings and regions, made one at a time; each waits for the accesses that may
    // still use the table it replaces, so that a removed device is no longer reached.
    sim::Mutex change;
    // Ranges given back stay reserved for a while, so that a new mapping does not land on an
    // old one's address and a stale register pointer faults instead of reaching the new device.
    std::deque<std::pair<void *, size_t>> quarantine K719_GUARDED_BY(change);
};

constexpr size_t kQuarantined = 16;

Space &space() {
    static auto *s = new Space();
    return *s;
}

constexpr size_t kPage = 4096;

// Holds the table while an access uses it.
class Access {
public:
    explicit Access(Space &s) : counted_(s.accesses), table_(s.table.load(std::memory_order_seq_cst)) {}
    const Table &table() const { return *table_; }

private:
    sim::AccessCount::Scope counted_;
    const Table *table_;
};

template <typename Entry, typename Address>
const Entry *containing(const std::vector<Entry> &list, Address address);

// Publishes the next table and frees the one it replaces once no access uses it.
void publish(Space &s, Table next) {
    for (Mapping &m : next.mappings) {
        const Region *r = containing(next.regions, m.physical);
        const bool whole = r && m.physical - r->start + m.length <= r->length;
        m.device = whole ? r->device : nullptr;
        m.device_offset = whole ? m.physical - r->start : 0;
    }
    const Table *old = s.table.exchange(new Table(std::move(next)), std::memory_order_seq_cst);
    s.accesses.wait_for_earlier_accesses();
    delete old;
}

template <typename Entry, typename Address>
const Entry *containing(const std::vector<Entry> &list, Address address) {
    auto it = std::upper_bound(list.begin(), list.end(), address, [](Address a, const Entry &e) { return a < e.start; });
    return it == list.begin() ? nullptr : &*--it;
}

template <typename Entry, typename Address>
void insert_sorted(std::vector<Entry> &list, Entry entry, Address start) {
    auto it = std::lower_bound(list.begin(), list.end(), start, [](const Entry &e, Address a) { return e.start < a; });
    if (it != list.end() && it->start == start)
        *it = entry;
    else
        list.insert(it, entry);
}

// The device and offset of a register access, or none.
bool route(const Table &t, uintptr_t address, unsigned size, MemoryRegion **device, uint64_t *offset) {
    const Mapping *m = containing(t.mappings, address);
    if (!m || address - m->start + size > m->length)
        sim::kernel::bugcheck(PAGE_FAULT_IN_NONPAGED_AREA, "register access outside every mapping", address);
    if (m->device) {
        *device = m->device;
        *offset = m->device_offset + (address - m->start);
        return true;
    }
    const uint64_t physical = m->physical + (address - m->start);
    const Region *r = containing(t.regions, physical);
    if (!r || physical - r->start + size > r->length) return false;
    *device = r->device;
    *offset = physical - r->start;
    return true;
}

uint32_t read(const volatile void *address, unsigned size) {
    Access access(space());
    MemoryRegion *device = nullptr;
    uint64_t offset = 0;
    if (!route(access.table(), reinterpret_cast<uintptr_t>(address), size, &device, &offset))
        return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;  // nobody answers: all ones
    return device->read(offset, size);
}

void write(volatile void *address, uint32_t value, unsigned size) {
    Access access(space());
    MemoryRegion *device = nullptr;
    uint64_t offset = 0;
    if (route(access.table(), reinterpret_cast<uintptr_t>(address), size, &device, &offset))
        device->write(offset, value, size);
}

}  // namespace

void add_region(uint64_t physical, uint64_t length, MemoryRegion *region) {
    Space &s = space();
    sim::LockGuard guard(s.change);
    Table next = *s.table.load();
    insert_sorted(next.regions, Region{physical, length, region}, physical);
    publish(s, std::move(next));
}

void remove_region(uint64_t physical) {
    Space &s = space();
    sim::LockGuard guard(s.change);
    Table next = *s.table.load();
    std::erase_if(next.regions, [physical](const Region &r) { return r.start == physical; });
    publish(s, std::move(next));
}

size_t io_mappings() {
    Access access(space());
    return access.table().mappings.size();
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
    sim::LockGuard guard(s.change);
    Table next = *s.table.load();
    insert_sorted(next.mappings, Mapping{address, NumberOfBytes, physical, nullptr, 0}, address);
    publish(s, std::move(next));
    return reinterpret_cast<PVOID>(address);
}

void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "MmUnmapIoSpace");
    const auto address = reinterpret_cast<uintptr_t>(BaseAddress);
    Space &s = space();
    std::pair<void *, size_t> released{nullptr, 0};
    {
        sim::LockGuard guard(s.change);
        Table next = *s.table.load();
        auto it = std::find_if(next.mappings.begin(), next.mappings.end(), [address](const Mapping &m) { return m.start == address; });
        if (it == next.mappings.end())
            sim::kernel::bugcheck(PAGE_FAULT_IN_NONPAGED_AREA, "MmUnmapIoSpace of an address that is no mapping", address);
        if (it->length != NumberOfBytes)
            sim::kernel::bugcheck(PAGE_FAULT_IN_NONPAGED_AREA, "MmUnmapIoSpace with another length", NumberOfBytes,
                                  it->length);
        const size_t head = it->physical % kPage;
        const size_t reserved = (head + it->length + kPage - 1) / kPage * kPage;
        next.mappings.erase(it);
        publish(s, std::move(next));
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
