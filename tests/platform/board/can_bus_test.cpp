// CAN cores and test peers on one bus: wire time, arbitration, acknowledgement, error counters,
// bus-off, transmit FIFOs.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "can_test_util.h"
#include "k719_test/eventually.h"
#include "k719sim/handed_work.h"

namespace sim::board::test {
namespace {

using namespace reg;
using namespace std::chrono_literals;

CanWireFrame frame(uint32_t id, uint8_t dlc = 0, bool extended = false) {
    CanWireFrame f;
    f.id = id;
    f.dlc = dlc;
    f.extended = extended;
    return f;
}

TEST(CanFrameBits, FieldLayoutAndStuffing) {
    struct Case {
        bool extended, fd;
        uint8_t dlc;
        unsigned base;  // bits before stuff bits
    };
    for (const Case c : {Case{false, false, 0, 47}, Case{false, false, 8, 111}, Case{true, false, 8, 131},
                         Case{false, false, 15, 111}, Case{false, true, 8, 116}, Case{true, true, 8, 136},
                         Case{false, true, 10, 52 + 128}, Case{false, true, 15, 52 + 512 + 4},
                         Case{true, true, 15, 72 + 512 + 4}}) {
        CanWireFrame f = frame(0x2AA, c.dlc, c.extended);
        f.fd = c.fd;
        for (unsigned i = 0; i < 64; ++i) f.data[i] = static_cast<uint8_t>(0x5A + 3 * i);
        const CanFrameBits bits = can_frame_bits(f);
        EXPECT_EQ(bits.total - bits.stuff, c.base) << c.extended << c.fd << int(c.dlc);
    }
    // Identifier 0, no data: 34 dominant bits from start of frame to the end of the CRC get a
    // stuff bit after every fifth.
    const CanFrameBits zero = can_frame_bits(frame(0, 0));
    EXPECT_EQ(zero.stuff, 6u);
    EXPECT_EQ(zero.total, 53u);
    // CAN FD: fixed stuff bits in the CRC field, the data phase from ESI to the CRC.
    CanWireFrame fd = frame(0x7FF, 15);
    fd.fd = true;
    fd.brs = true;
    const CanFrameBits fdbits = can_frame_bits(fd);
    EXPECT_GE(fdbits.stuff, 6u);
    EXPECT_GT(fdbits.data_phase, 512u + 21u);
    EXPECT_LT(fdbits.data_phase, fdbits.total);
    // A remote frame carries no data.
    CanWireFrame rtr = frame(0x123, 8);
    rtr.remote = true;
    EXPECT_EQ(can_frame_bits(rtr).total - can_frame_bits(rtr).stuff, 47u);
}

// The frame written out bit by bit and stuffed one bit at a time, as the wire carries it.
CanFrameBits bits_one_by_one(const CanWireFrame &f) {
    std::vector<unsigned> bits;
    const auto field = [&bits](uint32_t v, unsigned width) {
        for (unsigned i = width; i-- > 0;) bits.push_back((v >> i) & 1u);
    };
    const unsigned n = f.length();
    const bool switched = f.fd && f.brs;
    size_t data_phase_from = SIZE_MAX;
    field(0, 1);
    if (f.extended) {
        field((f.id >> 18) & 0x7FF, 11);
        field(3, 2);  // SRR, IDE
        field(f.id & 0x3FFFF, 18);
    } else {
        field(f.id & 0x7FF, 11);
    }
    if (!f.fd) {
        field(f.remote ? 1 : 0, 1);
        field(0, 2);
        field(f.dlc & 0x0F, 4);
        for (unsigned i = 0; i < n; ++i) field(f.data[i], 8);
        uint32_t crc = 0;
        for (const unsigned b : bits) {
            const bool next = (b ^ (crc >> 14)) & 1u;
            crc = (crc << 1) & 0x7FFF;
            if (next) crc ^= 0x4599;
        }
        field(crc, 15);
    } else {
        field(0, 2);  // RRS, IDE or reserved
        field(1, 1);  // FDF
        field(0, 1);  // res
        field(f.brs ? 1 : 0, 1);
        data_phase_from = bits.size();
        field(f.esi ? 1 : 0, 1);
        field(f.dlc & 0x0F, 4);
        for (unsigned i = 0; i < n; ++i) field(f.data[i], 8);
    }
    CanFrameBits out;
    unsigned last = 2, run = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
        const bool data = switched && i >= data_phase_from;
        ++out.total;
        out.data_phase += data;
        run = bits[i] == last ? run + 1 : 1;
        last = bits[i];
        if (run == 5) {
            ++out.stuff;
            ++out.total;
            out.data_phase += data;
            last ^= 1;
            run = 1;
        }
    }
    if (f.fd) {
        const unsigned crc_bits = n > 16 ? 21 : 17, fixed = 1 + (crc_bits - 1) / 4;
        out.total += crc_bits + fixed;
        out.stuff += fixed;
        if (switched) out.data_phase += crc_bits + fixed;
    }
    out.total += 13;
    return out;
}

TEST(CanFrameBits, SameAsOneBitAtATime) {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    const auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (unsigned i = 0; i < 20000; ++i) {
        CanWireFrame f;
        const uint64_t r = next();
        f.extended = r & 1;
        f.fd = r & 2;
        f.brs = f.fd && (r & 4);
        f.esi = f.fd && (r & 8);
        f.remote = !f.fd && (r & 16) && (r & 32);
        f.dlc = static_cast<uint8_t>((r >> 6) & 0x0F);
        f.id = static_cast<uint32_t>(r >> 10) & (f.extended ? 0x1FFFFFFF : 0x7FF);
        // Runs of equal bits are what stuffing is about: half the frames carry few kinds of byte.
        const bool runs = (r >> 40) & 1;
        for (auto &byte : f.data) byte = static_cast<uint8_t>(runs ? ((next() & 3) == 0 ? 0xFF : (next() & 1) ? 0x00 : 0x0F) : next());
        const CanFrameBits want = bits_one_by_one(f), got = can_frame_bits(f);
        ASSERT_EQ(got.total, want.total) << i;
        ASSERT_EQ(got.stuff, want.stuff) << i;
        ASSERT_EQ(got.data_phase, want.data_phase) << i;
    }
}

TEST(CanArbitration, KeyOrder) {
    CanWireFrame rtr = frame(0x100);
    rtr.remote = true;
    EXPECT_LT(can_arbitration_key(frame(0x100)), can_arbitration_key(rtr));
    EXPECT_LT(can_arbitration_key(rtr), can_arbitration_key(frame(0x100u << 18, 0, true)));
    EXPECT_LT(can_arbitration_key(frame(0x0FF)), can_arbitration_key(frame(0x100)));
    EXPECT_LT(can_arbitration_key(frame(0x1, 0, true)), can_arbitration_key(frame(0x2, 0, true)));
}

struct TwoCores : ::testing::Test {
    TwoCores() : rig(config()) {
        rig.start();
        set_bit_rate(rig, 0);
        set_bit_rate(rig, 1);
        bus.attach(rig.board.can_port(0));
        bus.attach(rig.board.can_port(1));
    }
    static BoardConfig config() {
        BoardConfig c;
        c.can_cores = 2;
        c.lin_cores = 0;
        return c;
    }
    Rig rig;
    CanBus bus{true};
};

TEST_F(TwoCores, FramesTakeTheirWireTime) {
    write_frame(rig, 0, TxFrame(0, 0));
    write_frame(rig, 0, TxFrame(0, 0));
    set_mode(rig, 1, kRunning);
    set_mode(rig, 0, kRunning);  // both frames wait: they leave back to back
    ASSERT_TRUE(rig.wait_count(2, 2));
    const auto more = rig.take(2);
    ASSERT_EQ(more.size(), 2u);
    // 53 bits at 500 kbit/s are 106 us, 8480 ticks of the 80 MHz timestamp.
    EXPECT_EQ(more[1].u64(bm::kRxTimestamp) - more[0].u64(bm::kRxTimestamp), 8480u);
    EXPECT_EQ(more[0].u8(bm::kLength), 0);
    // The sender gets both frames back as sent, slots 0 and 1, levels counting down.
    ASSERT_TRUE(rig.wait_count(1, 2));
    const auto done = rig.take(1);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].u8(bm::kLength), bm::kLenTxDone);
    EXPECT_EQ(done[0].u8(bm::kSlot), 0);
    EXPECT_EQ(done[1].u8(bm::kSlot), 1);
    EXPECT_EQ(done[0].u8(bm::kTxLevel), 1);
    EXPECT_EQ(done[1].u8(bm::kTxLevel), 0);
    EXPECT_EQ(done[1].u64(bm::kRxTimestamp), more[1].u64(bm::kRxTimestamp));
    EXPECT_EQ(bus.stats().frames_ok, 2u);
    EXPECT_EQ(bus.stats().bits, 106u);
}

