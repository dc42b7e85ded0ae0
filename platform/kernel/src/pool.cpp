#include <atomic>
#include <cstdlib>
#include <map>

#include "k719sim/kernel_control.h"
#include "kernel_internal.h"
#include "k719sim/mutex.h"

namespace sim::kernel {
namespace {

constexpr uint64_t kLiveMagic = 0x4C4F4F504B373139ull;  // marks a block in use
constexpr uint64_t kFreedMagic = 0x4445455246373139ull;

struct alignas(16) BlockHeader {
    uint64_t magic;
    uint32_t tag;
    uint32_t reserved;
    uint64_t size;
    uint64_t pad;
};

std::atomic<uint64_t> g_blocks{0};
std::atomic<uint64_t> g_bytes{0};
std::atomic<uint64_t> g_allocated_total{0};
std::atomic<long> g_fail_after{-1};
std::atomic<bool> g_fail_all{false};
sim::Mutex g_tag_lock;
// Made on first use and never destroyed: a library's entry point may allocate before this
// file's initialisers ran, and threads of the stand-in may free while static destructors run.
std::map<ULONG, uint64_t> &by_tag() K719_REQUIRES(g_tag_lock) {
    static auto *m = new std::map<ULONG, uint64_t>();
    return *m;
}

bool should_fail() {
    if (g_fail_all.load()) return true;
    long n = g_fail_after.load();
    while (n >= 0) {
        if (g_fail_after.compare_exchange_weak(n, n - 1)) return n == 0;
    }
    return false;
}

PVOID allocate(SIZE_T size, ULONG tag) {
    require_irql_at_most(DISPATCH_LEVEL, "ExAllocatePoolWithTag");
    if (tag == 0) bugcheck(BAD_POOL_CALLER, "pool allocation without a tag");
    if (should_fail()) return nullptr;
    auto *h = static_cast<BlockHeader *>(std::calloc(1, sizeof(BlockHeader) + (size ? size : 1)));
    if (!h) return nullptr;
    h->magic = kLiveMagic;
    h->tag = tag;
    h->size = size;
    g_blocks.fetch_add(1);
    g_allocated_total.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size);
    {
        sim::LockGuard<sim::Mutex> guard(g_tag_lock);
        ++by_tag()[tag];
    }
    return h + 1;
}

void release(PVOID p, ULONG tag, bool check_tag) {
    require_irql_at_most(DISPATCH_LEVEL, "ExFreePool");
    if (!p) bugcheck(BAD_POOL_CALLER, "freeing a null pool block");
    auto *h = static_cast<BlockHeader *>(p) - 1;
    if (h->magic == kFreedMagic) bugcheck(BAD_POOL_CALLER, "pool block freed twice", reinterpret_cast<ULONG_PTR>(p));
    if (h->magic != kLiveMagic) bugcheck(BAD_POOL_CALLER, "freeing memory that is no pool block", reinterpret_cast<ULONG_PTR>(p));
    if (check_tag && h->tag != tag) bugcheck(BAD_POOL_CALLER, "pool block freed with another tag", h->tag, tag);
    g_blocks.fetch_sub(1);
    g_bytes.fetch_sub(h->size);
    {
        sim::LockGuard<sim::Mutex> guard(g_tag_lock);
        --by_tag()[h->tag];
    }
    h->magic = kFreedMagic;
    std::free(h);
}

}  // namespace

PoolStats pool_stats() { return PoolStats{g_blocks.load(), g_bytes.load()}; }

uint64_t pool_allocations_total() { return g_allocated_total.load(); }

uint64_t pool_outstanding(ULONG tag) {
    sim::LockGuard<sim::Mutex> guard(g_tag_lock);
    auto it = by_tag().find(tag);
    return it == by_tag().end() ? 0 : it->second;
}

void pool_fail_after(long n) { g_fail_after.store(n < 0 ? -1 : n); }
void pool_fail_all(bool on) { g_fail_all.store(on); }

}  // namespace sim::kernel

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T NumberOfBytes, ULONG Tag) {
    return sim::kernel::allocate(NumberOfBytes, Tag);
}

PVOID ExAllocatePool2(POOL_FLAGS, SIZE_T NumberOfBytes, ULONG Tag) { return sim::kernel::allocate(NumberOfBytes, Tag); }

void ExFreePoolWithTag(PVOID P, ULONG Tag) { sim::kernel::release(P, Tag, true); }
void ExFreePool(PVOID P) { sim::kernel::release(P, 0, false); }
