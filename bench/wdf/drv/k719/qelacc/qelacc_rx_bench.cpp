// Received frames per second through the board layer: ring messages as the FPGA writes them into
// host memory (a classic 8-byte frame is one message, a 64-byte CAN FD frame two data messages and
// the frame message), decoded by the ring handler into the net's done-queue (measured alone too),
// distributed by the backend into the receive FIFO of every handle and taken out again; and the
// same with a reader that does not keep up, its FIFO full and the ring overrun. The FPGA does not
// run: the benchmark writes the ring and its counter word itself, so only the driver is measured
// (the board's own cost is in the bus-model benchmark).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver_card.h"
#include "hot_path_meter.h"
#include "idle_handle.h"
#include "qelacc_rig.h"
#include "ring_writer.h"

namespace {

using qelacc_bench::RingWriter;

constexpr ULONG kFifo = 256;  // receive FIFO of each handle: room for the largest batch

struct Reader {
    CAN_OPEN_HANDLE h{};  // first member: the callbacks get the reader from the handle
    ULONG64 records = 0;
    ULONG64 bad = 0;
    NUC_MSG last{};

    ~Reader() {
        if (!h.ocb) return;
        OsifMutexGuard lock(&h.net->mutex);
        nuc_handle_close(&h);
    }
};

Reader *of(PCAN_OPEN_HANDLE h) { return reinterpret_cast<Reader *>(h); }

NTSTATUS rx_put(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    Reader *r = of(h);
    // The record as a read copies it to the caller's buffer.
    std::memcpy(&r->last, msg, sizeof r->last);
    ++r->records;
    r->bad += msg->lost != 0;
    return STATUS_SUCCESS;
}

const NUC_HANDLE_CALLBACKS kCallbacks = nuctest::HandleSlots{.rx_put = rx_put}.table();

BM_MSG fd_data(UCHAR id, UCHAR seed) {
    BM_MSG m{};
    m.fd_data.id = id;
    for (size_t i = 0; i < sizeof m.fd_data.data; ++i) m.fd_data.data[i] = static_cast<UCHAR>(seed + i);
    return m;
}

// A card on the simulated board with `handles` handles on its first net, each receiving every
// 11-bit identifier (classic or CAN FD frames).
class Bench {
public:
    Bench(benchmark::State &state, bool fd, size_t handles) : fd_(fd) {
        if (!card_.ok()) {
            state.SkipWithError("the board did not probe");
            return;
        }
        net_ = card_.net(0);
        for (size_t i = 0; i < handles; ++i) {
            auto r = std::make_unique<Reader>();
            r->h.net = net_;
            OsifMutexGuard lock(&net_->mutex);
            if (nuc_handle_open(&r->h, net_, &kCallbacks, fd ? CAN_MODE_FD : 0, 1, kFifo) != STATUS_SUCCESS) {
                state.SkipWithError("the handle did not open");
                return;
            }
            readers_.push_back(std::move(r));
            ULONG count = CAN_ID_STD_MAX + 1;
            if (nuc_id_range(&readers_.back()->h, fd ? NUC_MARK_FD : NUC_MARK_DATA, 0, &count) != STATUS_SUCCESS) {
                state.SkipWithError("the identifiers were not enabled");
                return;
            }
        }
        writer_ = std::make_unique<RingWriter>(card_.card()->rings[1]);
        ready_ = true;
    }
    bool ready() const { return ready_; }
    UCHAR dlc() const { return fd_ ? 15 : 8; }