TEST_F(TwoCores, StartOfFrameTimestampsAndFrameContents) {
    set_mode(rig, 1, kRunning | can::kModeLatchSof);
    set_mode(rig, 0, kRunning);
    write_frame(rig, 0, TxFrame(0x20000000 | 0x1ABCDEF, 6, {1, 2, 3, 4, 5, 6}));
    const auto rx = only(rig.take_until(2, BmId::rxtx_done), BmId::rxtx_done);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].u32(bm::kId), 0x21ABCDEFu);
    EXPECT_EQ(rx[0].u8(bm::kLength), 6);
    EXPECT_EQ(rx[0].u32(bm::kData0), 0x04030201u);
    EXPECT_EQ(rx[0].u32(bm::kData1) & 0xFFFF, 0x0605u);
    const auto tx = only(rig.take_until(1, BmId::rxtx_done), BmId::rxtx_done);
    ASSERT_EQ(tx.size(), 1u);
    // The receiver latched at the start of frame, the sender at its end.
    const unsigned bits = bus.stats().bits - 3;
    EXPECT_EQ(tx[0].u64(bm::kRxTimestamp) - rx[0].u64(bm::kRxTimestamp), bits * 160u);
}

TEST_F(TwoCores, CanFdFrameWithDataMessages) {
    set_mode(rig, 1, kRunning);
    set_mode(rig, 0, kRunning);
    TxFrame f(0x123, 15);
    f.fd = f.brs = true;
    for (unsigned i = 0; i < 64; ++i) f.data.push_back(static_cast<uint8_t>(i));
    write_frame(rig, 0, f);
    const auto rx = rig.take_until(2, BmId::rxtx_done);
    ASSERT_EQ(rx.size(), 3u);
    EXPECT_EQ(rx[0].id(), BmId::fd_data_0);
    EXPECT_EQ(rx[0].u8(bm::kFdData), 8);
    EXPECT_EQ(rx[1].id(), BmId::fd_data_1);
    EXPECT_EQ(rx[1].u8(31), 63);
    EXPECT_EQ(rx[2].u8(bm::kLength), 15);
    EXPECT_EQ(rx[2].u8(bm::kFdByte), bm::kFdFrame | bm::kFdBrs);
    // A receiver at another data bit rate only sees errors.
    set_bit_rate(rig, 1, kNominal500k, 0x01010106);  // 4 Mbit/s
    set_mode(rig, 1, kRunning);
    f.single_shot = true;
    write_frame(rig, 0, f);
    const auto errors = only(rig.take_until(2, BmId::bus_error), BmId::bus_error);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].u8(bm::kCapture), bm::kCaptureStuffRx);
    const auto aborted = only(rig.take_until(1, BmId::tx_abort), BmId::tx_abort);
    ASSERT_EQ(aborted.size(), 1u);  // single shot: the core gives up after one error
}

