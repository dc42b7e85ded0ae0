// The board side in the whole driver on the simulated machine: the driver's frame prepares and
// starts the board, the board's interrupts reach the ring threads, the card timer runs the
// driver's timers, frames from the bus reach a nucleus handle with their timestamps, and the
// timestamps follow the statistic messages.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "k719sim/board/can_peer.h"
#include "qelacc_machine_fixture.h"
#include "qelcan_entry.h"

namespace qelacc_test {
namespace {

using namespace std::chrono_literals;

// 500 kbit/s at the board's 80 MHz: prescaler 10, 16 clocks per bit (CAN FD register word).
const NUC_FD_REGSET k500k = {0x8003090A, 0x7FFFFFFF, 0, 0};

class MachineTest : public MachineFixture {
protected:
    void TearDown() override {
        close_handles();
        peer_.reset();
        MachineFixture::TearDown();
    }

    PCAN_NODE net0() { return k719_test::present(card()->nets[0], "net 0"); }

    // A nucleus handle on net 0 that receives `id`, at 500 kbit/s, and a peer on the bus.
    void open_with_peer(ULONG id) {
        PCAN_NODE net = net0();
        ASSERT_EQ(open_handle(handle_, net, 0, 16, 64), STATUS_SUCCESS);
        OsifMutexGuard lock(&net->mutex);
        ULONG count = 1;
        ASSERT_EQ(nuc_id_range(&handle_.h, NUC_MARK_DATA, id, &count), STATUS_SUCCESS);
        ASSERT_EQ(qelacc_set_baud_fd(net, &k500k), STATUS_SUCCESS);
        peer_ = std::make_unique<sim::board::CanTestPeer>();
        sim::machine::can_bus(0)->attach(*peer_);
    }
    std::vector<NUC_MSG> take(size_t wanted) {
        PCAN_NODE net = net0();
        std::vector<NUC_MSG> out;
        eventually([&] {
            OsifMutexGuard lock(&net->mutex);
            ULONG count = 16;
            nuc_take(&handle_.h, 0, &count, handle_.h.ocb);
            std::lock_guard guard(handle_.lock);
            return handle_.taken.size() >= wanted;
        });
        std::lock_guard guard(handle_.lock);
        return handle_.taken;
    }

