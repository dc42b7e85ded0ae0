// The board's units beside the CAN cores against the simulated board: timeslice and GPIO event
// commands, error-injection units with their owners, and the I/O port attributes.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "nucleus_list.h"
#include "qelacc_rig.h"
#include "qelacc_units.h"

namespace qelacc_test {
namespace {

constexpr ULONG kTag = CAN_EI_HANDLE_TAG;

class UnitsTest : public RigTest {
protected:
    void TearDown() override {
        // The test's entries leave the nucleus's lists before the nets go.
        for (auto &e : entries_)
            if (nuc_link_on_list(&e.elem.link)) nuc_list_unlink(&e.elem.link);
        RigTest::TearDown();
    }

    void make(sim::board::BoardConfig config = {}) {
        ASSERT_NO_FATAL_FAILURE(make_rig(
            {.manual_timers = true, .rings = true, .run = true, .nets = RigNets::attached}, std::move(config)));
        PCAN_CARD card = rig_->card();
        ei_ = rig_->bar0() + (card->highest_ring + 1) * QELACC_CORE_STRIDE;
        for (size_t i = 0; i < rig_->net_count(); ++i) {
            PCAN_NODE net = rig_->net(static_cast<unsigned>(i));
            net->ei_regs = ei_;  // as the board attach gives every CAN net
            record_backend(net);
        }
        // The net that serves the GPIO unit.
        rig_->net(0)->features |= card->flags & CAN_FEATURE_GPIO;
        init_tx_entries(entries_);
    }

    // An event record in flight on `net`, handed to `handler` as the FIFO fill does.
    ULONG offer(ULONG (*handler)(PCAN_NODE, PNUC_MSG), PCAN_NODE net, ULONG id, std::vector<UCHAR> data,
                int len = -1) {
        PNUC_TX_ENTRY e = &entries_[next_++ % 8];
        std::memset(&e->msg, 0, sizeof e->msg);
        e->msg.id = id;
        e->msg.len = static_cast<UCHAR>(len < 0 ? data.size() : static_cast<size_t>(len));
        if (!data.empty()) std::memcpy(e->msg.data, data.data(), std::min<size_t>(data.size(), 64));
        e->status = 0xFFFFFFFFu;
        OsifMutexGuard lock(&net->mutex);
        nuc_list_append(&net->nucleus->inflight.head, &e->elem);
        const ULONG taken = handler(net, &e->msg);
        if (!taken) nuc_list_unlink(&e->elem.link);
        return taken;
    }
    // What reached the net's backend since the last call.
    std::vector<Done> done(PCAN_NODE net) {
        auto all = recorded(net);
        std::vector<Done> out(all.begin() + static_cast<long>(seen_[net]), all.end());
        seen_[net] = all.size();
        return out;
    }

    ULONG io(ULONG off) { return qelacc_read_le(rig_->card()->io_regs, off); }
    void set_io(ULONG off, ULONG v) { qelacc_write_le(rig_->card()->io_regs, off, v); }
    ULONG ei(ULONG off) { return qelacc_read(ei_, off); }

    PUCHAR ei_ = nullptr;
    NUC_TX_ENTRY entries_[8]{};
    size_t next_ = 0;
    std::map<PCAN_NODE, size_t> seen_;
};

ULONG64 data64(const NUC_MSG &m) {
    ULONG64 v;
    std::memcpy(&v, m.data, 8);
    return v;
}

// ---- Timeslice --------------------------------------------------------------------------------

TEST_F(UnitsTest, TimesliceIntervalAndStartAreWrittenAndReadBack) {
    make();
    PCAN_NODE net = rig_->net(1);
    ASSERT_EQ(offer(qelacc_timeslice_event, net, CAN_EVENT_SET_TIMESLICE, {0x10, 0, 0, 0, 1, 0, 0, 0}), 1u);
    EXPECT_EQ(rig_->core(2, 0x20), 0x10u) << "Timeslice Interval Low";
    EXPECT_EQ(rig_->core(2, 0x24), 1u) << "Timeslice Interval High";
    auto d = done(net);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].kind, NUC_KIND_TX);
    EXPECT_EQ(d[0].status, 0u);
    EXPECT_NE(d[0].msg.timestamp, 0u) << "completed at the current net time";