// A port that tells which thread the bus reports frames in.
class BusThreadProbe final : public CanPort {
public:
    ~BusThreadProbe() override { detach(); }
    void poll(uint64_t, CanNodePoll &out) override {
        out.on_bus = true;
        out.nominal = out.data = BitRate::bps(500'000);
    }
    bool started(uint64_t) override { return false; }
    void frame_end(const CanFrameEnd &) override {
        std::lock_guard lock(mutex_);
        thread_ = std::this_thread::get_id();
    }
    std::thread::id thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    std::thread::id thread_;
};

// Records the threads that take the board's interrupts.
class InterruptTakers {
public:
    explicit InterruptTakers(Board &board) {
        board.set_interrupt_handler([this](unsigned) {
            std::lock_guard lock(mutex_);
            takers_.push_back(std::this_thread::get_id());
            return true;
        });
    }
    std::vector<std::thread::id> taken() {
        std::lock_guard lock(mutex_);
        return takers_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        takers_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread::id> takers_;
};

// The thread that puts a frame's messages into the rings takes the interrupt they raise; an
// interrupt that a register write raises is never taken in the writing thread.
TEST(CanBus, TheBusThreadTakesTheInterruptOfItsFramesARegisterWriteNever) {
    BoardConfig cfg;
    cfg.can_cores = 2;
    cfg.lin_cores = 0;
    Rig rig(cfg);
    InterruptTakers takers(rig.board);
    const auto taken = [&] { return takers.taken(); };
    rig.board.configure_msi(true);
    rig.start();
    rig.wl(kBridge + bridge::kIrqEnable, 1);
    rig.board.inject_message(1, BmMessage{});  // waits for the interrupt to open
    rig.w32(ov::kMode, rig.r32(ov::kMode) | ov::kModeMsi | ov::kModeIrq);
    EXPECT_TRUE(k719_test::eventually([&] { return !taken().empty(); }));
    ASSERT_EQ(taken().size(), 1u);
    EXPECT_NE(taken()[0], std::this_thread::get_id());
    rig.take(1);

    set_bit_rate(rig, 0);
    set_bit_rate(rig, 1);
    CanBus bus(false);
    BusThreadProbe probe;
    bus.attach(rig.board.can_port(0));
    bus.attach(rig.board.can_port(1));
    bus.attach(probe);
    set_mode(rig, 1, kRunning);
    set_mode(rig, 0, kRunning);
    write_frame(rig, 0, TxFrame(0x123, 1, {7}));
    ASSERT_TRUE(rig.wait_count(2, 1));
    EXPECT_TRUE(k719_test::eventually([&] { return taken().size() >= 2; }));
    const auto all = taken();
    ASSERT_GE(all.size(), 2u);
    for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], probe.thread()) << "interrupt " << i;
}

