// What the benchmarks that run the board layer in their own thread stand on: the kernel stand-in
// quiet, the manual timer provider, and a rig's card brought up as the driver brings it up (the
// board probed, its ring window mapped, MSI on, the nets made and attached), with the board's
// FPGA running or not; and the FPGA's side of a transmit FIFO for the runs that write its
// completions into the ring themselves.
#pragma once

#include "ctrl_double/manual_timers.h"
#include "hot_path_meter.h"
#include "qelacc_rig.h"

namespace qelacc_bench {

class DriverCard {
public:
    // With `run_board`, the FPGA runs (and writes the rings) before the nets are made.
    explicit DriverCard(bool run_board = false) {
        if (rig_.probe() != STATUS_SUCCESS) return;
        rig_.rings();
        rig_.card()->msi = 1;
        if (run_board) rig_.run();
        rig_.make_nets(true);
        ok_ = true;
    }
    DriverCard(const DriverCard &) = delete;
    DriverCard &operator=(const DriverCard &) = delete;

    // False when the board did not probe.
    bool ok() const { return ok_; }
    qelacc_test::Rig &rig() { return rig_; }
    PCAN_CARD card() { return rig_.card(); }
    PCAN_NODE net(unsigned index) { return rig_.net(index); }

private:
    struct Quiet {
        Quiet() { quiet_kernel(); }
    } quiet_;  // first: the kernel stand-in is reset before the rest is made
    ctrl_double::ManualTimers timers_;
    qelacc_test::Rig rig_;
    bool ok_ = false;
};

// Calls `each(slot, frame)` for every slot of a transmit FIFO that holds a frame, oldest first;
// the caller holds the net's mutex.
template <typename Each>
void for_each_in_flight(const TX_FIFO &fifo, Each each) {
    for (LONG k = 0; k < fifo.count; ++k) {
        const ULONG slot = (static_cast<ULONG>(fifo.read_index) + static_cast<ULONG>(k)) % TX_FIFO_SLOTS;
        if (const PNUC_MSG m = fifo.entries[slot]) each(slot, *m);
    }
}

// The completion message the core writes into the ring once it has sent the frame of `slot`.
inline BM_MSG tx_done_message(const NUC_MSG &m, ULONG slot, ULONG data0, ULONG data1, ULONG64 ts, UCHAR fd = 0) {
    BM_MSG done =
        qelacc_test::rx_msg(m.id, static_cast<UCHAR>((m.len & BM_LEN_DLC) | BM_LEN_TX_DONE), data0, data1, ts, fd);
    done.rxtx.slot = static_cast<UCHAR>(slot);
    return done;
}

}  // namespace qelacc_bench