    NucleusHandle handle_;
    std::unique_ptr<sim::board::CanTestPeer> peer_;
};

// The threads of this process by name: their host thread numbers.
std::multimap<std::string, pid_t> threads_by_name() {
    std::multimap<std::string, pid_t> out;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out.emplace(name, static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return out;
}

std::vector<int> processors_of(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (sched_getaffinity(tid, sizeof set, &set) != 0) return out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    return out;
}

// The threads that hand a board's frames to each other share one processor: its bus, engine and
// interrupt threads and the system threads its driver starts (the ring threads). The machine
// chooses the processor at boot, or takes the one the board's description names; with realtime
// off none of them runs ahead of ordinary threads.
TEST_F(MachineTest, TheBoardsThreadsAndItsDriversThreadsShareTheBoardsProcessor) {
    const std::vector<int> usable = processors_of(0);
    ASSERT_FALSE(usable.empty());
    struct Case {
        const char *what;
        sim::ThreadPlacement placement;
        int expected;
    };
    const Case cases[] = {
        {"chosen at boot", {sim::ThreadPlacement::kChosenAtBoot, true}, sim::processor_for_board(0)},
        {"named, realtime off", {usable.back(), false}, usable.back()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::machine::BoardSlot slot;
        slot.board.placement = c.placement;
        ASSERT_EQ(boot(slot), STATUS_SUCCESS);
        ASSERT_NE(card(), nullptr);
        const auto threads = threads_by_name();
        for (const char *name : {"k719 can bus", "k719 engine", "k719 interrupt", "k719 system"}) {
            SCOPED_TRACE(name);
            EXPECT_GT(threads.count(name), 0u);
            for (auto [it, end] = threads.equal_range(name); it != end; ++it) {
                EXPECT_EQ(processors_of(it->second), std::vector<int>{c.expected});
                if (!c.placement.ahead) {
                    EXPECT_EQ(sched_getscheduler(it->second) & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
                }
            }
        }
        EXPECT_GE(threads.count("k719 system"), static_cast<size_t>(card()->highest_ring + 1)) << "a ring thread each";
        close_handles();
        sim::machine::uninstall();
    }
}

// Boards that share a bus share a processor; boards on buses of their own get one each, in turn.
TEST_F(MachineTest, BoardsThatShareABusShareAProcessor) {
    sim::machine::BoardSlot first, sharing, apart;
    sharing.can_buses = {3, 3, 0, 3};  // core 2 joins bus 0 with the first board
    apart.can_buses = {1, 1, 1, 1};
    apart.lin_buses = {1};
    sim::machine::Config config;
    config.driver_entry = DriverEntry;
    config.boards = {first, apart, sharing};
    sim::machine::install(std::move(config));
    ASSERT_EQ(sim::machine::boot(), STATUS_SUCCESS);
    ASSERT_EQ(sim::machine::board_count(), 3u);
    const auto processor = [](size_t slot) { return sim::machine::board(slot)->config().placement.processor; };
    EXPECT_EQ(processor(0), sim::processor_for_board(0));
    EXPECT_EQ(processor(1), sim::processor_for_board(1));
    EXPECT_EQ(processor(2), processor(0));
    sim::machine::uninstall();
}

TEST_F(MachineTest, BoardStartsWithItsTimerCalibratedAndTheCardTimerInstalled) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    ASSERT_EQ(sim::machine::board_status(0), STATUS_SUCCESS);
    PCAN_CARD c = card();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(osif_timer_ops.timer_create, card_timer_create);
    EXPECT_NE(c->calib_min, 0xFFFFFFFFu);
    EXPECT_EQ(c->calib_remaining, 0u) << "the start waits for every calibration tick";
    EXPECT_EQ(c->msi, 1u);
    EXPECT_EQ(c->stat_messages_on, 1u);
    const ULONG mode = qelacc_read(c->overview_regs, QELACC_OV_MODE);
    const ULONG want = QELACC_OV_MODE_IRQ | QELACC_OV_MODE_BUSMASTER | QELACC_OV_MODE_TIMER | QELACC_OV_MODE_RUN |
                       QELACC_OV_MODE_MSI | QELACC_OV_MODE_STATISTIC;
    EXPECT_EQ(mode & want, want);
    EXPECT_EQ(mode & QELACC_OV_MODE_BIT5, 0u);
    for (LONG r = 0; r <= c->highest_ring; ++r) EXPECT_NE(c->rings[r].procedure, nullptr) << r;
    // The ring window: the bus bridge holds its address, the buffer is as the rule says.
    EXPECT_EQ(c->window_physical & 0xFFFF, 0u);
    EXPECT_EQ(qelacc_read_le(c->bridge_regs, QELACC_BRIDGE_DMA_LOW), static_cast<ULONG>(c->window_physical));
    EXPECT_EQ(c->dma_size, 0x10000u);
}

TEST_F(MachineTest, RingsInABufferOffTheBoundaryStartAtItsFirst64KBoundary) {
    sim::machine::Config config;
    config.driver_entry = DriverEntry;
    config.boards = {sim::machine::BoardSlot{}};
    config.dma_offset = 0x3000;
    sim::machine::install(std::move(config));
    ASSERT_EQ(sim::machine::boot(), STATUS_SUCCESS);
    PCAN_CARD c = card();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->dma_size, 0x20000u);
    EXPECT_NE(c->dma_logical & 0xFFFF, 0u);
    EXPECT_EQ(c->window_physical, (c->dma_logical + 0xFFFF) & 0xFFFF0000u);
    EXPECT_EQ(c->window_virtual - static_cast<PUCHAR>(c->dma_virtual),
              static_cast<ptrdiff_t>(c->window_physical - c->dma_logical));
    EXPECT_NE(c->calib_min, 0xFFFFFFFFu) << "the FPGA writes its rings there";
}

struct Fired {
    std::atomic<int> runs{0};
    std::atomic<std::thread::id> thread{};
    std::chrono::steady_clock::time_point at;
};
void on_fire(PVOID arg) {
    auto f = static_cast<Fired *>(arg);
    f->at = std::chrono::steady_clock::now();
    f->thread = std::this_thread::get_id();
    f->runs.fetch_add(1);
}

TEST_F(MachineTest, DriverTimersRunInTheOverviewRingThread) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    Fired quick, slow, cancelled;
    OSIF_TIMER tq{}, ts{}, tc{};
    ASSERT_EQ(osif_timer_ops.timer_create(&tq, on_fire, &quick, net0()), STATUS_SUCCESS);
    ASSERT_EQ(osif_timer_ops.timer_create(&ts, on_fire, &slow, net0()), STATUS_SUCCESS);
    ASSERT_EQ(osif_timer_ops.timer_create(&tc, on_fire, &cancelled, net0()), STATUS_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(osif_timer_ops.timer_set(&ts, 60), STATUS_SUCCESS);
    ASSERT_EQ(osif_timer_ops.timer_set(&tq, 20), STATUS_SUCCESS);
    ASSERT_EQ(osif_timer_ops.timer_set(&tc, 40), STATUS_SUCCESS);
    ASSERT_EQ(osif_timer_ops.timer_set(&tc, 0), STATUS_SUCCESS);
    ASSERT_TRUE(eventually([&] { return quick.runs.load() == 1 && slow.runs.load() == 1; }));
    EXPECT_GE(quick.at - start, 19ms);
    EXPECT_GE(slow.at - start, 59ms);
    EXPECT_LE(quick.at, slow.at);
    EXPECT_NE(quick.thread.load(), std::this_thread::get_id());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(cancelled.runs.load(), 0);
    EXPECT_EQ(quick.runs.load(), 1);
    for (POSIF_TIMER t : {&tq, &ts, &tc}) EXPECT_EQ(osif_timer_ops.timer_destroy(t), STATUS_SUCCESS);
}

TEST_F(MachineTest, FramesFromTheBusReachAHandleWithTheirTimestamps) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    open_with_peer(0x123);
    sim::board::Board *board = sim::machine::board(0);
    const ULONG64 before = board->timestamp_now();
    sim::board::CanWireFrame f;
    f.id = 0x123;
    f.dlc = 8;
    for (int i = 0; i < 8; ++i) f.data[i] = static_cast<uint8_t>(0xA0 + i);
    sim::board::CanWireFrame other = f;
    other.id = 0x124;  // nobody wants it: the pre-filter keeps it from the nucleus
    peer_->send(other);
    peer_->send(f);
    peer_->send(f);
    auto got = take(2);
    ASSERT_EQ(got.size(), 2u);
    for (const NUC_MSG &m : got) {
        EXPECT_EQ(m.id, 0x123u);
        EXPECT_EQ(m.len, 8);
        EXPECT_EQ(m.data[0], 0xA0);
        EXPECT_EQ(m.data[7], 0xA7);
        EXPECT_GE(m.timestamp, before);
        EXPECT_LE(m.timestamp, board->timestamp_now());
    }
    EXPECT_LT(got[0].timestamp, got[1].timestamp);
    EXPECT_EQ(net0()->stats.counters.rx_frames[CAN_BUSCNT_STD_DATA], 3u);
    EXPECT_GT(handler_runs(net0()), 0u);
}

TEST_F(MachineTest, LegacyInterruptDeliversToo) {
    sim::machine::BoardSlot slot;
    slot.interrupt = sim::machine::InterruptKind::line;
    ASSERT_EQ(boot(slot), STATUS_SUCCESS);
    EXPECT_EQ(card()->msi, 0u);
    EXPECT_NE(card()->calib_min, 0xFFFFFFFFu);
    EXPECT_EQ(qelacc_read(card()->overview_regs, QELACC_OV_MODE) & QELACC_OV_MODE_MSI, 0u);
    open_with_peer(0x42);
    sim::board::CanWireFrame f;
    f.id = 0x42;
    f.dlc = 1;
    for (int i = 0; i < 5; ++i) peer_->send(f);
    EXPECT_EQ(take(5).size(), 5u);
}

// Each statistic message moves the net time on: after it, the time is never before the message's
// timestamp nor before a time handed out earlier, and it runs with the board's counter. How late
// the ring thread takes a message (a busy machine) only makes the time lag; it is bounded from
// above by the board's counter read after it, plus a quarter of the time since the first message
// and one interval (the interpolation's rate is taken within an eighth of the board's).
TEST_F(MachineTest, TimestampsFollowTheStatisticMessages) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    PCAN_CARD c = card();
    ASSERT_NE(c, nullptr);
    sim::board::Board *board = sim::machine::board(0);
    const auto last_statistic = [c] {
        OsifMutexGuard lock(&c->ts_mutex);
        return c->stat_interval ? c->stat_last_timestamp : 0;
    };
    // Two statistic messages start the interpolation.
    ASSERT_TRUE(eventually([&] { return last_statistic() != 0; }));
    const ULONG64 first = last_statistic();
    const ULONG64 interval = c->ts_freq / 16;
    ULONG64 seen = first;
    ULONG64 last = 0;
    for (int message = 0; message < 5; ++message) {
        ASSERT_TRUE(eventually([&] { return last_statistic() > seen; })) << "statistic message " << message;
        seen = last_statistic();
        for (int i = 0; i < 3; ++i) {
            ULONG64 ts = 0;
            qelacc_timestamp_get(net0(), &ts);
            const ULONG64 after = board->timestamp_now();
            EXPECT_GE(ts, seen);
            EXPECT_GE(ts, last);
            EXPECT_LE(ts, after + (after - first) / 4 + interval);
            last = ts;
        }
    }
}

TEST_F(MachineTest, CalibrationWithoutInterruptsFailsTheStart) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    ASSERT_EQ(sim::machine::suspend(WdfPowerDeviceD3), STATUS_SUCCESS);
    sim::machine::board(0)->suppress_interrupts(true);
    standin_reset();
    sim::kernel::DebugCapture out;
    EXPECT_NE(sim::machine::resume(), STATUS_SUCCESS);
    EXPECT_TRUE(out.contains("Timer calibration failed!\n"));
    EXPECT_TRUE(out.contains("Most likely no IRQs.\n"));
    EXPECT_TRUE(out.contains("msgid0: 0x08\n"));
    // The ring dump: memory block, counters and the eight newest slots of ring 0.
    EXPECT_TRUE(out.contains("qelACC busmaster info\nBusmaster memory addresses:\n"));
    EXPECT_TRUE(out.contains("Current IRQ counter:\n"));
    EXPECT_TRUE(out.contains("Ringbuffer #0, Overview ("));
    EXPECT_FALSE(out.contains("Ringbuffer #1"));
    size_t slots = 0;
    for (const std::string &line : out.lines())
        slots += line.size() > 5 && line.compare(3, 2, "> ") == 0 && line.rfind("Tag> ", 0) != 0;
    EXPECT_EQ(slots, 8u);
}

