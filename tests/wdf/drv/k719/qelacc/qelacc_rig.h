// A simulated board on a bench, reached the way the driver reaches it: its register window mapped
// through MmMapIoSpace, its rings in host memory, a card record and nets made as the driver's
// frame and attach make them. Tests call the board-side functions directly, in their own thread,
// and run ring handlers by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "ctrl_double/manual_timers.h"
#include "ctrl_standin.h"
#include "k719_test/eventually.h"
#include "k719sim/board/board.h"
#include "k719sim/board/register_map.h"
#include "k719sim/bus_control.h"
#include "k719sim/kernel_control.h"
#include "k719sim/wdf_control.h"
#include "nucleus.h"
#include "qelacc.h"

namespace qelacc_test {

inline constexpr uint64_t kDmaBase = 0x40000000;

using k719_test::eventually;

// The board's window as a region of the physical address space.
class BoardWindow : public sim::bus::MemoryRegion {
public:
    explicit BoardWindow(sim::board::Board &board) : board_(board) {}
    uint32_t read(uint64_t offset, unsigned size) override {
        return board_.mmio_read(static_cast<uint32_t>(offset), size);
    }
    void write(uint64_t offset, uint32_t value, unsigned size) override {
        board_.mmio_write(static_cast<uint32_t>(offset), value, size);
    }

private:
    sim::board::Board &board_;
};

class Framework;

class Rig {
public:
    explicit Rig(sim::board::BoardConfig config = {});
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    sim::board::Board board;
    PCAN_CARD card() { return card_.get(); }
    PUCHAR bar0() const { return bar0_; }

    // Logical register values as the driver sees them (overview block, core of ring r).
    ULONG ov(ULONG off) { return qelacc_read(bar0_, off); }
    void set_ov(ULONG off, ULONG value) { qelacc_write(bar0_, off, value); }
    ULONG core(unsigned ring, ULONG off) { return qelacc_read(bar0_ + ring * QELACC_CORE_STRIDE, off); }
    void set_core(unsigned ring, ULONG off, ULONG value) { qelacc_write(bar0_ + ring * QELACC_CORE_STRIDE, off, value); }

    // The attach's first steps: FPGA reset and release, core counts, timestamp frequency.
    void reset_fpga();
    // reset_fpga, then the probe.
    NTSTATUS probe();
    // Ring window in host memory: ring host records (without procedures), DMA base, ring mask.
    void rings();
    // The FPGA runs and writes its rings; `timer` lets the hardware timer fire.
    void run(bool timer = false);
    // One net per core as the frame and the attach make them; with `attach` the nucleus node and
    // the controller node are attached too (on a framework device of the rig's own when the card
    // has none: the controller node's deferred procedure needs one).
    void make_nets(bool attach);
    PCAN_NODE net(unsigned index) { return nets_.at(index).get(); }
    size_t net_count() const { return nets_.size(); }
    void detach_nets();

    // Ring memory as the driver reads it.
    PBM_MSG ring_slot(unsigned ring, unsigned index);
    ULONG counter(unsigned ring);
    // Queues a message for ring r as the FPGA writes it and waits until it is in host memory.
    void inject(unsigned ring, const BM_MSG &msg);

private:
    BoardWindow window_;
    sim::board::HostMemoryMap host_;
    std::byte *memory_ = nullptr;
    uint64_t physical_;
    PUCHAR bar0_ = nullptr;
    BOARD_DESC row_{};
    std::unique_ptr<CAN_CARD> card_;
    std::vector<std::unique_ptr<CAN_NODE>> nets_;
    std::unique_ptr<Framework> framework_;
};

// Records that reached the net's done-queue, taken off it: receive buffers go back to the free
// list, transmit entries are only unlinked (their status is kept in `status`).
struct Done {
    NUC_MSG msg;
    ULONG kind;
    ULONG status;
    PNUC_TX_ENTRY entry;
};
std::vector<Done> take_done(PCAN_NODE node);
// A backend that collects what the ring handler hands over (the net mutex is held).
void recording_backend(PCAN_NODE node);
std::vector<Done> recorded(PCAN_NODE node);
size_t recorded_runs(PCAN_NODE node);
// Makes the net's backend the recording one.
void record_backend(PCAN_NODE node);

// Message builders, as the FPGA writes them.
BM_MSG rx_msg(ULONG id, UCHAR len, ULONG data0 = 0, ULONG data1 = 0, ULONG64 timestamp = 0, UCHAR fd = 0);
BM_MSG tx_done_msg(UCHAR slot, UCHAR len, ULONG64 timestamp, ULONG id = 0x123);
BM_MSG status_msg(UCHAR id, ULONG status, ULONG64 timestamp = 0, UCHAR info = 0, ULONG word20 = 0);
BM_MSG abort_msg(USHORT tx_mask, USHORT ts_mask, ULONG64 timestamp);

// A driver object and a device for framework objects (deferred procedures, timers) of tests that
// run without the machine.
class Framework {
public:
    Framework();
    ~Framework();
    Framework(const Framework &) = delete;
    Framework &operator=(const Framework &) = delete;
    WDFDEVICE device() const { return device_; }

private:
    DRIVER_OBJECT wdm_{};
    WDFDRIVER driver_{};
    WDFDEVICE device_{};
};

class QelaccTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

};

// The nets a test's rig gets: none, made as the frame and the attach make them, or attached to
// the nucleus and the controller node too.
enum class RigNets { none, made, attached };

// How far a test's rig is brought after the probe.
struct RigSteps {
    bool manual_timers = false;  // the test's timer provider, installed before the rig is made
    bool rings = false;          // the ring window in host memory
    bool run = false;            // the FPGA runs (its timer stays off)
    RigNets nets = RigNets::none;
};

// A test on one rig of its own.
class RigTest : public QelaccTest {
protected:
    // The rig goes before the timer provider.
    void TearDown() override;

    // Makes the rig on a board with `config`, probes it and takes `steps`; with attached nets,
    // net_ and ctrl_ are the first net and its controller node. A failed probe is a fatal failure
    // (call it inside ASSERT_NO_FATAL_FAILURE).
    void make_rig(RigSteps steps, sim::board::BoardConfig config = {});
    // The controller node of net_ takes its receive buffer, as the first open gives it.
    void take_rx_buffer();

    std::unique_ptr<ctrl_double::ManualTimers> timers_;
    std::unique_ptr<Rig> rig_;
    PCAN_NODE net_ = nullptr;
    PCTRL_NODE ctrl_ = nullptr;
};

// Cleared transmit entries as the nucleus's queues hold them, for tests that queue them by hand.
void init_tx_entries(std::span<NUC_TX_ENTRY> entries);

}  // namespace qelacc_test
