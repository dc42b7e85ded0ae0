#include "driver_round_trip.h"

#include <cstring>
#include <vector>

#include "driver_card.h"
#include "hot_path_meter.h"
#include "idle_handle.h"
#include "load_meter.h"
#include "memory_core.h"
#include "qelacc_rig.h"
#include "ring_writer.h"

namespace qelacc_bench {
namespace {

constexpr unsigned kWriterNet = 0;
constexpr unsigned kReaderNet = 1;

// The interface layer's side of the two handles: the sender's frames and the reader's buffer.
struct Party {
    CAN_OPEN_HANDLE h{};  // first member: the callbacks get the party from the handle
    const CanFrame *out = nullptr;
    ULONG next = 0;
    ULONG64 completed = 0;
    ULONG64 failed = 0;
    CanFrame *in = nullptr;
    ULONG taken = 0;
};
Party *party(PCAN_OPEN_HANDLE h) { return reinterpret_cast<Party *>(h); }

NTSTATUS write_done(PCAN_OPEN_HANDLE h, NTSTATUS status, ULONG sent) {
    party(h)->completed += sent;
    party(h)->failed += !NT_SUCCESS(status);
    return STATUS_SUCCESS;
}
NTSTATUS tx_get(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    Party *p = party(h);
    const CanFrame &f = p->out[p->next++];
    msg->id = f.id;
    msg->len = f.len;
    std::memcpy(msg->data, f.data, sizeof f.data);
    msg->timestamp = 0;
    return STATUS_SUCCESS;
}
NTSTATUS rx_put(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    Party *p = party(h);
    CanFrame &f = p->in[p->taken++];
    f.id = msg->id;
    f.len = msg->len;
    f.lost = msg->lost;
    std::memcpy(f.data, msg->data, sizeof f.data);
    return STATUS_SUCCESS;
}

const NUC_HANDLE_CALLBACKS kCallbacks =
    nuctest::HandleSlots{.write_done = write_done, .tx_get = tx_get, .rx_put = rx_put}.table();

}  // namespace

void driver_round_trip(benchmark::State &state) {
    const auto per_call = static_cast<ULONG>(state.range(0));
    qelacc_bench::DriverCard card;
    if (!card.ok()) {
        state.SkipWithError("the board did not probe");
        return;
    }
    qelacc_bench::HotPathMeter meter;
    PCAN_NODE wnet = card.net(kWriterNet);
    PCAN_NODE rnet = card.net(kReaderNet);
    MemoryCore memory_core;
    PUCHAR const board_regs = wnet->core_regs;
    qelacc_bench::RingWriter tx_ring(card.card()->rings[kWriterNet + 1]);
    qelacc_bench::RingWriter rx_ring(card.card()->rings[kReaderNet + 1]);

    std::vector<CanFrame> out(per_call), in(per_call);
    for (ULONG i = 0; i < per_call; ++i) {
        out[i].id = 0x100 + (i & 0xFF);
        out[i].len = 8;
    }
    Party writer, reader;
    writer.out = out.data();
    reader.in = in.data();
    writer.h.net = wnet;
    reader.h.net = rnet;
    {
        OsifMutexGuard lock(&wnet->mutex);
        nuc_handle_open(&writer.h, wnet, &kCallbacks, 0, 1024, 16);
        wnet->nucleus->bitrate.baud_code = 2;
        wnet->core_regs = wnet->ctrl->core_regs = memory_core.regs();
    }
    {
        OsifMutexGuard lock(&rnet->mutex);
        nuc_handle_open(&reader.h, rnet, &kCallbacks, 0, 16, 16384);
        ULONG ids = CAN_ID_STD_MAX + 1;
        nuc_id_range(&reader.h, NUC_MARK_DATA, 0, &ids);
    }

    ULONG64 ts = 0;
    qelacc_bench::Latencies calls;
    calls.reserve(1 << 22);
    meter.start();
    for (auto _ : state) {
        const uint64_t t0 = qelacc_bench::monotonic_now_ns();
        writer.next = 0;
        ULONG count = per_call;
        {
            OsifMutexGuard lock(&wnet->mutex);
            nuc_write(&writer.h, 0, &count, writer.h.ocb);
        }
        const ULONG64 want = writer.completed + per_call;
        while (writer.completed < want) {
            // The FPGA sends what the FIFO holds: a completion in the writer's ring, the frame
            // in the reader's.
            {
                OsifMutexGuard lock(&wnet->mutex);
                qelacc_bench::for_each_in_flight(wnet->ctrl->fifo, [&](ULONG slot, const NUC_MSG &m) {
                    ULONG d0, d1;
                    std::memcpy(&d0, m.data, 4);
                    std::memcpy(&d1, m.data + 4, 4);
                    ++ts;
                    tx_ring.put(qelacc_bench::tx_done_message(m, slot, d0, d1, ts));
                    rx_ring.put(qelacc_test::rx_msg(m.id, static_cast<UCHAR>(m.len & BM_LEN_DLC), d0, d1, ts));
                });
            }
            tx_ring.publish();
            rx_ring.publish();
            ctrl_dpc_can(&card.card()->nets[kWriterNet]);
            ctrl_dpc_can(&card.card()->nets[kReaderNet]);
        }
        reader.taken = 0;
        while (reader.taken < per_call) {
            ULONG n = per_call - reader.taken;
            OsifMutexGuard lock(&rnet->mutex);
            nuc_take(&reader.h, 0, &n, reader.h.ocb);
        }
        calls.add(qelacc_bench::monotonic_now_ns() - t0);
    }
    meter.stop();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * per_call));
    qelacc_bench::report_latencies(state, calls);
    meter.report(state, false);
    if (writer.failed) state.SkipWithError("a write completed with an error");
    if (in[0].id != out[0].id) state.SkipWithError("another frame came back");

    {
        OsifMutexGuard lock(&wnet->mutex);
        nuc_handle_close(&writer.h);
        wnet->core_regs = wnet->ctrl->core_regs = board_regs;
    }
    OsifMutexGuard lock(&rnet->mutex);
    nuc_handle_close(&reader.h);
}

}  // namespace qelacc_bench