// Without wire time, a thread that takes handed work (the kernel stand-in's device-control calls
// and system threads) arbitrates and reports the frames it commits itself, once it holds no lock:
// not inside its register write, and no thread of the bus is woken; it takes their interrupts too.
// With wire time, or in a thread that takes no handed work, the bus thread does.
TEST(CanBus, WithoutWireTimeTheThreadThatCommitsAFrameReportsItWhereItTakesHandedWork) {
    struct Case {
        const char *what;
        bool wire;
        bool takes;
        bool by_writer;
    };
    const Case cases[] = {
        {"no wire time, a thread that takes handed work", false, true, true},
        {"wire time, a thread that takes handed work", true, true, false},
        {"no wire time, a thread that takes none", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BoardConfig cfg;
        cfg.can_cores = 2;
        cfg.lin_cores = 0;
        Rig rig(cfg);
        InterruptTakers takers(rig.board);
        rig.board.configure_msi(true);
        rig.start(ov::kModeMsi | ov::kModeIrq);
        rig.wl(kBridge + bridge::kIrqEnable, 1);
        set_bit_rate(rig, 0);
        set_bit_rate(rig, 1);
        CanBus bus(c.wire);
        BusThreadProbe probe;
        bus.attach(rig.board.can_port(0));
        bus.attach(rig.board.can_port(1));
        bus.attach(probe);
        set_mode(rig, 1, kRunning);
        set_mode(rig, 0, kRunning);
        // The first frame may still meet the bus thread in the step that the set-up woke it for.
        write_frame(rig, 0, TxFrame(0x100, 0));
        ASSERT_TRUE(rig.wait_count(2, 1));
        rig.take(2);
        ASSERT_TRUE(k719_test::eventually([&] { return !takers.taken().empty(); }));
        takers.clear();

        std::thread::id writer;
        uint32_t reported_in_the_write = 0;
        std::thread([&] {
            writer = std::this_thread::get_id();
            std::optional<sim::TakesHandedWork> takes;
            if (c.takes) takes.emplace();
            write_frame(rig, 0, TxFrame(0x123, 1, {7}));
            if (c.by_writer) reported_in_the_write = rig.counter(2);
        }).join();
        ASSERT_TRUE(rig.wait_count(2, 1));
        if (c.by_writer) {
            EXPECT_EQ(reported_in_the_write, 1u) << "the frame was reported inside the register write";
        }
        EXPECT_EQ(probe.thread() == writer, c.by_writer);
        ASSERT_TRUE(k719_test::eventually([&] { return !takers.taken().empty(); }));
        for (const std::thread::id &t : takers.taken()) EXPECT_EQ(t == writer, c.by_writer);
    }
}

// Frames back to back reach the rings in batches, each a window of the wire's time line or a
// whole FIFO without wire time, so that the boards raise far fewer interrupts than frames; their
// timestamps stay on the time line.
TEST(CanBus, FramesBackToBackAreReportedTogether) {
    for (const bool wire : {true, false}) {
        SCOPED_TRACE(wire ? "wire time on" : "wire time off");
        BoardConfig cfg;
        cfg.can_cores = 2;
        cfg.lin_cores = 0;
        Rig rig(cfg);
        std::atomic<unsigned> interrupts{0};
        rig.board.set_interrupt_handler([&](unsigned) { return ++interrupts, true; });
        rig.board.configure_msi(true);
        rig.start(ov::kModeMsi | ov::kModeIrq);
        rig.wl(kBridge + bridge::kIrqEnable, 1);
        set_bit_rate(rig, 0);
        set_bit_rate(rig, 1);
        CanBus bus(wire);
        bus.attach(rig.board.can_port(0));
        bus.attach(rig.board.can_port(1));
        constexpr unsigned kFrames = 15;  // a whole FIFO (one slot stays free for the next one)
        for (unsigned i = 0; i < kFrames; ++i) write_frame(rig, 0, TxFrame(0, 0));
        set_mode(rig, 1, kRunning);
        set_mode(rig, 0, kRunning);
        ASSERT_TRUE(rig.wait_count(2, kFrames));
        ASSERT_TRUE(rig.wait_count(1, kFrames));
        const auto rx = rig.take(2);
        ASSERT_EQ(rx.size(), kFrames);
        if (wire) {
            for (unsigned i = 1; i < kFrames; ++i)  // 53 bits at 500 kbit/s: 8480 ticks apart
                EXPECT_EQ(rx[i].u64(bm::kRxTimestamp) - rx[i - 1].u64(bm::kRxTimestamp), 8480u) << i;
        }
        EXPECT_LT(interrupts.load(), kFrames / 2);
    }
}

TEST(CanBus, ArbitrationByIdentifierPriority) {
    BoardConfig cfg;
    cfg.can_cores = 2;
    cfg.lin_cores = 0;
    Rig rig(cfg);  // the FPGA is held: its cores stay off the bus until rig.start()
    set_bit_rate(rig, 0);
    set_bit_rate(rig, 1);
    CanBus bus(true);
    CanTestPeer peer;
    CanPeerOptions listen_only;
    listen_only.listen_only = true;
    CanTestPeer observer(listen_only);
    bus.attach(rig.board.can_port(0));
    bus.attach(rig.board.can_port(1));
    bus.attach(peer);
    bus.attach(observer);
    write_frame(rig, 0, TxFrame(0x300));
    write_frame(rig, 0, TxFrame(0x050));  // behind 0x300 in its FIFO
    write_frame(rig, 1, TxFrame(0x20000000 | (0x100u << 18)));
    set_mode(rig, 0, kRunning);
    set_mode(rig, 1, kRunning);
    // Nobody acknowledges the peer yet: it sends 0x100 again and again until both cores join
    // with their frames, so every frame waits when the first one succeeds.
    const CanWireFrame peer_frames[] = {frame(0x100), frame(0x200)};
    peer.send_all(peer_frames);
    rig.start();
    ASSERT_TRUE(observer.wait_received(5, 5s));
    std::vector<uint32_t> order;
    for (const auto &r : observer.received()) order.push_back(r.frame.id | (r.frame.extended ? 0x80000000u : 0));
    // 11-bit 0x100 beats the 29-bit frame with the same base; a FIFO sends in its own order.
    EXPECT_EQ(order, (std::vector<uint32_t>{0x100, 0x80000000u | (0x100u << 18), 0x200, 0x300, 0x050}));
}

// A node that acknowledges everything and, once held, stops the bus thread inside its next poll,
// in the middle of an arbitration, until released.
class HeldNode final : public CanPort {
public:
    ~HeldNode() override {
        release();
        detach();
    }
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    // Holds the first poll after the bus reported a frame.
    void hold_after_frame() {
        std::lock_guard lock(mutex_);
        hold_after_frame_ = true;
    }
    bool wait_holding(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return holding_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        cv_.notify_all();
    }
    void poll(uint64_t, CanNodePoll &out) override {
        std::unique_lock lock(mutex_);
        if (hold_) {
            holding_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !hold_; });
        }
        out.on_bus = true;
        out.nominal = out.data = BitRate::bps(500'000);
    }
    bool started(uint64_t) override { return false; }
    void frame_end(const CanFrameEnd &) override {
        std::lock_guard lock(mutex_);
        if (hold_after_frame_) hold_ = true;
        hold_after_frame_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool hold_ = false;
    bool hold_after_frame_ = false;
    bool holding_ = false;
};

// Two cores on a bus behind a held node, which the bus polls first: a test acts while an
// arbitration has begun and has not polled the cores yet.
struct HeldArbitration {
    static BoardConfig config() {
        BoardConfig c;
        c.can_cores = 2;
        c.lin_cores = 0;
        return c;
    }
    HeldArbitration() : rig(config()) {
        rig.start();
        set_bit_rate(rig, 0);
        set_bit_rate(rig, 1);
        bus.attach(held);
        bus.attach(rig.board.can_port(0));
        bus.attach(rig.board.can_port(1));
        set_mode(rig, 1, kRunning);
    }
    // The receiving core's timestamps of the next `n` frames.
    std::vector<uint64_t> received(unsigned n) {
        std::vector<uint64_t> ts;
        if (!rig.wait_count(2, n)) return ts;
        for (const BmMessage &m : rig.take(2)) ts.push_back(m.u64(bm::kRxTimestamp));
        return ts;
    }
    uint64_t board_time() {
        const uint32_t high = rig.r32(Rig::core(1) + can::kTsHigh);  // latches the low word
        return uint64_t{high} << 32 | rig.r32(Rig::core(1) + can::kTsLow);
    }
    Rig rig;
    CanBus bus{true};
    HeldNode held;
};

// The bus reads its clock when an arbitration begins; a core that joins the bus before the bus
// polls it sends its frames from then on, back to back, and not from the time read earlier.
TEST(CanBus, FramesOfACoreThatJoinsDuringAnArbitrationStartWhenItJoined) {
    HeldArbitration a;
    write_frame(a.rig, 0, TxFrame(0, 0));
    write_frame(a.rig, 0, TxFrame(0, 0));
    a.held.hold();
    a.bus.wake();
    ASSERT_TRUE(a.held.wait_holding(5s));
    std::this_thread::sleep_for(2ms);  // the core joins well after the arbitration began
    const uint64_t before = a.board_time();
    set_mode(a.rig, 0, kRunning);
    a.held.release();
    const auto ts = a.received(2);
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_GE(ts[0], before + 50 * 160u);  // 50 bits at 500 kbit/s to the end of the frame
    EXPECT_EQ(ts[1] - ts[0], 8480u);
}

// A register write that keeps a core on the bus at its bit rates does not move its waiting frames
// on the wire's time line, however late the bus thread gets to them.
TEST(CanBus, RegisterWritesThatKeepACoreOnTheBusLeaveItsFramesBackToBack) {
    struct Case {
        const char *what;
        uint32_t off;  // of the sending core's block
        uint32_t value;
    };
    for (const Case c : {Case{"the same mode", can::kMode, kRunning},
                         Case{"another mode on the bus", can::kMode, kRunning | can::kModeLatchSof},
                         Case{"error counters", can::kStatus, 0},
                         Case{"the same bit timing", can::kBitTiming, kNominal500k & 0xFFFF00FF}}) {
        SCOPED_TRACE(c.what);
        HeldArbitration a;
        write_frame(a.rig, 0, TxFrame(0, 0));
        write_frame(a.rig, 0, TxFrame(0, 0));
        a.held.hold_after_frame();
        set_mode(a.rig, 0, kRunning);  // both frames wait: they leave back to back
        // The first frame ended; the second one's arbitration waits.
        ASSERT_TRUE(a.held.wait_holding(5s));
        std::this_thread::sleep_for(2ms);  // the bus thread is late
        a.rig.w32(Rig::core(1) + c.off, c.value);
        a.held.release();
        const auto ts = a.received(2);
        ASSERT_EQ(ts.size(), 2u);
        EXPECT_EQ(ts[1] - ts[0], 8480u);
    }
}

// Host memory whose next busmaster write, once armed, waits until let go: the board's thread
// that writes a ring stays inside that ring's work, with the locks it took for it.
class GatedMemory final : public HostMemory {
public:
    explicit GatedMemory(HostMemory &inner) : inner_(inner) {}
    void hold_next() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    bool wait_holding(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return holding_; });
    }
    void let_go() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        cv_.notify_all();
    }
    std::byte *acquire(uint64_t bus_address, size_t length) override {
        {
            std::unique_lock lock(mutex_);
            if (armed_) {
                armed_ = false;
                holding_ = true;
                cv_.notify_all();
                cv_.wait(lock, [&] { return !holding_; });
            }
        }
        return inner_.acquire(bus_address, length);
    }
    void release(std::byte *host) override { inner_.release(host); }

