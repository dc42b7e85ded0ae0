// Frames per second through the transmit path: checked and queued by nuc_write, taken by the
// controller double's FIFOs, completed and finished by the backend, the write completed.
#include <benchmark/benchmark.h>

#include "ctrl_double/ctrl_double.h"
#include "ctrl_double/manual_timers.h"
#include "idle_handle.h"
#include "nucleus.h"

namespace {

struct Sender {
    CAN_OPEN_HANDLE h{};
    ULONG next = 0;
    ULONG completed = 0;
};

NTSTATUS write_done(PCAN_OPEN_HANDLE h, NTSTATUS, ULONG sent) {
    reinterpret_cast<Sender *>(h)->completed += sent;
    return STATUS_SUCCESS;
}
NTSTATUS tx_get(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    msg->id = reinterpret_cast<Sender *>(h)->next++ & 0x7FF;
    msg->len = 8;
    msg->timestamp = 0;
    return STATUS_SUCCESS;
}

const NUC_HANDLE_CALLBACKS kCallbacks = nuctest::HandleSlots{.write_done = write_done, .tx_get = tx_get}.table();

// Writes of `batch` frames, each completed by the controller before the next.
void BM_WriteToCompletion(benchmark::State &state) {
    const auto batch = static_cast<ULONG>(state.range(0));
    const ULONG flags = state.range(1) ? CAN_MODE_LOCAL_ECHO : 0;
    ctrl_double::ManualTimers timers;
    ctrl_double::reset();
    qelcan_pool_type = NonPagedPoolNx;

    CAN_NODE node;
    ctrl_double::init_node(node);
    ctrl_double::state(&node).fifo_depth = 15;

    Sender s;
    s.h.net = &node;
    {
        OsifMutexGuard lock(&node.mutex);
        nuc_node_attach(&node);
        node.nucleus->bitrate.baud_code = 2;
        nuc_handle_open(&s.h, &node, &kCallbacks, flags, batch, 256);
    }

    for (auto _ : state) {
        ULONG count = batch;
        {
            OsifMutexGuard lock(&node.mutex);
            nuc_write(&s.h, 0, &count, s.h.ocb);
        }
        ctrl_double::complete_all(&node);
        // The double remembers what it sent; keep that from growing with the run.
        ctrl_double::state(&node).sent.clear();
        ctrl_double::state(&node).calls.clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(s.completed));

    {
        OsifMutexGuard lock(&node.mutex);
        nuc_handle_close(&s.h);
        nuc_node_detach(&node);
    }
    ctrl_double::reset();
}
BENCHMARK(BM_WriteToCompletion)->ArgsProduct({{1, 15, 64}, {0, 1}})->ArgNames({"batch", "echo"});

}  // namespace
