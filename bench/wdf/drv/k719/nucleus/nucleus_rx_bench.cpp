// Frames per second through the receive path, the driver's hottest: received records handed to
// the done-queue as the ring handler does, distributed by the backend through the identifier
// filter into every handle's FIFO, and taken out again, with all 2048 11-bit identifiers enabled.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ctrl_double/ctrl_double.h"
#include "ctrl_double/manual_timers.h"
#include "idle_handle.h"
#include "nucleus.h"

namespace {

constexpr ULONG kBatch = 64;  // records per backend run, and the FIFO size of each handle

struct Reader {
    CAN_OPEN_HANDLE h{};
    ULONG64 records = 0;
    NUC_MSG buffer[kBatch];  // the read request's buffer
};

Reader *of(PCAN_OPEN_HANDLE h) { return reinterpret_cast<Reader *>(h); }  // h is the first member

NTSTATUS rx_put(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    Reader *r = of(h);
    // A 24-byte record, as a timestamped read copies it.
    std::memcpy(&r->buffer[r->records++ % kBatch], msg, 24);
    return STATUS_SUCCESS;
}

const NUC_HANDLE_CALLBACKS kCallbacks = nuctest::HandleSlots{.rx_put = rx_put}.table();

// Handles: 1, 8 or 64. Layout 0: every handle enabled the whole block, one list for all 2048
// identifiers; layout 1: the block split, one list per identifier.
void BM_ReceiveToTake(benchmark::State &state) {
    const auto handles = static_cast<size_t>(state.range(0));
    const bool per_id = state.range(1) != 0;
    ctrl_double::ManualTimers timers;
    ctrl_double::reset();
    qelcan_pool_type = NonPagedPoolNx;

    CAN_NODE node;
    ctrl_double::init_node(node);

    std::vector<std::unique_ptr<Reader>> readers;
    PNUC_MSG slot = nullptr;
    {
        OsifMutexGuard lock(&node.mutex);
        nuc_node_attach(&node);
        for (size_t i = 0; i < handles; ++i) {
            auto r = std::make_unique<Reader>();
            r->h.net = &node;
            nuc_handle_open(&r->h, &node, &kCallbacks, 0, 1, kBatch);
            ULONG count = per_id ? CAN_ID_STD_MAX : CAN_ID_STD_MAX + 1;
            nuc_id_range(&r->h, NUC_MARK_DATA, per_id ? 1 : 0, &count);  // from 1: single identifiers
            if (per_id) {
                count = 1;
                nuc_id_range(&r->h, NUC_MARK_DATA, 0, &count);
            }
            readers.push_back(std::move(r));
        }
        nuc_rx_buf_swap(&node, &slot);
    }

    ULONG id = 0;
    ULONG64 timestamp = 0;
    for (auto _ : state) {
        OsifMutexGuard lock(&node.mutex);
        for (ULONG i = 0; i < kBatch; ++i) {
            slot->id = id++ & CAN_ID_STD_MAX;
            slot->len = 8;
            slot->lost = 0;
            slot->ctrl = 0;
            std::memcpy(slot->data, &i, sizeof i);
            slot->timestamp = ++timestamp;
            nuc_rx_buf_swap(&node, &slot);
        }
        nuc_backend(&node);
        for (auto &r : readers) {
            ULONG count = kBatch;
            nuc_take(&r->h, 0, &count, r->h.ocb);
        }
    }

    ULONG64 deliveries = 0;
    for (auto &r : readers) deliveries += r->records;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    state.counters["deliveries"] = benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kIsRate);
    if (deliveries != state.iterations() * kBatch * handles) state.SkipWithError("records were lost");

    {
        OsifMutexGuard lock(&node.mutex);
        for (auto &r : readers) nuc_handle_close(&r->h);
        nuc_node_detach(&node);
    }
    ctrl_double::reset();
}
BENCHMARK(BM_ReceiveToTake)->ArgsProduct({{1, 8, 64}, {0, 1}})->ArgNames({"handles", "per_id"});

}  // namespace