    ASSERT_EQ(offer(qelacc_timeslice_event, net, CAN_EVENT_GET_TIMESLICE, {}), 1u);
    d = done(net);
    ASSERT_EQ(d.size(), 2u) << "the completion, then the answer";
    EXPECT_EQ(d[0].kind, NUC_KIND_TX);
    EXPECT_EQ(d[1].kind, NUC_KIND_RX);
    EXPECT_EQ(d[1].msg.id, CAN_EVENT_GET_TIMESLICE);
    EXPECT_EQ(d[1].msg.len, 8);
    const UCHAR want[8] = {0x10, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(d[1].msg.data, want, 8), 0);
    EXPECT_NE(d[1].msg.timestamp, 0u);
    ASSERT_NE(net->ctrl->rx_buf, nullptr) << "a fresh buffer took the answer's place";

    // The set commands take bytes 0-7 whatever the length byte says.
    ASSERT_EQ(offer(qelacc_timeslice_event, net, CAN_EVENT_SET_TIMESLICE_START, {1, 2, 3, 4, 5, 6, 7, 8}, 0), 1u);
    EXPECT_EQ(rig_->core(2, 0x18), 0x04030201u);
    EXPECT_EQ(rig_->core(2, 0x1C), 0x08070605u);
    ASSERT_EQ(offer(qelacc_timeslice_event, net, CAN_EVENT_GET_TIMESLICE_START, {}), 1u);
    d = done(net);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[2].msg.id, CAN_EVENT_GET_TIMESLICE_START);
    EXPECT_EQ(data64(d[2].msg), 0x0807060504030201ull);
    EXPECT_EQ(rig_->core(1, 0x20), 0u) << "other nets' cores are untouched";
}

TEST_F(UnitsTest, TimesliceSwitchStartsAndStopsTheCoresTicks) {
    make();
    PCAN_NODE net = rig_->net(0);
    const ULONG64 freq = rig_->card()->ts_freq;
    const ULONG64 interval = freq / 1000;  // 1 ms
    std::vector<UCHAR> bytes(8);
    std::memcpy(bytes.data(), &interval, 8);
    offer(qelacc_timeslice_event, net, CAN_EVENT_SET_TIMESLICE, bytes);
    offer(qelacc_timeslice_event, net, CAN_EVENT_SET_TIMESLICE_START, {0, 0, 0, 0, 0, 0, 0, 0});
    const ULONG before = rig_->counter(1);
    ASSERT_EQ(offer(qelacc_timeslice_event, net, CAN_EVENT_TIMESLICE_ON, {}), 1u);
    EXPECT_TRUE(rig_->core(1, QELACC_CAN_MODE) & 0x80);
    // The core writes timeslice messages into its ring.
    EXPECT_TRUE(k719_test::eventually([&] {
        const ULONG c = rig_->counter(1);
        for (ULONG k = before & 0xFF; k != (c & 0xFF); k = (k + 1) & 0xFF)
            if (rig_->ring_slot(1, k)->id == BM_MSG_ID_TIMESLICE) return true;
        return false;
    }));
    ASSERT_EQ(offer(qelacc_timeslice_event, net, CAN_EVENT_TIMESLICE_OFF, {}), 1u);
    EXPECT_FALSE(rig_->core(1, QELACC_CAN_MODE) & 0x80);
    for (const Done &d : done(net)) EXPECT_EQ(d.status, 0u);
}

TEST_F(UnitsTest, OtherEventsAreNotTaken) {
    make();
    PCAN_NODE net = rig_->net(0);
    for (ULONG id : {0x400000A0u, 0x400000A1u, 0x400000A8u, 0x400000B1u, CAN_EVENT_GPIO_IN_READ, 0x123u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(offer(qelacc_timeslice_event, net, id, {}), 0u);
    }
    for (ULONG id : {CAN_EVENT_SET_TIMESLICE, 0x400000E5u, 0x400000DFu}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(offer(qelacc_gpio_event, net, id, {}), 0u);
    }
    EXPECT_TRUE(done(net).empty());
}

// ---- GPIO -------------------------------------------------------------------------------------

TEST_F(UnitsTest, GpioMaskedWritesOfBothOutputRegisters) {
    make();
    PCAN_NODE net = rig_->net(0);
    struct Case {
        std::vector<UCHAR> data;
        ULONG want;  // from 0xF0
    };
    const Case cases[] = {
        {{0x0F, 0, 0, 0, 0x05, 0, 0, 0}, 0xF5},  // 32-bit value 0xF, mask 5
        {{0x05, 0x0F, 0x99}, 0xF5},              // 8-bit mask 5, value 0xF
        {{0xFF, 0x00}, 0x00},                    // mask first: clears the low byte
        {{0x05}, 0xF0},                          // too short: nothing written
        {{}, 0xF0},
    };
    for (ULONG reg : {0x10u, 0x18u}) {
        const ULONG id = reg == 0x10 ? CAN_EVENT_GPIO_OUT_SET : CAN_EVENT_GPIO_OUT2_SET;
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << reg << " " << c.data.size());
            set_io(reg, 0xF0);
            ASSERT_EQ(offer(qelacc_gpio_event, net, id, c.data), 1u);
            EXPECT_EQ(io(reg), c.want);
            auto d = done(net);
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(d[0].status, 0u);
        }
    }
}

