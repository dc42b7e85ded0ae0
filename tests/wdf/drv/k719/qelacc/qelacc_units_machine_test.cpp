// The board's units in the whole driver on the simulated machine: LIN transfers of a nucleus
// handle with a peer on the LIN bus (the ring thread runs the LIN handler, the nucleus answers
// or lets the core receive), timeslice commands written as event records on a CAN net, and the
// error-injection and I/O-port commands through the controller command dispatcher with two opens.
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "k719sim/board/lin_bus.h"
#include "k719sim/board/lin_peer.h"
#include "nucleus_commands.h"
#include "qelacc_machine_fixture.h"
#include "qelacc_units.h"
#include "qelcan_entry.h"

namespace qelacc_test {
namespace {

using namespace std::chrono_literals;

constexpr ULONG kBaud19200 = 260;  // LIN prescaler at 80 MHz

// Fixture for tests on the booted simulated machine, each working through one or two nucleus
// handles. Whatever touches a net runs under that net's mutex, because the driver's own threads
// work on the same state meanwhile. Results that arrive from those threads are polled for with
// eventually() instead of being read once.
class UnitsMachineTest : public MachineFixture {
protected:
    void SetUp() override {
        MachineFixture::SetUp();
        // A fatal failure here makes the test framework skip the test body but still run TearDown,
        // which therefore has to cope with a fixture that is only partly set up.
        ASSERT_EQ(boot(), STATUS_SUCCESS);
        card_ = card();
    }
    // The order matters: handles close while the machine still runs, and the peer leaves the bus
    // before it is destroyed, since the bus was given a reference to it. Tests that never call
    // lin_peer() have no peer to detach.
    void TearDown() override {
        close_handles();
        if (peer_) peer_->detach();
        peer_.reset();
        MachineFixture::TearDown();
    }