    // The FPGA writes one frame's messages.
    void frame(ULONG i) {
        if (fd_) {
            writer_->put(d0_);
            writer_->put(d1_);
        }
        writer_->put(qelacc_test::rx_msg(id_++ & CAN_ID_STD_MAX, dlc(), i, ~i, ++timestamp_,
                                         fd_ ? BM_FD_FRAME | BM_FD_BRS : 0));
    }
    void message(const BM_MSG &msg) { writer_->put(msg); }
    // The counter word goes out and the ring thread runs.
    void handle() {
        writer_->publish();
        ctrl_dpc_can(&card_.card()->nets[0]);
    }
    void take() {
        OsifMutexGuard lock(&net_->mutex);
        for (auto &r : readers_) {
            ULONG count = kFifo;
            nuc_take(&r->h, 0, &count, r->h.ocb);
        }
    }
    PCAN_NODE net() const { return net_; }
    qelacc_bench::HotPathMeter &meter() { return meter_; }
    const std::vector<std::unique_ptr<Reader>> &readers() const { return readers_; }

private:
    bool fd_;
    bool ready_ = false;
    qelacc_bench::DriverCard card_;
    qelacc_bench::HotPathMeter meter_;
    PCAN_NODE net_ = nullptr;
    std::vector<std::unique_ptr<Reader>> readers_;  // closed before the card goes
    std::unique_ptr<RingWriter> writer_;
    const BM_MSG d0_ = fd_data(BM_MSG_ID_CAN_FD_DATA_0, 8);
    const BM_MSG d1_ = fd_data(BM_MSG_ID_CAN_FD_DATA_1, 36);
    ULONG id_ = 0;
    ULONG64 timestamp_ = 0;
};

// Args: frames per ring run (1: an interrupt per frame; 64: a busy bus), CAN FD 64-byte frames
// (0: classic 8-byte), handles.
void BM_RingToTake(benchmark::State &state) {
    const auto batch = static_cast<ULONG>(state.range(0));
    const bool fd = state.range(1) != 0;
    const auto handles = static_cast<size_t>(state.range(2));
    Bench b(state, fd, handles);
    if (!b.ready()) return;

    b.meter().start();
    for (auto _ : state) {
        for (ULONG i = 0; i < batch; ++i) b.frame(i);
        b.handle();
        b.take();
    }
    b.meter().stop();

    ULONG64 deliveries = 0, lost = 0;
    for (auto &r : b.readers()) {
        deliveries += r->records;
        lost += r->bad;
    }
    const auto frames = static_cast<int64_t>(state.iterations() * batch);
    state.SetItemsProcessed(frames);
    state.counters["deliveries"] = benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kIsRate);
    b.meter().report(state);
    if (deliveries != static_cast<ULONG64>(frames) * handles || lost != 0) state.SkipWithError("frames were lost");
    if (!b.readers().empty() && (b.readers()[0]->last.len & CAN_LEN_DLC_MASK) != b.dlc())
        state.SkipWithError("wrong length");
}
BENCHMARK(BM_RingToTake)
    ->ArgsProduct({{1, 64}, {0, 1}, {1, 8}})
    ->ArgNames({"batch", "fd", "handles"});

// The board layer alone: the ring handler decodes into the done-queue, and a backend that only
// counts the records gives the buffers back. Args: frames per ring run, CAN FD 64-byte frames.
ULONG64 g_done_records = 0;
void counting_backend(PCAN_NODE node) {
    PNUC_NODE n = node->nucleus;
    while (PNUC_ELEM e = nuc_list_pop(&n->done)) {
        ++g_done_records;
        nuc_list_append(&n->rx_free, e);
    }
}

void BM_RingToDoneQueue(benchmark::State &state) {
    const auto batch = static_cast<ULONG>(state.range(0));
    const bool fd = state.range(1) != 0;
    Bench b(state, fd, 1);  // the handle's identifiers open the controller's pre-filter
    if (!b.ready()) return;
    {
        OsifMutexGuard lock(&b.net()->mutex);
        b.net()->nucleus->backend = counting_backend;
    }
    g_done_records = 0;

    b.meter().start();
    for (auto _ : state) {
        for (ULONG i = 0; i < batch; ++i) b.frame(i);
        b.handle();
    }
    b.meter().stop();
    const auto frames = static_cast<int64_t>(state.iterations() * batch);
    state.SetItemsProcessed(frames);
    b.meter().report(state);
    if (g_done_records != static_cast<ULONG64>(frames)) state.SkipWithError("records were lost");
    OsifMutexGuard lock(&b.net()->mutex);
    b.net()->nucleus->backend = nuc_backend;
}
BENCHMARK(BM_RingToDoneQueue)->ArgsProduct({{1, 64}, {0, 1}})->ArgNames({"batch", "fd"});

// An application that does not keep up: its receive FIFO stays full, so every frame overwrites
// the newest record, and the board reports a ring overrun before each batch (a flagged message
// and a controller-state event). Arg: CAN FD 64-byte frames.
void BM_RingToFullFifo(benchmark::State &state) {
    const bool fd = state.range(0) != 0;
    Bench b(state, fd, 1);
    if (!b.ready()) return;
    BM_MSG overrun{};
    overrun.status.id = BM_MSG_ID_OVERRUN;
    overrun.status.info = 3;
    overrun.status.flags = BM_FLAG_FLAGGED;
    const auto batch = [&] {
        b.message(overrun);
        for (ULONG i = 0; i < 64; ++i) b.frame(i);
        b.handle();
    };
    for (ULONG i = 0; i <= kFifo / 64; ++i) batch();  // the FIFO is full before the timing starts

    b.meter().start();
    for (auto _ : state) batch();
    b.meter().stop();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 64));
    b.meter().report(state);
    b.take();
    if (b.readers()[0]->bad == 0) state.SkipWithError("the full FIFO reported no lost frames");
}
BENCHMARK(BM_RingToFullFifo)->Arg(0)->Arg(1)->ArgName("fd");

}  // namespace
