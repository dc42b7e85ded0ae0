// Received frames per second through the board layer: ring messages as the FPGA writes them into
// host memory (a classic 8-byte frame is one message, a 64-byte CAN FD frame two data messages and
// the frame message), decoded by the ring handler into the net's done-queue, distributed by the
// backend into the receive FIFO of every handle and taken out again. The FPGA does not run: the
// benchmark writes the ring and its counter word itself, so only the driver is measured (the
// board's own cost is in the bus-model benchmark).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ctrl_double/manual_timers.h"
#include "hot_path_meter.h"
#include "qelacc_rig.h"

namespace {

using qelacc_test::NetLock;

constexpr ULONG kFifo = 256;  // receive FIFO of each handle: room for the largest batch

struct Reader {
    CAN_OPEN_HANDLE h{};  // first member: the callbacks get the reader from the handle
    ULONG64 records = 0;
    ULONG64 bad = 0;
    NUC_MSG last{};

    ~Reader() {
        if (!h.ocb) return;
        NetLock lock(h.net);
        nuc_handle_close(&h);
    }
};

Reader *of(PCAN_OPEN_HANDLE h) { return reinterpret_cast<Reader *>(h); }

NTSTATUS ok_handle(PCAN_OPEN_HANDLE) { return STATUS_SUCCESS; }
NTSTATUS write_done(PCAN_OPEN_HANDLE, NTSTATUS, ULONG) { return STATUS_SUCCESS; }
NTSTATUS no_record(PCAN_OPEN_HANDLE, PNUC_MSG) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS no_schedule(PCAN_OPEN_HANDLE, CanTxSchedule *) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS read_done(PCAN_OPEN_HANDLE, NTSTATUS status, ULONG) { return status; }
NTSTATUS rx_put(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    Reader *r = of(h);
    // The record as a read copies it to the caller's buffer.
    std::memcpy(&r->last, msg, sizeof r->last);
    ++r->records;
    r->bad += msg->lost != 0;
    return STATUS_SUCCESS;
}
NTSTATUS take_put(PCAN_OPEN_HANDLE, PNUC_MSG, PULONG) { return STATUS_SUCCESS; }
NTSTATUS sync_done(PCAN_OPEN_HANDLE, PNUC_COMPLETION, PVOID, NTSTATUS) { return STATUS_SUCCESS; }

const NUC_HANDLE_CALLBACKS kCallbacks = {ok_handle, write_done, no_record, no_record, no_schedule,
                                         read_done, rx_put,     take_put,  sync_done, nullptr};

// The ring of the first CAN core as the FPGA fills it.
class RingWriter {
public:
    explicit RingWriter(BM_RING_HOST &ring) : ring_(ring) {}
    void put(const BM_MSG &msg) {
        ring_.ring[count_ & BM_COUNTER_INDEX] = msg;
        count_ = (count_ + 1) & 0x7FFFFFFF;
    }
    void publish() { WriteULongRelease(ring_.counter, count_); }

private:
    BM_RING_HOST &ring_;
    ULONG count_ = 0;
};

BM_MSG fd_data(UCHAR id, UCHAR seed) {
    BM_MSG m{};
    m.fd_data.id = id;
    for (size_t i = 0; i < sizeof m.fd_data.data; ++i) m.fd_data.data[i] = static_cast<UCHAR>(seed + i);
    return m;
}

// Args: frames per ring run (1: an interrupt per frame; 64: a busy bus), CAN FD 64-byte frames
// (0: classic 8-byte), handles receiving every 11-bit identifier.
void BM_RingToTake(benchmark::State &state) {
    const auto batch = static_cast<ULONG>(state.range(0));
    const bool fd = state.range(1) != 0;
    const auto handles = static_cast<size_t>(state.range(2));
    qelacc_bench::quiet_kernel();
    qelacc_bench::HotPathMeter meter;
    ctrl_double::ManualTimers timers;

    qelacc_test::Rig rig;
    if (rig.probe() != STATUS_SUCCESS) {
        state.SkipWithError("the board did not probe");
        return;
    }
    rig.rings();
    rig.card()->msi = 1;
    rig.make_nets(true);
    PCAN_NODE net = rig.net(0);

    std::vector<std::unique_ptr<Reader>> readers;
    for (size_t i = 0; i < handles; ++i) {
        auto r = std::make_unique<Reader>();
        r->h.net = net;
        NetLock lock(net);
        if (nuc_handle_open(&r->h, net, &kCallbacks, fd ? CAN_MODE_FD : 0, 1, kFifo) != STATUS_SUCCESS) {
            state.SkipWithError("the handle did not open");
            return;
        }
        readers.push_back(std::move(r));
        ULONG count = CAN_ID_STD_MAX + 1;
        if (nuc_id_range(&readers.back()->h, fd ? NUC_MARK_FD : NUC_MARK_DATA, 0, &count) != STATUS_SUCCESS) {
            state.SkipWithError("the identifiers were not enabled");
            return;
        }
    }

    RingWriter writer(rig.card()->rings[1]);
    const BM_MSG d0 = fd_data(BM_MSG_ID_CAN_FD_DATA_0, 8);
    const BM_MSG d1 = fd_data(BM_MSG_ID_CAN_FD_DATA_1, 36);
    const UCHAR fd_byte = fd ? BM_FD_FRAME | BM_FD_BRS : 0;
    const UCHAR dlc = fd ? 15 : 8;
    ULONG id = 0;
    ULONG64 timestamp = 0;

    meter.start();
    for (auto _ : state) {
        for (ULONG i = 0; i < batch; ++i) {
            if (fd) {
                writer.put(d0);
                writer.put(d1);
            }
            writer.put(qelacc_test::rx_msg(id++ & CAN_ID_STD_MAX, dlc, i, ~i, ++timestamp, fd_byte));
        }
        writer.publish();
        ctrl_dpc_can(&rig.card()->nets[0]);
        NetLock lock(net);
        for (auto &r : readers) {
            ULONG count = kFifo;
            nuc_take(&r->h, 0, &count, r->h.ocb);
        }
    }
    meter.stop();

    ULONG64 deliveries = 0, lost = 0;
    for (auto &r : readers) {
        deliveries += r->records;
        lost += r->bad;
    }
    const auto frames = static_cast<int64_t>(state.iterations() * batch);
    state.SetItemsProcessed(frames);
    state.counters["deliveries"] = benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kIsRate);
    meter.report(state);
    if (deliveries != static_cast<ULONG64>(frames) * handles || lost != 0) state.SkipWithError("frames were lost");
    if (!readers.empty() && (readers[0]->last.len & CAN_LEN_DLC_MASK) != dlc) state.SkipWithError("wrong length");

}
BENCHMARK(BM_RingToTake)
    ->ArgsProduct({{1, 64}, {0, 1}, {1, 8}})
    ->ArgNames({"batch", "fd", "handles"});

}  // namespace

BENCHMARK_MAIN();