    // Opens the handle, then registers each id by itself, as a range of one, for data and remote
    // records alike. An ASSERT in here only leaves this helper, so the calling test goes on after
    // a failure.
    void open(NucleusHandle &t, PCAN_NODE net, ULONG flags, std::initializer_list<ULONG> ids) {
        ASSERT_EQ(open_handle(t, net, flags, 16, 64), STATUS_SUCCESS);
        OsifMutexGuard lock(&net->mutex);
        for (ULONG id : ids) {
            // Passed by pointer, so it is set afresh for each id.
            ULONG count = 1;
            ASSERT_EQ(nuc_id_range(&t.h, NUC_MARK_DATA | NUC_MARK_REMOTE, id, &count), STATUS_SUCCESS);
        }
    }
    NTSTATUS send(NucleusHandle &t, const NUC_MSG &msg) {
        {
            // The handle's lock is released before the net mutex is taken. take() nests them the
            // other way, net mutex outside, so holding both here could deadlock.
            std::lock_guard guard(t.lock);
            t.to_send.push_back(msg);
        }
        OsifMutexGuard lock(&t.h.net->mutex);
        ULONG count = 1;
        return nuc_write(&t.h, 0, &count, t.h.ocb);
    }
    // Waits until `wanted` records arrived that `match` accepts; returns them.
    template <typename M>
    std::vector<NUC_MSG> take(NucleusHandle &t, size_t wanted, M match) {
        // On a time-out the records found so far are returned, so callers check the size before
        // they index.
        std::vector<NUC_MSG> out;
        eventually([&] {
            OsifMutexGuard lock(&t.h.net->mutex);
            ULONG count = 16;
            nuc_take(&t.h, 0, &count, t.h.ocb);
            std::lock_guard guard(t.lock);
            // t.taken keeps the records of earlier polls and is scanned from its start each time;
            // without the clear, a record found in one poll would be counted again in the next.
            out.clear();
            for (const NUC_MSG &m : t.taken)
                if (match(m)) out.push_back(m);
            return out.size() >= wanted;
        });
        return out;
    }
    // The count runs over the whole life of the handle, so a test waits for its total so far and
    // not for one more.
    size_t writes(NucleusHandle &t) {
        std::lock_guard guard(t.lock);
        return t.writes_done.size();
    }
    PCAN_NODE lin_net() { return k719_test::present(card_->nets[card_->first_lin_net], "the LIN net"); }
    void lin_peer() {
        {
            PCAN_NODE net = lin_net();
            OsifMutexGuard lock(&net->mutex);
            ASSERT_EQ(qelacc_set_baud(net, kBaud19200), STATUS_SUCCESS);
            net->nucleus->bitrate.baud_code = kBaud19200;  // as the bit-rate command leaves it
        }
        peer_ = std::make_unique<sim::board::LinTestPeer>(sim::board::BitRate::bps(19'200));
        sim::machine::lin_bus(0)->attach(*peer_);
    }
    // Runs a controller command as the given handle: both its net and the handle itself reach the
    // dispatcher, which lets tests tell one open from another. The length the dispatcher writes
    // back is dropped, so only status and output contents can be checked.
    NTSTATUS ctrl(NucleusHandle &t, ULONG command, PVOID in, ULONG in_len, PVOID out = nullptr, ULONG out_len = 0) {
        OsifMutexGuard lock(&t.h.net->mutex);
        ULONG len = out_len;
        return qelacc_ctrl_ioctl(t.h.net, &t.h, nullptr, command, in, in_len, out, &len);
    }

    PCAN_CARD card_ = nullptr;
    NucleusHandle a_;
    NucleusHandle b_;
    std::unique_ptr<sim::board::LinTestPeer> peer_;
};

// The length is not derived from the data: a LIN header is a record with CAN_LEN_RTR and no bytes.
// Fields and data bytes not given stay zero.
NUC_MSG record(ULONG id, UCHAR len, std::initializer_list<UCHAR> data = {}) {
    NUC_MSG m{};
    m.id = id;
    m.len = len;
    size_t i = 0;
    for (UCHAR b : data) m.data[i++] = b;
    return m;
}

TEST_F(UnitsMachineTest, LinHeaderOfAHandleIsAnsweredByThePeer) {
    ASSERT_GE(card_->first_lin_net, 0);
    open(a_, lin_net(), CAN_MODE_LIN, {0x3C});
    lin_peer();
    peer_->set_response(0x3C, {0x11, 0x22, 0x33, 0x44});
    ASSERT_EQ(send(a_, record(0x3C, CAN_LEN_RTR)), STATUS_SUCCESS);
    // Matching on the length as well as the id picks out the four-byte response, so a record of
    // the header itself, with the same id, would not satisfy the wait.
    const auto got = take(a_, 1, [](const NUC_MSG &m) { return m.id == 0x3C && m.len == 4; });
    ASSERT_EQ(got.size(), 1u) << "the peer's response";
    EXPECT_EQ(got[0].data[0], 0x11);
    EXPECT_EQ(got[0].data[3], 0x44);
    ASSERT_TRUE(eventually([&] { return writes(a_) == 1; }));
    EXPECT_EQ(a_.writes_done[0].first, STATUS_SUCCESS);
    const auto events = peer_->events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events[0].header);
    EXPECT_EQ(events[0].id, 0x3C);
    EXPECT_GT(handler_runs(lin_net()), 0u) << "the LIN ring's thread ran the handler";
}

TEST_F(UnitsMachineTest, LinHeaderOfThePeerIsReceivedAndItsResponseToo) {
    open(a_, lin_net(), CAN_MODE_LIN, {0x21, 0x22});
    lin_peer();
    // Nobody on the net answers 0x21 but the peer itself.
    peer_->set_response(0x21, {7, 8});
    peer_->send_header(0x21);
    // One header gives two records with the same id: first the header as a remote record, then the
    // response with its two bytes.
    auto got = take(a_, 2, [](const NUC_MSG &m) { return m.id == 0x21; });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].len, CAN_LEN_RTR);
    EXPECT_EQ(got[1].len, 2);
    EXPECT_EQ(got[1].data[1], 8);
    // A header that nobody answers: the net receives it, and is idle again after the empty
    // response phase.
    peer_->send_header(0x22);
    got = take(a_, 1, [](const NUC_MSG &m) { return m.id == 0x22; });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(eventually([&] { return peer_->events().size() >= 4; }));
    EXPECT_TRUE(eventually([&] {
        OsifMutexGuard lock(&lin_net()->mutex);
        return lin_net()->ctrl->lin_state == 0;
    }));
}

TEST_F(UnitsMachineTest, LinHeaderThatTimesOutIsCancelledInTheCore) {
    open(a_, lin_net(), CAN_MODE_LIN, {});
    lin_peer();
    {
        // The core has no bit rate: the header never goes out.
        OsifMutexGuard lock(&lin_net()->mutex);
        // This has to follow lin_peer(), which sets a working rate.
        qelacc_write8(lin_net()->core_regs, QELACC_LIN_RATE_LOW, 0);
        qelacc_write8(lin_net()->core_regs, QELACC_LIN_RATE_HIGH, 0);
    }
    {
        std::lock_guard guard(a_.lock);
        a_.to_send.push_back(record(0x3C, CAN_LEN_RTR));
    }
    {
        // Written out instead of using send(), which passes 0 where this passes 50 for the
        // time-out. Keeping the mutex until the state is checked stops the handler from changing
        // it in between.
        OsifMutexGuard lock(&lin_net()->mutex);
        ULONG count = 1;
        ASSERT_EQ(nuc_write(&a_.h, 50, &count, a_.h.ocb), STATUS_SUCCESS);
        EXPECT_EQ(lin_net()->ctrl->lin_state, 1);
    }
    ASSERT_TRUE(eventually([&] { return writes(a_) == 1; }));
    OsifMutexGuard lock(&lin_net()->mutex);
    EXPECT_EQ(qelacc_read(lin_net()->core_regs, 0x14) & 0xFF, 0u) << "control: cancel";
    EXPECT_EQ(lin_net()->ctrl->lin_pending, nullptr) << "completed by the core's report";
    EXPECT_EQ(lin_net()->ctrl->lin_state, 0);
}

TEST_F(UnitsMachineTest, TimesliceIntervalWrittenAndReadAsEventRecords) {
    PCAN_NODE net = card_->nets[1];
    open(a_, net, 0, {CAN_EVENT_GET_TIMESLICE});
    // The eight bytes are two little-endian 32-bit words: 10 00 00 00 is 0x10 and lands in
    // register 0x20, 01 00 00 00 is 1 and lands in 0x24.
    ASSERT_EQ(send(a_, record(CAN_EVENT_SET_TIMESLICE, 8, {0x10, 0, 0, 0, 1, 0, 0, 0})), STATUS_SUCCESS);
    ASSERT_TRUE(eventually([&] { return writes(a_) == 1; }));
    EXPECT_EQ(a_.writes_done[0].first, STATUS_SUCCESS);
    EXPECT_EQ(qelacc_read(net->core_regs, 0x20), 0x10u);
    EXPECT_EQ(qelacc_read(net->core_regs, 0x24), 1u);
    // The answer comes back as a received record, which is why open() registered this id.
    ASSERT_EQ(send(a_, record(CAN_EVENT_GET_TIMESLICE, 0)), STATUS_SUCCESS);
    const auto got = take(a_, 1, [](const NUC_MSG &m) { return m.id == CAN_EVENT_GET_TIMESLICE; });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].len, 8);
    const UCHAR want[8] = {0x10, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(got[0].data, want, 8), 0);
    // A unit command the board does not take is refused.
    ASSERT_EQ(send(a_, record(0x400000A8, 0)), STATUS_SUCCESS);
    // The set, the get and this command make three writes, so the refused one has index 2. The
    // refusal shows only in its completion; nuc_write itself succeeded.
    ASSERT_TRUE(eventually([&] { return writes(a_) == 3; }));
    EXPECT_EQ(a_.writes_done[2].first, STATUS_INVALID_PARAMETER);
}

