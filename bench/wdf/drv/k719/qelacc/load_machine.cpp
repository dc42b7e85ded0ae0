#include "load_machine.h"

#include "bench_board.h"

#include <time.h>

#include <memory>
#include <string>

#include "driver_card.h"
#include "driver_globals.h"
#include "hot_path_meter.h"
#include "idle_handle.h"
#include "k719sim/board/can_bus.h"
#include "k719sim/machine.h"
#include "qelacc_machine_fixture.h"
#include "qelacc_rig.h"
#include "qelcan_entry.h"
#include "ring_writer.h"

namespace qelacc_bench {

bool boot_load_machine() {
    quiet_kernel();
    morvek_test::reset_driver_globals();
    sim::machine::Config config;
    config.driver_entry = DriverEntry;
    std::string buses = "can-buses =";
    for (unsigned k = 0; k < kLoadBuses; ++k) buses += " " + std::to_string(k);
    std::vector<sim::machine::BoardProblem> problems;
    const auto described = sim::machine::parse_description("[board]\n" + buses + "\n" + bench_board_lines(), &problems);
    if (described.size() != 1) return false;
    config.boards = {described[0].slot, described[0].slot};
    sim::machine::install(std::move(config));
    if (sim::machine::boot() != STATUS_SUCCESS) return false;
    for (size_t b = 0; b < 2; ++b)
        if (sim::machine::board_status(b) != STATUS_SUCCESS) return false;
    for (unsigned k = 0; k < kLoadBuses; ++k) sim::machine::can_bus(static_cast<int>(k))->set_wire_time(true);
    return true;
}

void shut_down_load_machine() { sim::machine::uninstall(); }

uint64_t board_timestamp(unsigned board) {
    sim::board::Board *b = sim::machine::board(board);
    return b ? b->timestamp_now() : 0;
}

uint64_t board_timestamp_hz(unsigned board) {
    sim::board::Board *b = sim::machine::board(board);
    return b ? b->config().timestamp_hz : 1;
}

BusUse bus_use(unsigned bus) {
    sim::board::CanBus *b = sim::machine::can_bus(static_cast<int>(bus));
    if (!b) return {};
    const sim::board::CanBusStats s = b->stats();
    return BusUse{s.busy_ns, s.frames_ok};
}

BoardLosses board_losses() {
    BoardLosses out;
    for (size_t b = 0; b < sim::machine::board_count(); ++b) {
        sim::board::Board *board = sim::machine::board(b);
        if (!board) continue;
        for (unsigned r = 0; r <= board->highest_ring(); ++r) out.ring_messages_dropped += board->dropped_messages(r);
        const std::vector<std::string> lines = board->log_lines();
        out.log_lines += lines.size();
        if (out.first_line.empty() && !lines.empty()) out.first_line = lines.front();
    }
    return out;
}

namespace {

struct Reader {
    CAN_OPEN_HANDLE h{};  // first member
    uint64_t records = 0;
};
NTSTATUS rx_put(PCAN_OPEN_HANDLE h, PNUC_MSG) {
    ++reinterpret_cast<Reader *>(h)->records;
    return STATUS_SUCCESS;
}
const NUC_HANDLE_CALLBACKS kCallbacks = nuctest::HandleSlots{.rx_put = rx_put}.table();

uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

double driver_receive_cpu_us_per_frame() {
    constexpr ULONG kBatch = 64;
    constexpr ULONG kBatches = 4000;
    auto card = std::make_unique<DriverCard>();
    if (!card->ok()) return -1;
    PCAN_NODE net = card->net(0);
    Reader r;
    r.h.net = net;
    {
        OsifMutexGuard lock(&net->mutex);
        if (nuc_handle_open(&r.h, net, &kCallbacks, 0, 1, kBatch) != STATUS_SUCCESS) return -1;
        ULONG count = CAN_ID_STD_MAX + 1;
        nuc_id_range(&r.h, NUC_MARK_DATA, 0, &count);
    }
    RingWriter ring(card->card()->rings[1]);
    ULONG64 ts = 0;
    const uint64_t start = thread_cpu_ns();
    for (ULONG b = 0; b < kBatches; ++b) {
        for (ULONG i = 0; i < kBatch; ++i) ring.put(qelacc_test::rx_msg(i & CAN_ID_STD_MAX, 8, i, b, ++ts));
        ring.publish();
        ctrl_dpc_can(&card->card()->nets[0]);
        OsifMutexGuard lock(&net->mutex);
        ULONG count = kBatch;
        nuc_take(&r.h, 0, &count, r.h.ocb);
    }
    const uint64_t used = thread_cpu_ns() - start;
    {
        OsifMutexGuard lock(&net->mutex);
        nuc_handle_close(&r.h);
    }
    if (r.records != uint64_t{kBatch} * kBatches) return -1;
    return static_cast<double>(used) / 1000.0 / static_cast<double>(r.records);
}

}  // namespace qelacc_bench