private:
    HostMemory &inner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool holding_ = false;
};

// One access of the driver's while the bus thread reports a frame.
struct HeldAccess {
    const char *what;
    std::function<void()> access;
};

// Starts each access in a thread of its own, in turn, and expects it to end while the bus thread
// stays held; the caller joins them once it has let the bus thread go.
std::vector<std::future<void>> expect_each_reached(std::span<const HeldAccess> cases) {
    std::vector<std::future<void>> accesses;
    for (const HeldAccess &c : cases) {
        accesses.push_back(std::async(std::launch::async, c.access));
        const bool reached = accesses.back().wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(reached) << c.what;
        if (!reached) break;
    }
    return accesses;
}

// While the bus thread reports a frame of core 0 into ring 1 (and waits there), the driver
// reaches core 1, its transmit FIFO and its ring, and reads ring 1's write counter.
TEST(CanBus, AnotherCoreAndRingAreReachedWhileACoresFrameIsReported) {
    HeldArbitration a;
    GatedMemory gate(a.rig.map);
    a.rig.board.set_host_memory(&gate);
    set_mode(a.rig, 0, kRunning);
    gate.hold_next();
    write_frame(a.rig, 0, TxFrame(0x100, 0));
    ASSERT_TRUE(gate.wait_holding(5s));  // the bus thread writes the frame's message into ring 1

    Rig &rig = a.rig;
    const HeldAccess cases[] = {
        {"a register of core 1", [&] { (void)rig.r32(Rig::core(2) + can::kStatus); }},
        {"a frame into core 1", [&] { write_frame(rig, 1, TxFrame(0x200, 0)); }},
        {"an acknowledgement of ring 2", [&] { rig.w32(Rig::core(2) + can::kBmCounter, 0); }},
        {"ring 1's write counter", [&] { (void)rig.board.ring_write_counter(1); }},
    };
    auto accesses = expect_each_reached(cases);
    gate.let_go();
    for (auto &access : accesses) access.get();
    EXPECT_TRUE(rig.wait_count(1, 1));  // the frame's message arrives once the write goes on
    rig.board.set_host_memory(&rig.map);  // waits for any write through the gate
}