// The ticks of the calibration come late, as on a busy machine: the board holds ring 0 full well
// beyond the start's own few milliseconds of ticks. The start waits for them; the latency is the
// one the board measured when the timer fired.
TEST_F(MachineTest, TheStartWaitsForLateCalibrationTicks) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    sim::board::Board *board = sim::machine::board(0);
    ASSERT_NE(board, nullptr);
    ASSERT_EQ(sim::machine::suspend(WdfPowerDeviceD3), STATUS_SUCCESS);
    board->hold_ring_full(0, true);
    NTSTATUS resumed = STATUS_PENDING;
    std::thread resume([&] { resumed = sim::machine::resume(); });
    // The calibration timer is set: the board's compare register holds its expiry.
    const auto compare_set = [board] {
        return board->mmio_read(QELACC_OV_COMPARE_LOW, 4) != 0xFFFFFFFFu ||
               board->mmio_read(QELACC_OV_COMPARE_HIGH, 4) != 0xFFFFFFFFu;
    };
    EXPECT_TRUE(eventually(compare_set));
    // Twenty times the ticks' own time; the board measured the first one when it fired.
    const auto held = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(200ms);
    board->hold_ring_full(0, false);
    const auto waited = std::chrono::steady_clock::now() - held;
    resume.join();
    EXPECT_EQ(resumed, STATUS_SUCCESS);
    EXPECT_EQ(card()->calib_remaining, 0u);
    const ULONG64 waited_units = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count() * (1ull << 32) /
                                 1'000'000'000ull;
    EXPECT_LT(ULONG64{card()->calib_min}, waited_units) << "the latency the board measured, not the wait";
}

