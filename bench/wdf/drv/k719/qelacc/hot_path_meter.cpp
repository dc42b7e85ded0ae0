#include "hot_path_meter.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string_view>

#include "k719sim/kernel_control.h"
#include "qelacc.h"

namespace {

// Heap blocks are counted only on the thread that runs the timed loop: the board's own threads
// are the simulated hardware, not the driver.
thread_local bool t_counting = false;
thread_local uint64_t t_heap = 0;
std::atomic<uint64_t> g_lines{0};

void *counted_new(std::size_t size) {
    if (t_counting) ++t_heap;
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void *operator new(std::size_t size) { return counted_new(size); }
void *operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace qelacc_bench {

HotPathMeter::HotPathMeter() {
    sim::kernel::set_debug_sink([](std::string_view text) {
        for (char c : text) g_lines.fetch_add(c == '\n', std::memory_order_relaxed);
    });
    // A meter that counts nothing would report every path clean: each counter must see one of
    // its own.
    constexpr ULONG kTag = 'mBhP';
    start();
    ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag), kTag);
    delete new int(0);
    DbgPrint("hot path meter\n");
    stop();
    counts_ = pool_ >= 1 && heap_ >= 1 && lines_ >= 1;  // the first debug print sets itself up
}

HotPathMeter::~HotPathMeter() { sim::kernel::set_debug_sink(nullptr); }

void HotPathMeter::start() {
    pool_ = sim::kernel::pool_allocations_total();
    lines_ = g_lines.load();
    t_heap = 0;
    t_counting = true;
}

void HotPathMeter::stop() {
    t_counting = false;
    heap_ = t_heap;
    pool_ = sim::kernel::pool_allocations_total() - pool_;
    lines_ = g_lines.load() - lines_;
}

void HotPathMeter::report(benchmark::State &state, bool strict) const {
    if (!counts_) {
        state.SkipWithError("the allocation and debug-output counters do not count");
        return;
    }
    using benchmark::Counter;
    state.counters["pool_allocs"] = Counter(static_cast<double>(pool_), Counter::kAvgIterations);
    state.counters["heap_allocs"] = Counter(static_cast<double>(heap_), Counter::kAvgIterations);
    state.counters["debug_lines"] = Counter(static_cast<double>(lines_), Counter::kAvgIterations);
    if (strict && (pool_ || heap_ || lines_)) state.SkipWithError("the hot path allocated or wrote debug output");
}

void quiet_kernel() {
    sim::kernel::reset();
    osif_trace_mask = 0;
    qelcan_perf_shift = 0;
    qelcan_pool_type = NonPagedPoolNx;
}

}  // namespace qelacc_bench
