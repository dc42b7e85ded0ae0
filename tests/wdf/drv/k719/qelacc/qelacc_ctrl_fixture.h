// A simulated board with its nets attached to the nucleus and the controller node, a test peer
// on the bus of the first CAN core, transmit entries queued into the nucleus's queues by hand,
// and the ring handler of the first net run in the test's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "k719sim/board/can_peer.h"
#include "qelacc_rig.h"
#include "telvo_result.h"

namespace qelacc_test {

// 500 kbit/s at the board's 80 MHz (CAN FD register word: prescaler 10, 16 clocks per bit).
inline constexpr ULONG k500kNominal = 0x8003090A;
inline constexpr ULONG kNoBitRate = 0x7FFFFFFF;

class CtrlTest : public RigTest {
protected:
    static constexpr size_t kEntries = 64;

    void SetUp() override {
        RigTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(
            make_rig({.manual_timers = true, .rings = true, .run = true, .nets = RigNets::attached}));
        ASSERT_NE(ctrl_, nullptr);
        take_rx_buffer();
        record_backend(net_);
        entries_ = std::make_unique<NUC_TX_ENTRY[]>(kEntries);
        init_tx_entries({entries_.get(), kEntries});
    }
    void TearDown() override {
        if (bus_) {
            bus_->detach(rig_->board.can_port(0));
            if (peer_) bus_->detach(*peer_);
        }
        bus_.reset();
        peer_.reset();
        RigTest::TearDown();
    }

    // The core's bus with a test peer at 500 kbit/s.
    void join_bus(sim::board::CanPeerOptions options = {}) {
        bus_ = std::make_unique<sim::board::CanBus>();
        peer_ = std::make_unique<sim::board::CanTestPeer>(options);
        bus_->attach(rig_->board.can_port(0));
        bus_->attach(*peer_);
    }
    NTSTATUS set_rate(ULONG nominal = k500kNominal, ULONG flags = 0) {
        NUC_FD_REGSET regs{nominal, kNoBitRate, flags, 0};
        OsifMutexGuard lock(&net_->mutex);
        return qelacc_set_baud_fd(net_, &regs);
    }

    // Entry i as a frame to send.
    PNUC_TX_ENTRY frame(size_t i, ULONG id, UCHAR len, ULONG64 due = 0) {
        NUC_TX_ENTRY &e = entries_[i];
        e.msg.id = id;
        e.msg.len = len;
        for (size_t b = 0; b < sizeof e.msg.data; ++b) e.msg.data[b] = static_cast<UCHAR>(i * 7 + b);
        e.msg.timestamp = due;
        return &e;
    }
    // Appends entries to the nucleus's transmit queue (or its timestamped-transmit queue).
    void queue(std::initializer_list<PNUC_TX_ENTRY> entries, bool timestamped = false) {
        OsifMutexGuard lock(&net_->mutex);
        PNUC_NODE n = net_->nucleus;
        for (PNUC_TX_ENTRY e : entries) nuc_list_append(timestamped ? &n->txq_ts.head : &n->txq.head, &e->elem);
    }
    void kick() {
        OsifMutexGuard lock(&net_->mutex);
        qelacc_tx_kick(net_);
    }
    NTSTATUS abort(PNUC_TX_ENTRY e, NTSTATUS status) {
        OsifMutexGuard lock(&net_->mutex);
        return qelacc_tx_abort(net_, e, status);
    }
    void handle() { ctrl_dpc_can(&rig_->card()->nets[0]); }
    // Runs the ring handler until `done` holds; false after two seconds.
    bool pump(const std::function<bool()> &done) {
        return eventually(
            [&] {
                handle();
                return done();
            },
            std::chrono::seconds(10));
    }
    // Transmit entries that completed so far, in completion order.
    std::vector<Done> completed() {
        std::vector<Done> out;
        for (const Done &d : recorded(net_))
            if (d.kind == NUC_KIND_TX) out.push_back(d);
        return out;
    }
    bool completed_count(size_t n) {
        return pump([&] { return completed().size() >= n; });
    }
    ULONG core(ULONG off) { return rig_->core(1, off); }
    ULONG hw_level(bool timestamped = false) {
        return (core(timestamped ? QELACC_CAN_TS_STATUS : QELACC_CAN_TX_STATUS) >> 16) & 0xFF;
    }

    std::unique_ptr<sim::board::CanBus> bus_;
    std::unique_ptr<sim::board::CanTestPeer> peer_;
    std::unique_ptr<NUC_TX_ENTRY[]> entries_;
};

}  // namespace qelacc_test