TEST_F(MachineTest, TimersSetBeforeASleepFireAfterTheReturn) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    Fired later;
    OSIF_TIMER t{};
    ASSERT_EQ(osif_timer_ops.timer_create(&t, on_fire, &later, net0()), STATUS_SUCCESS);
    ASSERT_EQ(osif_timer_ops.timer_set(&t, 600000), STATUS_SUCCESS);
    // As if frames had passed through the FIFOs before the sleep.
    for (ULONG i = 0; i < card()->can_core_count; ++i) {
        OsifMutexGuard lock(&card()->nets[i]->mutex);
        TX_FIFO &f = card()->nets[i]->ctrl->fifo;
        f.read_index = f.write_index = 5;
    }
    ASSERT_EQ(sim::machine::suspend(WdfPowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(later.runs.load(), 0);
    ASSERT_EQ(sim::machine::resume(), STATUS_SUCCESS);
    EXPECT_TRUE(eventually([&] { return later.runs.load() == 1; }));
    EXPECT_NE(card()->calib_min, 0xFFFFFFFFu);
    // The nets' FIFO descriptors start empty again.
    for (ULONG i = 0; i < card()->can_core_count; ++i) {
        OsifMutexGuard lock(&card()->nets[i]->mutex);
        EXPECT_EQ(card()->nets[i]->ctrl->fifo.write_index, 0) << i;
    }
    EXPECT_EQ(osif_timer_ops.timer_destroy(&t), STATUS_SUCCESS);
}

}  // namespace
}  // namespace qelacc_test