// While the bus thread reports core 0's frame (holding the core's lock), the driver fills core
// 0's FIFO registers for its next frame, reads the FIFO's level and the ring's counter and mask:
// registers with one writer, or atomics, need no lock of the core. The identifier's write, which
// commits the frame, waits for it.
TEST(CanBus, TheFifoRegistersOfACoreAreReachedWhileItsFrameIsReported) {
    HeldArbitration a;
    GatedMemory gate(a.rig.map);
    a.rig.board.set_host_memory(&gate);
    set_mode(a.rig, 0, kRunning);
    gate.hold_next();
    write_frame(a.rig, 0, TxFrame(0x100, 0));
    ASSERT_TRUE(gate.wait_holding(5s));  // the bus thread writes the frame's message into ring 1

    Rig &rig = a.rig;
    const uint32_t core0 = Rig::core(1);
    const HeldAccess cases[] = {
        {"the payload registers", [&] { rig.wl(core0 + can::kTxData0, 0x04030201), rig.wl(core0 + can::kTxData1, 0); }},
        {"the length register", [&] { rig.w32(core0 + can::kTxDlc, 4); }},
        {"the timestamped FIFO's due time", [&] { rig.w32(core0 + can::kTsDueLow, 1); }},
        {"the FIFO's level", [&] { (void)rig.r32(core0 + can::kTxFifoStatus); }},
        {"the ring's counter and mask", [&] { (void)rig.r32(core0 + can::kBmCounter), (void)rig.r32(core0 + can::kBmMask); }},
    };
    auto accesses = expect_each_reached(cases);
    gate.let_go();
    for (auto &access : accesses) access.get();
    rig.w32(core0 + can::kTxId, 0x200);  // commits the frame the registers hold
    ASSERT_TRUE(rig.wait_count(2, 2));
    const auto rx = only(rig.take(2), BmId::rxtx_done);
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1].u32(bm::kId), 0x200u);
    EXPECT_EQ(rx[1].u8(bm::kLength), 4);
    EXPECT_EQ(rx[1].u32(bm::kData0), 0x04030201u);
    rig.board.set_host_memory(&rig.map);  // waits for any write through the gate
}

