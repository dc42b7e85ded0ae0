// DMA enablers and common buffers: host memory that a device's busmaster reaches at the
// buffer's logical address, which the machine's bus translates into the memory.
#include <cstdlib>
#include <map>

#include "k719sim/bus_control.h"
#include "wdf_internal.h"
#include "k719sim/mutex.h"

namespace sim::bus {
namespace {

constexpr uint64_t kGranule = 0x10000;
constexpr uint64_t kLowBase = 0x10000000;    // bus addresses of 32-bit profiles
constexpr uint64_t kLowEnd = 0x100000000;
constexpr uint64_t kHighBase = 0x200000000;  // of 64-bit profiles
constexpr uint64_t kHighEnd = 0x8000000000;
constexpr size_t kPage = 4096;

struct Allocator {
    sim::Mutex lock;
    uint32_t offset K719_GUARDED_BY(lock) = 0;
    std::map<uint64_t, uint64_t> used K719_GUARDED_BY(lock);  // start (granule aligned) -> length in granules' bytes
};

Allocator &allocator() {
    static auto *a = new Allocator();
    return *a;
}

// First fit over granule-aligned starts; returns 0 when the space is full.
uint64_t allocate(size_t length, bool low, uint32_t *offset) {
    Allocator &a = allocator();
    sim::LockGuard<sim::Mutex> guard(a.lock);
    *offset = a.offset;
    const uint64_t need = (a.offset + length + kGranule - 1) / kGranule * kGranule;
    uint64_t at = low ? kLowBase : kHighBase;
    const uint64_t end = low ? kLowEnd : kHighEnd;
    for (auto it = a.used.lower_bound(at); it != a.used.end() && at + need > it->first; ++it) {
        if (it->first + it->second > at) at = it->first + it->second;
    }
    if (at + need > end) return 0;
    a.used[at] = need;
    return at;
}

void free_range(uint64_t start) {
    Allocator &a = allocator();
    sim::LockGuard<sim::Mutex> guard(a.lock);
    a.used.erase(start);
}

}  // namespace

void set_common_buffer_offset(uint32_t offset) {
    Allocator &a = allocator();
    sim::LockGuard<sim::Mutex> guard(a.lock);
    a.offset = static_cast<uint32_t>(offset / kPage * kPage % kGranule);
}

size_t common_buffers() {
    Allocator &a = allocator();
    sim::LockGuard<sim::Mutex> guard(a.lock);
    return a.used.size();
}

}  // namespace sim::bus

namespace sim::wdf {
namespace {

struct DmaEnablerObject : Object {
    DmaEnablerObject() : Object(Kind::DmaEnabler) {}
    WDF_DMA_ENABLER_CONFIG config{};
    DeviceObject *device = nullptr;
};

struct CommonBufferObject : Object {
    CommonBufferObject() : Object(Kind::CommonBuffer) {}
    std::shared_ptr<sim::bus::Function> bus;
    std::byte *host = nullptr;
    size_t length = 0;
    uint64_t granule = 0;  // start of its bus address range
    uint64_t logical = 0;

    // The busmaster loses the memory before it is freed: an access in progress ends first.
    void on_delete() override {
        if (bus) bus->dma_unmap(logical);
    }
    ~CommonBufferObject() override {
        std::free(host);
        if (granule) sim::bus::free_range(granule);
    }
};

bool is_64bit(WDF_DMA_PROFILE p) {
    return p == WdfDmaProfilePacket64 || p == WdfDmaProfileScatterGather64 || p == WdfDmaProfileScatterGather64Duplex;
}

}  // namespace
}  // namespace sim::wdf

using namespace sim::wdf;

NTSTATUS WdfDmaEnablerCreate(WDFDEVICE Device, PWDF_DMA_ENABLER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                             WDFDMAENABLER *DmaEnablerHandle) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "WdfDmaEnablerCreate");
    auto *d = as<DeviceObject>(Device, Kind::Device);
    if (!Config || Config->Size != sizeof(WDF_DMA_ENABLER_CONFIG) || !DmaEnablerHandle ||
        Config->Profile <= WdfDmaProfileInvalid || Config->Profile > WdfDmaProfileScatterGather64Duplex ||
        Config->MaximumLength == 0)
        return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = sim::kernel::take_failure("WdfDmaEnablerCreate"); !NT_SUCCESS(s)) return s;
    auto *e = new DmaEnablerObject();
    NTSTATUS s = init_object(e, Attributes, d);
    if (!NT_SUCCESS(s)) {
        discard(e);
        return s;
    }
    e->config = *Config;
    e->device = d;
    publish(e);
    *DmaEnablerHandle = reinterpret_cast<WDFDMAENABLER>(e->handle());
    return STATUS_SUCCESS;
}

NTSTATUS WdfCommonBufferCreate(WDFDMAENABLER DmaEnabler, size_t Length, PWDF_OBJECT_ATTRIBUTES Attributes,
                               WDFCOMMONBUFFER *CommonBuffer) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "WdfCommonBufferCreate");
    auto *e = as<DmaEnablerObject>(DmaEnabler, Kind::DmaEnabler);
    if (Length == 0 || !CommonBuffer) return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = sim::kernel::take_failure("WdfCommonBufferCreate"); !NT_SUCCESS(s)) return s;
    auto *b = new CommonBufferObject();
    NTSTATUS s = init_object(b, Attributes, e);
    if (!NT_SUCCESS(s)) {
        discard(b);
        return s;
    }
    const size_t rounded = (Length + 4095) / 4096 * 4096;
    b->host = static_cast<std::byte *>(std::aligned_alloc(4096, rounded));
    uint32_t offset = 0;
    b->granule = b->host ? sim::bus::allocate(Length, !is_64bit(e->config.Profile), &offset) : 0;
    if (!b->host || !b->granule) {
        discard(b);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(b->host, 0xCD, rounded);  // common buffers come uncleared
    b->length = Length;
    b->logical = b->granule + offset;
    b->bus = e->device->pnp.bus;
    if (b->bus) b->bus->dma_map(b->logical, b->host, Length);
    publish(b);
    *CommonBuffer = reinterpret_cast<WDFCOMMONBUFFER>(b->handle());
    return STATUS_SUCCESS;
}

PVOID WdfCommonBufferGetAlignedVirtualAddress(WDFCOMMONBUFFER CommonBuffer) {
    return as<CommonBufferObject>(CommonBuffer, Kind::CommonBuffer)->host;
}

PHYSICAL_ADDRESS WdfCommonBufferGetAlignedLogicalAddress(WDFCOMMONBUFFER CommonBuffer) {
    PHYSICAL_ADDRESS a;
    a.QuadPart = static_cast<LONGLONG>(as<CommonBufferObject>(CommonBuffer, Kind::CommonBuffer)->logical);
    return a;
}

size_t WdfCommonBufferGetLength(WDFCOMMONBUFFER CommonBuffer) {
    return as<CommonBufferObject>(CommonBuffer, Kind::CommonBuffer)->length;
}