TEST_F(UnitsTest, GpioConfigurationNeedsFourBytes) {
    make();
    PCAN_NODE net = rig_->net(0);
    set_io(0x08, 0);
    ASSERT_EQ(offer(qelacc_gpio_event, net, CAN_EVENT_GPIO_CONFIG, {0x31, 0x42}), 1u);
    EXPECT_EQ(io(0x08), 0u);
    ASSERT_EQ(offer(qelacc_gpio_event, net, CAN_EVENT_GPIO_CONFIG, {0x31, 0x42, 0x53, 0x64}), 1u);
    EXPECT_EQ(io(0x08), 0x40321u);
    for (const Done &d : done(net)) EXPECT_EQ(d.status, 0u);
}

TEST_F(UnitsTest, GpioReadsAnswerOnlyTheBoardsPorts) {
    sim::board::BoardConfig config;
    config.io.ports = 4;
    make(config);
    PCAN_NODE net = rig_->net(0);
    rig_->board.set_gpio_input(0xFFFFFF5A);
    ASSERT_EQ(offer(qelacc_gpio_event, net, CAN_EVENT_GPIO_IN_READ, {1, 2, 3, 4, 5, 6, 7, 8}, 8), 1u);
    set_io(0x18, 0x1234567C);
    ASSERT_EQ(offer(qelacc_gpio_event, net, CAN_EVENT_GPIO_OUT2_READ, {}), 1u);
    auto d = done(net);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].status, 0u);
    EXPECT_EQ(d[1].msg.id, CAN_EVENT_GPIO_IN_READ);
    EXPECT_EQ(d[1].msg.len, 4);
    const UCHAR want_in[8] = {0x0A, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(d[1].msg.data, want_in, 8), 0);
    EXPECT_EQ(d[3].msg.id, CAN_EVENT_GPIO_OUT2_READ);
    EXPECT_EQ(d[3].msg.data[0], 0x0C);

    // Only the card's first net serves the unit.
    EXPECT_EQ(offer(qelacc_gpio_event, rig_->net(1), CAN_EVENT_GPIO_IN_READ, {}), 0u);
    EXPECT_TRUE(done(rig_->net(1)).empty());
}

// ---- Error injection --------------------------------------------------------------------------

// Two opens of the card.
PCAN_OPEN_HANDLE open_a() {
    static int a;
    return reinterpret_cast<PCAN_OPEN_HANDLE>(&a);
}
PCAN_OPEN_HANDLE open_b() {
    static int b;
    return reinterpret_cast<PCAN_OPEN_HANDLE>(&b);
}