TEST(CanBus, AttachWaitsForTheArbitrationInProgress) {
    CanBus bus(false);
    HeldNode held;
    CanTestPeer sender;
    bus.attach(held);
    bus.attach(sender);
    held.hold();
    sender.send(frame(0x123));
    // The bus thread polled the nodes it had and decides the frame once released.
    ASSERT_TRUE(held.wait_holding(5s));
    CanTestPeer late;
    std::atomic<bool> attached{false};
    std::thread joiner([&] {
        bus.attach(late);
        attached = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(attached);  // it joins after that frame, not halfway through it
    held.release();
    joiner.join();
    ASSERT_TRUE(sender.wait_sent(1, 5s));
    EXPECT_TRUE(late.received().empty());
    // Every frame after attach() returned reaches it.
    sender.send(frame(0x124));
    ASSERT_TRUE(late.wait_received(1, 5s));
    EXPECT_EQ(late.received()[0].frame.id, 0x124u);
}

// The bus arbitrates the frames of one step with the nodes as it last looked at them there; a
// node that joins the bus with a frame after the bus looked at it has it sent all the same,
// whether it joined
// while the bus decided a frame or while it told the nodes of one's end, with wire time (when
// the next step comes only after the frame on the wire) and without.
TEST(CanBus, AFrameQueuedAfterTheBusLookedAtItsNodeIsSent) {
    struct Case {
        const char *what;
        bool wire;
        bool after_frame;  // held after the first frame's end, else while the bus decides it
    };
    const Case cases[] = {
        {"wire time off, while the bus decides a frame", false, false},
        {"wire time on, while the bus decides a frame", true, false},
        {"wire time off, while the bus reports a frame", false, true},
        {"wire time on, while the bus reports a frame", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CanBus bus(c.wire);
        CanTestPeer late;  // looked at first, off the bus then: it hears of nothing
        late.set_on_bus(false);
        CanTestPeer sender;
        HeldNode held;     // looked at last: the bus waits there
        bus.attach(late);
        bus.attach(sender);
        bus.attach(held);
        CanTestPeer leaving;
        bus.attach(leaving);
        // Once a first frame is sent and a node left (which waits for the step in progress), the
        // bus has looked at every node since they joined and waits for the next wake-up.
        sender.send(frame(0x7FF));
        ASSERT_TRUE(sender.wait_sent(1, 5s));
        bus.detach(leaving);
        if (c.after_frame)
            held.hold_after_frame();
        else
            held.hold();
        // 64 bytes of CAN FD at 500 kbit/s: with wire time the frame is still on the wire when
        // the step that decided it ends (unless that step was held up as long).
        CanWireFrame long_frame = frame(0x300, 15);
        long_frame.fd = true;
        sender.send(long_frame);
        ASSERT_TRUE(held.wait_holding(5s));
        late.set_on_bus(true);
        late.send(frame(0x100));
        held.release();
        ASSERT_TRUE(late.wait_sent(1, 5s));
        ASSERT_TRUE(sender.wait_received(1, 5s));
        EXPECT_EQ(sender.received()[0].frame.id, 0x100u);
    }
}

TEST(CanBus, UnacknowledgedSenderGoesErrorPassiveAndRecovers) {
    Rig rig;
    rig.start();
    set_bit_rate(rig, 0);
    CanBus bus(false);
    bus.attach(rig.board.can_port(0));
    set_mode(rig, 0, kRunning);
    write_frame(rig, 0, TxFrame(0x10, 1, {0xAA}));
    // Each attempt without acknowledgement adds 8; an error-passive sender stops counting.
    const auto until_passive = rig.take_until(1, BmId::error_passive);
    ASSERT_FALSE(only(until_passive, BmId::error_passive).empty());
    const auto warnings = only(until_passive, BmId::error_warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].u32(bm::kStatus) >> 8 & 0xFF, 96u);
    EXPECT_EQ(warnings[0].u32(bm::kStatus) & bm::kStatusWarning, bm::kStatusWarning);
    const auto errors = only(until_passive, BmId::bus_error);
    ASSERT_GE(errors.size(), 12u);
    EXPECT_EQ(errors[0].u8(bm::kCapture), bm::kCaptureAck);
    EXPECT_EQ(errors[0].u32(bm::kPrescaler), 1u);
    // The sender retries at full speed: with its bus-error messages on, a test thread held up for
    // long would find the ring and the board's backlog full and the frame's completion dropped.
    set_mode(rig, 0, kRunning & ~can::kModeBusErrors);
    rig.take(1);
    std::this_thread::sleep_for(20ms);
    CoreErrorState s = rig.board.error_state(0);
    EXPECT_EQ(s.tec, 128u);
    EXPECT_TRUE(s.passive);
    // An acknowledging node: the frame goes out, the counter goes down.
    CanTestPeer peer;
    bus.attach(peer);
    ASSERT_TRUE(peer.wait_received(1, 5s));
    EXPECT_EQ(peer.received()[0].frame.data[0], 0xAA);
    const auto done = only(rig.take_until(1, BmId::rxtx_done), BmId::rxtx_done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(rig.board.error_state(0).tec, 127u);
}

TEST(CanBus, ErrorFramesDriveTheSenderBusOffAndItRecovers) {
    Rig rig;
    rig.start();
    set_bit_rate(rig, 0);
    CanBus bus(false);
    CanTestPeer peer;
    bus.attach(rig.board.can_port(0));
    bus.attach(peer);
    peer.inject_error_frames(32);
    set_mode(rig, 0, kRunning);
    write_frame(rig, 0, TxFrame(0x42));
    // Error passive at 128, bus-off past 255; both may come in one batch.
    const auto msgs = rig.take_until(1, [](const BmMessage &m) {
        return m.id() == BmId::error_passive && (m.u32(bm::kStatus) & bm::kStatusBusOff) != 0;
    });
    const auto passive = only(msgs, BmId::error_passive);
    ASSERT_EQ(passive.size(), 2u);
    EXPECT_EQ(passive[0].u32(bm::kStatus) & bm::kStatusBusOff, 0u);
    EXPECT_EQ(passive[0].u32(bm::kStatus) >> 8 & 0xFF, 128u);
    EXPECT_EQ(passive[1].u32(bm::kStatus) & 0xA0000, 0xA0000u);  // bus-off with the warning bit
    const uint32_t mode = Rig::core(1) + can::kMode;
    EXPECT_EQ(rig.r32(mode) & can::kModeReset, can::kModeReset);  // bus-off puts the core into reset
    EXPECT_TRUE(rig.board.error_state(0).bus_off);
    EXPECT_EQ(peer.received().size(), 0u);
    // The driver restarts the core: after the recovery time it is error active and sends.
    rig.w32(mode, rig.r32(mode) & ~can::kModeReset);
    const auto back = only(rig.take_until(1, BmId::error_warning), BmId::error_warning);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].u32(bm::kStatus) & 0xFFFFFF, 0u);
    ASSERT_TRUE(peer.wait_received(1, 5s));
}

TEST(CanBus, NodesAtAnotherBitRateSeeErrors) {
    Rig rig;
    rig.start();
    set_bit_rate(rig, 0);
    CanBus bus(false);
    CanPeerOptions slow_rate;
    slow_rate.nominal = BitRate::bps(250'000);
    CanTestPeer slow(slow_rate);
    CanTestPeer good;
    bus.attach(rig.board.can_port(0));
    bus.attach(slow);
    bus.attach(good);
    set_mode(rig, 0, kRunning);
    write_frame(rig, 0, TxFrame(0x7).single());
    // The error-active node at 250 kbit/s destroys the frame; single shot gives up.
    const auto msgs = rig.take_until(1, BmId::tx_abort);
    ASSERT_EQ(only(msgs, BmId::tx_abort).size(), 1u);
    EXPECT_EQ(only(msgs, BmId::tx_abort)[0].u16(bm::kTxAbortMask), 1u);
    EXPECT_EQ(only(msgs, BmId::bus_error)[0].u8(bm::kCapture), bm::kCaptureBitTx);
    EXPECT_EQ(rig.board.error_state(0).tec, 8u);
    EXPECT_TRUE(slow.wait_errors(1, 1s));
    EXPECT_TRUE(good.received().empty());
    // Once that node is error passive its error flags no longer destroy frames.
    slow.set_error_passive(true);
    good.send(frame(0x55, 2));
    const auto rx = only(rig.take_until(1, BmId::rxtx_done), BmId::rxtx_done);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].u32(bm::kId), 0x55u);
}

