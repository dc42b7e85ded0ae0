// Sent frames per second through the board layer: a handle's write queues frames in the nucleus,
// the transmit kick fills the core's FIFO through its registers (one hardware slot kept free),
// the board reports each slot sent, and the ring handler decodes the completions into the
// done-queue, runs the backend that completes the write, reclaims the slots and refills the FIFO
// from the queue. The board runs without a bus: the benchmark has the core report its slots sent
// (in the benchmark's thread), so the wire and the bus thread are not measured. Every register
// access of the simulated board takes its lock and may wake its threads, which is most of that
// benchmark's time; the second one measures the driver alone: the core's registers are plain
// memory and the benchmark writes the completions into the ring as the FPGA would.
#include <benchmark/benchmark.h>

#include <cstring>

#include "driver_card.h"
#include "hot_path_meter.h"
#include "idle_handle.h"
#include "memory_core.h"
#include "qelacc_rig.h"
#include "ring_writer.h"

namespace {

struct Sender {
    CAN_OPEN_HANDLE h{};  // first member: the callbacks get the sender from the handle
    ULONG next = 0;
    ULONG64 completed = 0;
    ULONG64 failed = 0;
    UCHAR len = 8;
};

Sender *of(PCAN_OPEN_HANDLE h) { return reinterpret_cast<Sender *>(h); }

NTSTATUS write_done(PCAN_OPEN_HANDLE h, NTSTATUS status, ULONG sent) {
    Sender *s = of(h);
    s->completed += sent;
    s->failed += !NT_SUCCESS(status);
    return STATUS_SUCCESS;
}
NTSTATUS tx_get(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    Sender *s = of(h);
    msg->id = s->next++ & CAN_ID_STD_MAX;
    msg->len = s->len;
    std::memset(msg->data, static_cast<int>(s->next), sizeof msg->data);
    msg->timestamp = 0;
    return STATUS_SUCCESS;
}

const NUC_HANDLE_CALLBACKS kCallbacks = nuctest::HandleSlots{.write_done = write_done, .tx_get = tx_get}.table();

// The core reports every slot the driver has in flight as sent, oldest first.
void complete_in_flight(qelacc_test::Rig &rig, PCAN_NODE net) {
    ULONG slots[TX_FIFO_SLOTS];
    ULONG n = 0;
    {
        OsifMutexGuard lock(&net->mutex);
        qelacc_bench::for_each_in_flight(net->ctrl->fifo, [&](ULONG slot, const NUC_MSG &) { slots[n++] = slot; });
    }
    for (ULONG i = 0; i < n; ++i) rig.board.complete_out_of_order(0, sim::board::TxFifo::normal, slots[i]);
}

// Opens the sender's handle on a net with a bit rate (an arbitration and a data phase); the core
// needs none to take frames into its FIFO.
void open_sender(Sender &s, PCAN_NODE net, ULONG batch, bool fd) {
    s.h.net = net;
    s.len = fd ? static_cast<UCHAR>(CAN_LEN_FD | 15) : 8;
    OsifMutexGuard lock(&net->mutex);
    nuc_handle_open(&s.h, net, &kCallbacks, fd ? CAN_MODE_FD : 0, batch, 16);
    net->nucleus->bitrate.baud_code = 2;
    net->nucleus->fd_regs.data = 1;
}

// The timed loop: each iteration writes `batch` frames and runs `complete_round` (the board's
// reports and one ring run) until the write has completed them all.
template <typename CompleteRound>
void write_until_completed(benchmark::State &state, qelacc_bench::HotPathMeter &meter, Sender &s, PCAN_NODE net,
                           ULONG batch, CompleteRound complete_round) {
    ULONG64 rounds = 0;
    meter.start();
    for (auto _ : state) {
        ULONG count = batch;
        {
            OsifMutexGuard lock(&net->mutex);
            nuc_write(&s.h, 0, &count, s.h.ocb);
        }
        if (count != batch) {
            state.SkipWithError("the write was refused");
            break;
        }
        const ULONG64 want = s.completed + batch;
        for (ULONG round = 0; s.completed < want; ++round) {
            if (round > batch + 16) {
                state.SkipWithError("the frames did not complete");
                break;
            }
            complete_round(rounds);
            ++rounds;
        }
    }
    meter.stop();

    state.SetItemsProcessed(static_cast<int64_t>(s.completed));
    state.counters["ring_runs_per_write"] = static_cast<double>(rounds) / static_cast<double>(state.iterations());
    meter.report(state);
    if (s.failed) state.SkipWithError("a write completed with an error");
}

// Args: frames per write (1: one frame at a time; 15: one FIFO fill; 256: refills from the ring
// handler), CAN FD 64-byte frames (0: classic 8-byte).
void BM_WriteToCompletion(benchmark::State &state) {
    const auto batch = static_cast<ULONG>(state.range(0));
    const bool fd = state.range(1) != 0;
    qelacc_bench::DriverCard card(true);
    if (!card.ok()) {
        state.SkipWithError("the board did not probe");
        return;
    }
    qelacc_bench::HotPathMeter meter;
    PCAN_NODE net = card.net(0);

    Sender s;
    open_sender(s, net, batch, fd);
    write_until_completed(state, meter, s, net, batch, [&](ULONG64) {
        complete_in_flight(card.rig(), net);
        ctrl_dpc_can(&card.card()->nets[0]);
    });

    OsifMutexGuard lock(&net->mutex);
    nuc_handle_close(&s.h);
}
BENCHMARK(BM_WriteToCompletion)->ArgsProduct({{1, 15, 256}, {0, 1}})->ArgNames({"batch", "fd"});

// The same writes with the first core's registers in host memory: its FIFO always reads empty,
// and each in-flight slot is reported sent by a completion message in the ring, oldest first.
void BM_WriteToCompletionDriverOnly(benchmark::State &state) {
    const auto batch = static_cast<ULONG>(state.range(0));
    const bool fd = state.range(1) != 0;
    qelacc_bench::DriverCard card;
    if (!card.ok()) {
        state.SkipWithError("the board did not probe");
        return;
    }
    qelacc_bench::HotPathMeter meter;
    PCAN_NODE net = card.net(0);
    PCTRL_NODE ctrl = net->ctrl;
    qelacc_bench::MemoryCore memory_core;
    PUCHAR const board_regs = net->core_regs;
    qelacc_bench::RingWriter ring(card.card()->rings[1]);

    Sender s;
    open_sender(s, net, batch, fd);
    {
        OsifMutexGuard lock(&net->mutex);
        net->core_regs = ctrl->core_regs = memory_core.regs();
    }
    write_until_completed(state, meter, s, net, batch, [&](ULONG64 rounds) {
        {
            OsifMutexGuard lock(&net->mutex);
            qelacc_bench::for_each_in_flight(ctrl->fifo, [&](ULONG slot, const NUC_MSG &m) {
                // tx_level 0: the FIFO is empty after the last one
                ring.put(qelacc_bench::tx_done_message(m, slot, 0, 0, rounds, fd ? BM_FD_FRAME | BM_FD_BRS : 0));
            });
        }
        ring.publish();
        ctrl_dpc_can(&card.card()->nets[0]);
    });

    OsifMutexGuard lock(&net->mutex);
    nuc_handle_close(&s.h);
    net->core_regs = ctrl->core_regs = board_regs;
}
BENCHMARK(BM_WriteToCompletionDriverOnly)->ArgsProduct({{1, 15, 256}, {0, 1}})->ArgNames({"batch", "fd"});

}  // namespace