TEST_F(UnitsMachineTest, ErrorInjectionUnitsBelongToTheOpenThatAllocatedThem) {
    open(a_, card_->nets[0], 0, {});
    open(b_, card_->nets[1], 0, {});
    ULONG ha = 0;
    ASSERT_EQ(ctrl(a_, 18, nullptr, 0, &ha, sizeof ha), STATUS_SUCCESS);
    EXPECT_EQ(ha, CAN_EI_HANDLE_TAG);
    ULONG hb = 0;
    ASSERT_EQ(ctrl(b_, 18, nullptr, 0, &hb, sizeof hb), STATUS_SUCCESS);
    // The handle is the tag plus the unit number. The second open sits on another net and still
    // gets unit 1, so the units are shared across the card.
    EXPECT_EQ(hb, CAN_EI_HANDLE_TAG + 1);

    CanEiConfig config{};
    config.handle = ha;
    EXPECT_EQ(ctrl(b_, 21, &config, sizeof config), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ctrl(a_, 21, &config, sizeof config), STATUS_SUCCESS);
    EXPECT_EQ(ctrl(b_, 22, &ha, sizeof ha), STATUS_INVALID_PARAMETER);
    CanEiInfo info{};
    // A query with another open's handle succeeds but reports the unit as not owned, whereas
    // commands 21 and 22 refuse it.
    ASSERT_EQ(ctrl(b_, 20, &ha, sizeof ha, &info, sizeof info), STATUS_SUCCESS);
    EXPECT_EQ(info.unit, CAN_EI_NOT_OWNED);
    ASSERT_EQ(ctrl(a_, 20, &ha, sizeof ha, &info, sizeof info), STATUS_SUCCESS);
    EXPECT_EQ(info.unit, 0);
    EXPECT_EQ(info.unit_count, 4);
    // Four units less the one held by each open.
    EXPECT_EQ(info.free_count, 2);

    // The close of the first open gives its unit back.
    {
        OsifMutexGuard lock(&a_.h.net->mutex);
        EXPECT_EQ(nuc_handle_close(&a_.h), STATUS_SUCCESS);
    }
    EXPECT_EQ(card_->ei_allocated, 1);
    EXPECT_EQ(card_->ei_owner[0], nullptr);
    ULONG again = 0;
    ASSERT_EQ(ctrl(b_, 18, nullptr, 0, &again, sizeof again), STATUS_SUCCESS);
    // Unit 0 is handed out again although unit 1 is still in use: allocation reuses the freed slot
    // instead of counting on.
    EXPECT_EQ(again, CAN_EI_HANDLE_TAG);
}