TEST(CanBus, ListenOnlyNeverAcknowledgesSelfTestNeedsNoAcknowledgement) {
    Rig rig;
    rig.start();
    set_bit_rate(rig, 0);
    CanBus bus(false);
    CanTestPeer peer;
    bus.attach(rig.board.can_port(0));
    bus.attach(peer);
    set_mode(rig, 0, kRunning | can::kModeListenOnly);
    CanWireFrame f = frame(0x99);
    peer.send(f, true);
    ASSERT_TRUE(peer.wait_sent(1, 5s));
    EXPECT_EQ(peer.sent()[0].outcome, CanOutcome::ack_error);
    // A listen-only core keeps its frames.
    write_frame(rig, 0, TxFrame(0x11));
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(peer.received().empty());
    // Self test: sent without acknowledgement, reported as sent and received.
    peer.detach();
    set_mode(rig, 0, kRunning | can::kModeSelfTest);
    const auto done = only(rig.take_until(1, BmId::rxtx_done), BmId::rxtx_done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].u8(bm::kLength), bm::kLenTxDoneRx);
    EXPECT_EQ(rig.board.error_state(0).tec, 0u);
}

TEST(CanBus, AbortMasksAndTimestampedFifo) {
    Rig rig;
    rig.start();
    set_bit_rate(rig, 0);
    const uint32_t core = Rig::core(1);
    // Held in reset mode: three frames, the middle one aborted.
    write_frame(rig, 0, TxFrame(0x1));
    write_frame(rig, 0, TxFrame(0x2));
    write_frame(rig, 0, TxFrame(0x3));
    rig.w32(core + can::kTxFifoAbort, 0x2);
    auto msgs = rig.take_until(1, BmId::tx_abort);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].u16(bm::kTxAbortMask), 0x2);
    EXPECT_EQ(msgs[0].u8(bm::kTxLevel), 2);
    EXPECT_EQ(rig.r32(core + can::kTxFifoStatus) >> 16 & 0xFF, 2u);
    // Slots keep counting from the FPGA reset, not from reset mode.
    set_mode(rig, 0, can::kModeReset);
    write_frame(rig, 0, TxFrame(0x4));
    CanBus bus(false);
    CanTestPeer peer;
    bus.attach(rig.board.can_port(0));
    bus.attach(peer);
    const uint64_t due = rig.board.timestamp_now() + 80'000 * 5;  // 5 ms
    write_frame(rig, 0, TxFrame(0x5), true, due);
    set_mode(rig, 0, kRunning);
    ASSERT_TRUE(peer.wait_received(4, 5s));
    std::vector<uint32_t> ids;
    for (const auto &r : peer.received()) ids.push_back(r.frame.id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x1, 0x3, 0x4, 0x5}));
    ASSERT_TRUE(rig.wait_count(1, 4));
    msgs = rig.take(1);
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[2].u8(bm::kSlot), 3);
    EXPECT_EQ(msgs[3].u8(bm::kSlot), 0);
    EXPECT_EQ(msgs[3].u8(bm::kLength), bm::kLenTxDone | bm::kLenTsFifo);
    EXPECT_GE(msgs[3].u64(bm::kRxTimestamp), due);
}

TEST(CanBus, AnAbortOfAFrameThatNobodyAcknowledgesEndsItWhereverTheAttemptIs) {
    // A lone sender repeats its frame without pause, so the request mostly meets it on the wire:
    // the attempt fails and the frame is given up instead of being repeated for ever.
    Rig rig;
    rig.start();
    set_bit_rate(rig, 0);
    CanBus bus(false);
    bus.attach(rig.board.can_port(0));
    set_mode(rig, 0, kRunning);
    write_frame(rig, 0, TxFrame(0x7));
    ASSERT_FALSE(only(rig.take_until(1, BmId::bus_error), BmId::bus_error).empty());
    rig.w32(Rig::core(1) + can::kTxFifoAbort, 0x1);
    const auto aborted = only(rig.take_until(1, BmId::tx_abort), BmId::tx_abort);
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0].u16(bm::kTxAbortMask), 1u);
    EXPECT_EQ(rig.r32(Rig::core(1) + can::kTxFifoStatus) >> 16 & 0xFF, 0u);
}

TEST(CanBus, HooksForUnrequestedAbortsOutOfOrderCompletionsAndErrors) {
    Rig rig;
    rig.start();
    set_bit_rate(rig, 0);
    write_frame(rig, 0, TxFrame(0x1));
    write_frame(rig, 0, TxFrame(0x2));
    write_frame(rig, 0, TxFrame(0x3));
    EXPECT_TRUE(rig.board.complete_out_of_order(0, TxFifo::normal, 2));
    EXPECT_FALSE(rig.board.complete_out_of_order(0, TxFifo::normal, 2));
    rig.board.abort_unrequested(0, TxFifo::normal, 0x1);
    rig.board.report_bus_error(0, 0x8A);  // bus-error messages are off outside Mode bit 15
    set_mode(rig, 0, can::kModeReset | can::kModeBusErrors);
    rig.board.report_bus_error(0, 0x8A);
    rig.board.set_error_counters(0, 130, 5);
    const auto msgs = rig.take_until(1, BmId::error_passive);
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0].id(), BmId::rxtx_done);
    EXPECT_EQ(msgs[0].u8(bm::kSlot), 2);
    EXPECT_EQ(msgs[1].id(), BmId::tx_abort);
    EXPECT_EQ(msgs[1].u16(bm::kTxAbortMask), 1);
    EXPECT_EQ(msgs[2].u8(bm::kCapture), 0x8A);
    EXPECT_EQ(msgs[3].u32(bm::kStatus) & 0xFFFF, 130u | 5u << 8);
    // Clearing the counters through Status (the driver does it in reset mode).
    rig.w32(Rig::core(1) + can::kStatus, 0);
    EXPECT_EQ(rig.r32(Rig::core(1) + can::kStatus) & 0xFFFFFF, 0u);
}

}  // namespace
}  // namespace sim::board::test