TEST_F(UnitsTest, EiUnitsAreAllocatedLowestFirstAndGivenBack) {
    make();
    PCAN_NODE net = rig_->net(0);
    OsifMutexGuard lock(&net->mutex);
    for (ULONG u = 0; u < 4; ++u) {
        ULONG h = 0xDEAD;
        ASSERT_EQ(qelacc_ei_alloc(net, open_a(), &h), STATUS_SUCCESS);
        EXPECT_EQ(h, kTag + u);
    }
    ULONG h = 0xDEAD;
    EXPECT_EQ(qelacc_ei_alloc(net, open_b(), &h), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(h, 0u);

    // Freeing unit 1: command 1 to it, its configuration word cleared; the next allocation gets it.
    qelacc_write(ei_, 0x00, 1);
    qelacc_write(ei_, 0x10, 0x1234);
    ASSERT_EQ(qelacc_ei_free(net, open_a(), kTag + 1), STATUS_SUCCESS);
    EXPECT_EQ(ei(0x04), 1u << 2);
    EXPECT_EQ(ei(0x00) & 0xFF, 1u);
    EXPECT_EQ(ei(0x10), 0u);
    EXPECT_EQ(qelacc_ei_free(net, open_a(), kTag + 1), STATUS_INVALID_PARAMETER) << "freed already";
    ASSERT_EQ(qelacc_ei_alloc(net, open_b(), &h), STATUS_SUCCESS);
    EXPECT_EQ(h, kTag + 1);
    EXPECT_EQ(rig_->card()->ei_allocated, 4);

    // 255 frees every unit, whoever owns it.
    ASSERT_EQ(qelacc_ei_free(net, open_b(), CAN_EI_HANDLE_ALL), STATUS_SUCCESS);
    EXPECT_EQ(ei(0x04), 0x55555555u);
    EXPECT_EQ(rig_->card()->ei_allocated, 0);
    ASSERT_EQ(qelacc_ei_alloc(net, open_a(), &h), STATUS_SUCCESS);
    EXPECT_EQ(h, kTag);
}

TEST_F(UnitsTest, EiHandleOfAnotherOpenIsRefused) {
    make();
    PCAN_NODE net = rig_->net(1);
    OsifMutexGuard lock(&net->mutex);
    ULONG h = 0;
    ASSERT_EQ(qelacc_ei_alloc(net, open_a(), &h), STATUS_SUCCESS);
    ASSERT_EQ(qelacc_ei_alloc(net, open_a(), &h), STATUS_SUCCESS);
    ASSERT_EQ(h, kTag + 1);
    qelacc_write(ei_, 0x04, 0);

    CanEiConfig config{};
    config.handle = h;
    const ULONG bad[] = {h, kTag + 2, kTag + 16, 0x12340001u, 0x45480001u};
    for (ULONG handle : bad) {
        SCOPED_TRACE(handle);
        PCAN_OPEN_HANDLE caller = handle == h ? open_b() : open_a();
        config.handle = handle;
        EXPECT_EQ(qelacc_ei_configure(net, caller, &config), STATUS_INVALID_PARAMETER);
        for (ULONG code = 1; code <= 3; ++code) EXPECT_EQ(qelacc_ei_command(net, caller, handle, code), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(qelacc_ei_free(net, caller, handle), STATUS_INVALID_PARAMETER);
        CanEiInfo info;
        std::memset(&info, 0xCC, sizeof info);
        EXPECT_EQ(qelacc_ei_info(net, caller, handle, &info), STATUS_SUCCESS);
        EXPECT_EQ(info.handle, handle);
        EXPECT_EQ(info.state, 0xFF);
        EXPECT_EQ(info.unit, 0xFF);
        EXPECT_EQ(info.unit_count, 4);
        EXPECT_EQ(info.free_count, 2);
    }
    EXPECT_EQ(ei(0x04), 0u) << "nothing was written for a refused handle";
    EXPECT_EQ(qelacc_ei_command(net, nullptr, kTag + 3, 1), STATUS_INVALID_PARAMETER)
        << "a caller without an open owns no free unit";
    EXPECT_EQ(rig_->card()->ei_allocated, 2);

    // The owner's commands reach its unit; information shows the unit's state.
    EXPECT_EQ(qelacc_ei_command(net, open_a(), h, 2), STATUS_SUCCESS);
    EXPECT_EQ(ei(0x04), 2u << 2);
    CanEiInfo info;
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(qelacc_ei_info(net, open_a(), h, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.unit, 1);
    EXPECT_EQ(info.state, (ei(0x08) >> 2) & 3);
    EXPECT_EQ(info.state, 1) << "armed";
    EXPECT_EQ(info.reg80, 0x00010000u);
    EXPECT_EQ(info.reg84, 0u);
    const UCHAR zero[110] = {};
    EXPECT_EQ(std::memcmp(info.reserved, zero, sizeof zero), 0);
    EXPECT_EQ(qelacc_ei_command(net, open_a(), h, 3), STATUS_SUCCESS);
    EXPECT_EQ(ei(0x04), 3u << 2);
    EXPECT_EQ(qelacc_ei_command(net, open_a(), h, 1), STATUS_SUCCESS);
    EXPECT_EQ(ei(0x04), 1u << 2);
}

TEST_F(UnitsTest, EiConfigurationLoadsTheSelectedUnit) {
    make();
    PCAN_NODE net = rig_->net(2);
    OsifMutexGuard lock(&net->mutex);
    ULONG h = 0;
    ASSERT_EQ(qelacc_ei_alloc(net, open_a(), &h), STATUS_SUCCESS);
    ASSERT_EQ(qelacc_ei_alloc(net, open_a(), &h), STATUS_SUCCESS);
    CanEiConfig c{};
    c.handle = h;
    c.cfg_bits0_3 = 0xA5;
    c.cfg_bits4_7 = 0x3C;
    c.cfg_bit8 = 0x80;
    c.cfg_bit9 = 0;
    c.cfg_bit13 = 0x03;  // bit 13, and the word at 168 enabled
    c.cfg_bit14 = 0x02;  // bit 0 clear
    c.cfg_bit15 = 0x01;
    c.cfg_bit16 = 0xFF;
    c.reg54_58 = 0x5858585854545454ull;
    for (ULONG i = 0; i < 5; ++i) {
        c.reg14[i] = 0x1400 + i;
        c.reg28[i] = 0x2800 + i;
        c.reg3c[i] = 0x3C00 + i;
        c.reg90[i] = 0x9000 + i;
    }
    c.reg64 = 0x64;
    c.reserved2[0] = 0xEE;
    c.reg68 = 0x68686868;
    c.reg50 = 0x50505050;
    c.reg5c = 0x5C5C5C5C;
    c.reg60 = 0x60606060;
    c.reg6c = 0x6C6C6C6C;
    ASSERT_EQ(qelacc_ei_configure(net, open_a(), &c), STATUS_SUCCESS);
    EXPECT_EQ(ei(0x00) & 0xFF, 1u) << "unit 1 selected";
    EXPECT_EQ(ei(0x10), 0x5u | 0xCu << 4 | 1u << 8 | 1u << 13 | 1u << 15 | 1u << 16 | 2u << 24);
    for (ULONG i = 0; i < 5; ++i) {
        EXPECT_EQ(ei(0x14 + 4 * i), 0x1400 + i);
        EXPECT_EQ(ei(0x28 + 4 * i), 0x2800 + i);
        EXPECT_EQ(ei(0x3C + 4 * i), 0x3C00 + i);
        EXPECT_EQ(ei(0x90 + 4 * i), 0x9000 + i);
    }
    EXPECT_EQ(ei(0x50), 0x50505050u);
    EXPECT_EQ(ei(0x54), 0x54545454u);
    EXPECT_EQ(ei(0x58), 0x58585858u);
    EXPECT_EQ(ei(0x5C), 0x5C5C5C5Cu);
    EXPECT_EQ(ei(0x60), 0x60606060u);
    EXPECT_EQ(ei(0x64), 0x64u) << "the byte alone";
    EXPECT_EQ(ei(0x68), 0x68686868u);
    EXPECT_EQ(ei(0x6C), 0x6C6C6C6Cu);

    c.cfg_bit13 = 0x01;
    ASSERT_EQ(qelacc_ei_configure(net, open_a(), &c), STATUS_SUCCESS);
    EXPECT_EQ(ei(0x6C), 0u) << "the word at 168 only when enabled";
    // Unit 0 kept its own configuration.
    qelacc_write(ei_, 0x00, 0);
    EXPECT_EQ(ei(0x10), 0u);
}

TEST_F(UnitsTest, EiNeedsTheBoardsUnit) {
    sim::board::BoardConfig config;
    config.features &= static_cast<uint16_t>(~sim::board::feature::kErrorInjection);
    make(config);
    PCAN_NODE net = rig_->net(0);
    OsifMutexGuard lock(&net->mutex);
    ULONG h = 0xDEAD;
    EXPECT_EQ(qelacc_ei_alloc(net, open_a(), &h), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(h, 0u);
    // A net without the card's error-injection block cannot reach the units.
    net->ei_regs = nullptr;
    rig_->card()->flags |= CAN_FEATURE_ERROR_INJECTION;
    EXPECT_EQ(qelacc_ei_alloc(net, open_a(), &h), STATUS_NOT_SUPPORTED);
    net->ei_regs = ei_;
}

TEST_F(UnitsTest, EiReleaseAtCloseFreesOnlyThatOpensUnits) {
    make();
    PCAN_NODE net = rig_->net(0);
    OsifMutexGuard lock(&net->mutex);
    ULONG h = 0;
    ASSERT_EQ(qelacc_ei_alloc(net, open_a(), &h), STATUS_SUCCESS);  // 0
    ASSERT_EQ(qelacc_ei_alloc(net, open_b(), &h), STATUS_SUCCESS);  // 1
    ASSERT_EQ(qelacc_ei_alloc(net, open_a(), &h), STATUS_SUCCESS);  // 2
    qelacc_ei_release(net, open_a());
    EXPECT_EQ(ei(0x04), 1u << 4) << "command 1, the last to unit 2";
    EXPECT_EQ(rig_->card()->ei_allocated, 1);
    EXPECT_EQ(rig_->card()->ei_owner[1], open_b());
    EXPECT_EQ(rig_->card()->ei_owner[0], nullptr);
    ASSERT_EQ(qelacc_ei_alloc(net, open_b(), &h), STATUS_SUCCESS);
    EXPECT_EQ(h, kTag);
}

TEST_F(UnitsTest, EiUnitsSharedByTheCardsNetsGoToOneOwnerEach) {
    sim::board::BoardConfig config;
    config.ei_units = 16;
    make(config);
    std::atomic<bool> clash{false};
    auto worker = [&](PCAN_NODE net, PCAN_OPEN_HANDLE open) {
        for (int round = 0; round < 200; ++round) {
            std::vector<ULONG> mine;
            OsifMutexGuard lock(&net->mutex);
            for (;;) {
                ULONG h = 0;
                if (qelacc_ei_alloc(net, open, &h) != STATUS_SUCCESS) break;
                mine.push_back(h);
                if (mine.size() == 5) break;
            }
            for (ULONG h : mine) {
                CanEiInfo info;
                if (qelacc_ei_info(net, open, h, &info) != STATUS_SUCCESS || info.unit != (h & 0xFF)) clash = true;
                if (qelacc_ei_free(net, open, h) != STATUS_SUCCESS) clash = true;
            }
        }
    };
    std::thread a(worker, rig_->net(0), open_a());
    std::thread b(worker, rig_->net(1), open_b());
    a.join();
    b.join();
    EXPECT_FALSE(clash);
    EXPECT_EQ(rig_->card()->ei_allocated, 0);
}

// ---- I/O ports --------------------------------------------------------------------------------

CanIoPort port_rec(UCHAR port, USHORT attr) {
    CanIoPort p{};
    p.port = port;
    p.attr = attr;
    return p;
}

TEST_F(UnitsTest, IoPortAttributesAreWrittenAndReadBack) {
    sim::board::BoardConfig config;
    config.io.ports = 20;
    make(config);
    PCAN_NODE net = rig_->net(0);
    OsifMutexGuard lock(&net->mutex);

    CanIoPort p = port_rec(17, CAN_IO_ATTR_MODE);
    p.mode = 2;
    EXPECT_EQ(qelacc_io_set(net, &p), STATUS_SUCCESS);
    EXPECT_EQ(io(0x24), 2u << 2);
    p = port_rec(16, CAN_IO_ATTR_MODE);
    p.mode = 3;
    EXPECT_EQ(qelacc_io_set(net, &p), STATUS_SUCCESS);
    EXPECT_EQ(io(0x24), 2u << 2 | 3u);
    p = port_rec(5, CAN_IO_ATTR_MODE);
    p.mode = 1;
    EXPECT_EQ(qelacc_io_set(net, &p), STATUS_SUCCESS);
    EXPECT_EQ(io(0x20), 1u << 10);

    p = port_rec(3, CAN_IO_ATTR_ALL);
    p.level = 1;
    p.direction = CAN_IO_DIRECTION_32;
    p.switch_value = CAN_IO_SWITCH_ON;
    p.mode = 3;
    p.value = 0xBEEF;
    EXPECT_EQ(qelacc_io_set(net, &p), STATUS_SUCCESS);
    EXPECT_EQ(io(0x10), 1u << 3);
    EXPECT_EQ(io(0x04), 1u << 3);
    EXPECT_EQ(io(0x0C), 1u << 3);
    EXPECT_EQ(io(0x1C), 0xBEEFu);

    CanIoPort got = port_rec(3, 0);
    EXPECT_EQ(qelacc_io_get(net, &got), STATUS_SUCCESS);
    EXPECT_EQ(got.attr, CAN_IO_ATTR_ALL);
    EXPECT_EQ(got.level, 1);
    EXPECT_EQ(got.direction, CAN_IO_DIRECTION_32);
    EXPECT_EQ(got.switch_value, CAN_IO_SWITCH_ON);
    EXPECT_EQ(got.mode, 3);
    EXPECT_EQ(got.value, 0xBEEFu);

    p.level = 0;
    p.direction = CAN_IO_DIRECTION_21;
    p.switch_value = CAN_IO_SWITCH_OFF;
    EXPECT_EQ(qelacc_io_set(net, &p), STATUS_SUCCESS);
    got = port_rec(3, 0);
    EXPECT_EQ(qelacc_io_get(net, &got), STATUS_SUCCESS);
    EXPECT_EQ(got.level, 0);
    EXPECT_EQ(got.direction, CAN_IO_DIRECTION_21);
    EXPECT_EQ(got.switch_value, CAN_IO_SWITCH_OFF);
    got = port_rec(17, 0);
    EXPECT_EQ(qelacc_io_get(net, &got), STATUS_SUCCESS);
    EXPECT_EQ(got.mode, 2);
}

TEST_F(UnitsTest, IoPortBadValuesAreSkippedAndReported) {
    sim::board::BoardConfig config;
    config.io.ports = 8;
    make(config);
    PCAN_NODE net = rig_->net(0);
    OsifMutexGuard lock(&net->mutex);
    struct Case {
        USHORT attr;
        UCHAR level, direction, switch_value, mode;
        ULONG value;
        ULONG reg;   // where the good attribute lands
        ULONG want;  // its value afterwards
    };
    const Case cases[] = {
        {CAN_IO_ATTR_LEVEL | CAN_IO_ATTR_DIRECTION, 2, CAN_IO_DIRECTION_32, 0, 0, 0, 0x04, 1u << 2},
        {CAN_IO_ATTR_DIRECTION | CAN_IO_ATTR_LEVEL, 1, 0x22, 0, 0, 0, 0x10, 1u << 2},
        {CAN_IO_ATTR_SWITCH | CAN_IO_ATTR_MODE, 0, 0, 3, 1, 0, 0x20, 1u << 4},
        {CAN_IO_ATTR_MODE | CAN_IO_ATTR_SWITCH, 0, 0, 1, 4, 0, 0x0C, 1u << 2},
        {CAN_IO_ATTR_VALUE | CAN_IO_ATTR_LEVEL, 1, 0, 0, 0, 0x10000, 0x10, 1u << 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attr);
        for (ULONG off = 0x04; off <= 0x24; off += 4) set_io(off, 0);
        CanIoPort p = port_rec(2, c.attr);
        p.level = c.level;
        p.direction = c.direction;
        p.switch_value = c.switch_value;
        p.mode = c.mode;
        p.value = c.value;
        EXPECT_EQ(qelacc_io_set(net, &p), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(io(c.reg), c.want);
        EXPECT_EQ(io(0x1C), 0u);
    }
    CanIoPort p = port_rec(8, CAN_IO_ATTR_LEVEL);
    EXPECT_EQ(qelacc_io_set(net, &p), STATUS_INVALID_PARAMETER) << "port beyond the count";
    EXPECT_EQ(qelacc_io_get(net, &p), STATUS_INVALID_PARAMETER);
}

TEST_F(UnitsTest, IoPortsOnlyWhatTheUnitSupportsOnTheFirstNet) {
    sim::board::BoardConfig config;
    config.io.features = 0x0F;  // no shared value
    make(config);
    PCAN_NODE net = rig_->net(0);
    {
        OsifMutexGuard lock(&net->mutex);
        CanIoPort p = port_rec(1, CAN_IO_ATTR_LEVEL | CAN_IO_ATTR_VALUE);
        p.level = 1;
        p.value = 7;
        EXPECT_EQ(qelacc_io_set(net, &p), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(io(0x10), 0u) << "nothing written";
        EXPECT_EQ(io(0x1C), 0u);
        CanIoPort got = port_rec(1, 0);
        EXPECT_EQ(qelacc_io_get(net, &got), STATUS_SUCCESS) << "reading does not consult the features";
        EXPECT_EQ(got.attr, CAN_IO_ATTR_ALL);
    }
    PCAN_NODE other = rig_->net(1);
    OsifMutexGuard lock(&other->mutex);
    CanIoPort p = port_rec(1, CAN_IO_ATTR_LEVEL);
    p.level = 1;
    EXPECT_EQ(qelacc_io_set(other, &p), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(qelacc_io_get(other, &p), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(io(0x10), 0u);
}

}  // namespace
}  // namespace qelacc_test