TEST_F(UnitsMachineTest, IoPortsThroughTheDispatcher) {
    open(a_, card_->nets[0], 0, {});
    open(b_, card_->nets[1], 0, {});
    CanIoPort port{};
    port.port = 2;
    // Only level and direction are marked as given; the switch value is left out and reads back as
    // off below.
    port.attr = CAN_IO_ATTR_LEVEL | CAN_IO_ATTR_DIRECTION;
    port.level = 1;
    port.direction = CAN_IO_DIRECTION_32;
    EXPECT_EQ(ctrl(a_, 42, &port, sizeof port), STATUS_SUCCESS);
    EXPECT_EQ(ctrl(b_, 42, &port, sizeof port), STATUS_NOT_SUPPORTED) << "only the card's first net";
    CanIoPort in{};
    in.port = 2;
    // Zeroed and separate from the input, so the values checked below must come from the driver.
    CanIoPort out{};
    ASSERT_EQ(ctrl(a_, 43, &in, sizeof in, &out, sizeof out), STATUS_SUCCESS);
    EXPECT_EQ(out.port, 2);
    EXPECT_EQ(out.attr, CAN_IO_ATTR_ALL);
    EXPECT_EQ(out.level, 1);
    EXPECT_EQ(out.direction, CAN_IO_DIRECTION_32);
    EXPECT_EQ(out.switch_value, CAN_IO_SWITCH_OFF);
    // Port 2 is bit 2 of the register, so the expected word is 4 and no other port's bit may be
    // set.
    EXPECT_EQ(qelacc_read_le(card_->io_regs, 0x10), 1u << 2);
}

}  // namespace
}  // namespace qelacc_test
