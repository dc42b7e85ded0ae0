// Cost of counting one message in the bus statistics, which the ring thread does for every frame
// it decodes: a mix of classic and CAN FD frames of both identifier formats and all lengths.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "nucleus.h"

namespace {

void BM_StatCount(benchmark::State &state) {
    CAN_NODE node;
    std::memset(&node, 0, sizeof node);
    std::vector<NUC_MSG> frames(256);
    for (size_t i = 0; i < frames.size(); ++i) {
        std::memset(&frames[i], 0, sizeof frames[i]);
        frames[i].id = (i & 1) ? 0x20000000u | static_cast<ULONG>(i) : static_cast<ULONG>(i);
        frames[i].len = static_cast<UCHAR>((i & 0xF) | ((i & 0x20) ? CAN_LEN_FD : 0) | ((i & 0x40) ? CAN_LEN_RTR : 0));
    }
    size_t i = 0;
    for (auto _ : state) {
        nuc_stat_count(&node, &frames[i & 255], (i & 256) ? NUC_STAT_RX : NUC_STAT_TX);
        ++i;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(node.stats.counters.bit_count);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StatCount);

}  // namespace
