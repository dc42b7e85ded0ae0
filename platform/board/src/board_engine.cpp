// Time on the board (timestamp counter and hardware timer), the thread that runs timed work,
// and the overview, error-injection, I/O and bridge registers.
#include <algorithm>

#include "board_impl.h"
#include "can_core.h"
#include "lin_core.h"
#include "k719sim/mutex.h"

namespace sim::board {

namespace {
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint32_t kMaxCalibration = 0xFFFFFFFE;  // all ones means "never measured" to the driver
}  // namespace

uint64_t Board::Impl::now_ns() const { return monotonic_ns(); }

// The product of nanoseconds and frequency can exceed 64 bits, so it is formed in 128. The result
// rounds down to whole ticks, and a time before the base yields the base value, since the unsigned
// difference would wrap.
uint64_t Board::Impl::ts_at(uint64_t ns) const {
    if (ns < ts_base_ns) return ts_base;
    return ts_base + static_cast<uint64_t>((unsigned __int128)(ns - ts_base_ns) * cfg.timestamp_hz / kNsPerSecond);
}

// Inverse of ts_at, rounded up so that ts_at of the result has reached ts. At 80 MHz a tick lasts
// 12.5 ns: tick 1 gives 13 ns, which ts_at turns back into 1, while 12 ns would still read 0 and
// wake the engine too early.
uint64_t Board::Impl::ns_at_ts(uint64_t ts) const {
    if (ts <= ts_base) return ts_base_ns;
    const unsigned __int128 ns =
        ts_base_ns + ((unsigned __int128)(ts - ts_base) * kNsPerSecond + cfg.timestamp_hz - 1) / cfg.timestamp_hz;
    return ns > UINT64_MAX / 2 ? UINT64_MAX / 2 : static_cast<uint64_t>(ns);
}

// Seconds since epoch_ns in 32.32 fixed point: the upper word counts whole seconds, the lower one
// fractions of 2^-32 s. 1.5 s reads 0x1_80000000.
uint64_t Board::Impl::timer_at(uint64_t ns) const {
    if (ns < epoch_ns) return 0;
    return static_cast<uint64_t>(((unsigned __int128)(ns - epoch_ns) << 32) / kNsPerSecond);
}

// The sink runs with log_mu held, so it gets the lines one at a time and in the order in which
// they are stored. It comes before the move, which gives the string away.
void Board::Impl::log(std::string line) {
    sim::LockGuard lock(log_mu);
    if (sink) sink(line);
    log_lines.push_back(std::move(line));
    if (log_lines.size() > 200) log_lines.pop_front();
}

// The inner scope ends before log is called, because log takes log_mu itself. Without a fault sink
// the line is kept in early_faults.
void Board::Impl::flash_fault(std::string line) {
    {
        sim::LockGuard lock(log_mu);
        if (fault_sink) {
            fault_sink(line);
        } else {
            early_faults.push_back(line);
        }
    }
    log(std::move(line));
}

void Board::Impl::wake_buses() {
    for (auto &c : can) {
        held_by_world(*this, *c);
        c->wake();
    }
    for (auto &l : lin) l->wake();
}

// ---- Timed work -------------------------------------------------------------------------------

uint64_t Board::Impl::board_deadline(uint64_t now) const {
    uint64_t d = UINT64_MAX;
    if (unplugged || !running()) return d;
    // The flag is decided anew on each pass and set again below only if the timer is still stuck.
    timer_waits_for_room.store(false);
    if (timer_armed && (mode & reg::ov::kModeTimer)) {
        // Inverse of timer_at, rounded up for the same reason as in ns_at_ts: compare 1 gives 1
        // ns, where timer_at already reads 4; 0 ns would read 0 and not be due.
        const unsigned __int128 ns = epoch_ns + (((unsigned __int128)compare * kNsPerSecond + 0xFFFFFFFFu) >> 32);
        const uint64_t due = ns > UINT64_MAX / 2 ? UINT64_MAX / 2 : static_cast<uint64_t>(ns);
        // A due timer that waits for room in ring 0 is woken by the ring (flush, acknowledgement),
        // not by the clock; the rest of the timed work goes on meanwhile.
        bool room;
        {
            // The room check and the flag share one hold of the ring's lock. Ring work under that
            // lock therefore comes before the check or after the flag, and room made in between
            // cannot go unnoticed.
            sim::LockGuard lock(rings[0].mu);
            room = ring_has_room(rings[0], 1);
            if (due <= now && !suppress_timer && !room) timer_waits_for_room.store(true);
        }
        // A suppressed timer posts no message and so needs no room. A due timer facing a full ring
        // is left out, or the engine would spin on a deadline it cannot serve.
        if (due > now || suppress_timer || room) d = due;
    }
    if ((mode & reg::ov::kModeStatistic) && can_count > 0) d = std::min(d, ns_at_ts(next_stat_ts));
    return d;
}

// The board's lock is released before the cores' locks are taken one by one, so the result is no
// snapshot of the whole board. A change made meanwhile has to reach the engine through
// notify_engine.
uint64_t Board::Impl::next_deadline(uint64_t now) const {
    uint64_t d;
    {
        sim::LockGuard lock(mu);
        d = board_deadline(now);
    }
    if (unplugged || !running()) return UINT64_MAX;
    for (const auto &c : can) {
        sim::LockGuard lock(c->lock());
        d = std::min(d, c->next_deadline_ns());
    }
    return d;
}

// Timer and statistics run under the board's lock, then the cores' own work with just the core's
// lock held. The unlocked first check is only a shortcut and is repeated under the lock.
void Board::Impl::run_due(uint64_t now) {
    if (unplugged || !running()) return;
    {
        sim::LockGuard board_lock(mu);
        if (unplugged || !running()) return;  // stopped meanwhile
        if (timer_armed && (mode & reg::ov::kModeTimer)) {
            const uint64_t value = timer_at(now);
            sim::LockGuard lock(rings[0].mu);
            if (value >= compare && (suppress_timer || ring_has_room(rings[0], 1))) {
                // A timer message is never dropped: the timer waits while ring 0 has no room.
                timer_armed = false;
                // How late the timer fired, in units of 2^-32 s: 1 ms late gives about 4,294,967.
                // The cap keeps a long delay from reaching all ones or wrapping.
                calibration = static_cast<uint32_t>(std::min<uint64_t>(value - compare, kMaxCalibration));
                if (!suppress_timer) {
                    BmMessage m;
                    m.set_u8(0, static_cast<uint8_t>(BmId::hw_timer));
                    m.set_u64(bm::kTimestamp, value);
                    post_locked(0, std::span<const BmMessage>(&m, 1), PostKind::other);
                }
            }
        }
        if ((mode & reg::ov::kModeStatistic) && can_count > 0) {
            const uint64_t ts = ts_at(now);
            if (ts >= next_stat_ts) {
                for (auto &c : can) {
                    sim::LockGuard lock(c->lock());
                    // The cores are given the planned time on the grid, not the later time at
                    // which this thread got here.
                    c->emit_statistic(next_stat_ts);
                }
                // Intervals this thread was too late for are skipped; the rest stay on their grid.
                const uint64_t interval = stat_interval_ts();
                next_stat_ts += interval;
                // With interval 100, next_stat_ts 1000 and ts 1350, the first step gives 1100 and
                // this one adds (250 / 100 + 1) * 100 = 300, so the next is 1400. The result
                // always lies after ts, and stat_interval_ts is at least 1, so the division holds.
                if (next_stat_ts <= ts) next_stat_ts += ((ts - next_stat_ts) / interval + 1) * interval;
            }
        }
    }
    for (auto &c : can) {
        sim::LockGuard lock(c->lock());
        // The board's lock is no longer held here, so the board may have been stopped or unplugged
        // since the last check.
        if (!unplugged && running()) c->run_due(now);
    }
}

// Only sets a flag; tell_wakes rings the bell once the caller's locks are released. While the
// engine works, engine_sleep_until is 0 and no deadline is below it, so no ring is raised. A
// deadline of 0 wakes the engine whenever it sleeps or is about to.
void Board::Impl::notify_engine(uint64_t deadline) {
    if (deadline < engine_sleep_until.load()) wake_engine.store(true);
}

void Board::Impl::engine_loop() {
    InterruptScope raised;  // the interrupts of the timed work are taken here
    while (!stopping.load()) {
        const uint64_t now = now_ns();
        run_due(now);
        tell_wakes();  // more boards than the scope holds
        if (raised.pending()) {
            raised.deliver();
            // Starting over after a delivery takes a fresh time and runs what came due meanwhile.
            continue;
        }
        // From here on a lock holder that brings a deadline forward rings for the engine, and the
        // deadlines are read after that: none is missed.
        engine_sleep_until.store(UINT64_MAX);
        const uint64_t deadline = next_deadline(now);
        if (deadline > now) {
            engine_sleep_until.store(deadline);
            if (deadline == UINT64_MAX) {
                engine_bell.sleep();
            } else {
                // The clock is read again because computing the deadlines took time. If the
                // deadline has passed by now, the unsigned difference would wrap into a very long
                // sleep.
                const uint64_t t = now_ns();
                if (deadline > t) engine_bell.sleep(deadline - t);
            }
        }
        engine_sleep_until.store(0);
    }
}

// ---- Overview block ---------------------------------------------------------------------------

uint32_t Board::Impl::overview_read(uint32_t off, bool side_effects) {
    using namespace reg::ov;
    // Forged values come first, so a read of a forged high word sets no latch.
    for (const auto &[forged, value] : cfg.forged_overview)
        if (forged == off) return value;
    switch (off) {
    case kProbe: return cfg.probe_word;
    case kVersion: return uint32_t{cfg.features} << 16 | firmware_version;
    case kCores: return uint32_t{cfg.strappings} << 16 | can_count << 8 | highest;
    case kCanClock: return cfg.can_clock_hz;
    case kTsFreqLow: return static_cast<uint32_t>(cfg.timestamp_hz);
    case kTsFreqHigh: return static_cast<uint32_t>(cfg.timestamp_hz >> 32);
    case kIrqStatusAll: return irq_status();
    case kTsHigh: {
        const uint64_t ts = ts_now();
        // The high word must be read first: it freezes the counter for the next low read.
        // Otherwise a carry from 0x1_FFFFFFFF to 0x2_00000000 between the two reads would give
        // 0x1_00000000. Reads without side effects leave the latch alone.
        if (side_effects) {
            ts_latched = true;
            ts_latch = ts;
        }
        return static_cast<uint32_t>(ts >> 32);
    }
    case kTsLow:
        if (ts_latched) {
            // A latch serves one low read; after that the low word is live until the high word is
            // read again.
            if (side_effects) ts_latched = false;
            return static_cast<uint32_t>(ts_latch);
        }
        return static_cast<uint32_t>(ts_now());
    case kIrigScratch: return irig_scratch;
    case kIrqStatus: return irq_status() & 1;
    case kMode: return mode;
    case kCompareLow: return compare_low;
    case kCompareHigh: return compare_high;
    case kTimerHigh: {
        const uint64_t t = timer_at(now_ns());
        if (side_effects) {
            timer_latched = true;
            timer_latch = t;
        }
        return static_cast<uint32_t>(t >> 32);
    }
    case kTimerLow:
        if (timer_latched) {
            if (side_effects) timer_latched = false;
            return static_cast<uint32_t>(timer_latch);
        }
        return static_cast<uint32_t>(timer_at(now_ns()));
    case kCalibration: return calibration;
    case kLedXor: return led_xor;
    case kExtFeatures: return (cfg.features & feature::kExtended) ? cfg.ext_features : 0;
    case kBmCounter: return rings[0].count;
    case kBmMask: {
        uint32_t bits = 0;
        // Each ring has two bits and its masked state shows in the upper one: ring 0 in bit 1,
        // ring 1 in bit 3.
        for (unsigned r = 0; r < rings.size(); ++r) bits |= rings[r].masked ? 2u << (2 * r) : 0;
        return bits;
    }
    case kLinConfig: {
        // With 4 CAN and 2 LIN cores and lin_bits 0 this reads 0x05000200; without LIN cores the
        // top byte is 0.
        const unsigned first = lin_count ? can_count + 1 : 0;
        return first << 24 | lin_bits | lin_count << 8;
    }
    case kMsiData: return msi_data;
    case kMsiOffset: return msi_offset;
    default: return 0;
    }
}

void Board::Impl::write_mode(uint32_t value) {
    using namespace reg::ov;
    // Only the reset bit on its own resets. Together with other bits it is stripped and the rest
    // becomes the mode.
    if (value == kModeReset) {
        fpga_reset();
        return;
    }
    const uint32_t old = mode;
    mode = value & ~kModeReset;
    // Switching statistics on starts a new grid one interval from now; writing the mode again with
    // the bit still set leaves the grid as it is.
    if (!(old & kModeStatistic) && (mode & kModeStatistic)) next_stat_ts = ts_now() + stat_interval_ts();
    if (((old ^ mode) & kModeMsi) || ((old & kModeIrq) != kModeIrq && (mode & kModeIrq) == kModeIrq)) {
        // Interrupts just opened: rings with news raise one at once.
        if ((mode & kModeMsi) && irq_status() != 0) {
            sim::LockGuard lock(irq_mu);
            msi_pending = true;
        }
    }
    if ((mode & ~old) & (kModeBusmaster | kModeRun)) flush_all();
    if ((old ^ mode) & kModeRun) wake_buses();
    irq_changed();
    notify_engine(0);
}

void Board::Impl::overview_write(uint32_t off, uint32_t value) {
    using namespace reg::ov;
    switch (off) {
    case kMode: write_mode(value); return;
    // The high word is only parked here and takes effect with the next write of the low word.
    case kTsHigh: ts_write_high = value; return;
    case kTsLow: {
        const uint64_t now = now_ns();
        ts_base = uint64_t{ts_write_high} << 32 | value;
        ts_base_ns = now;
        // The old next_stat_ts belongs to the counter before the jump, so the grid restarts from
        // the new base. The CAN cores read the base too and are woken for the same reason.
        next_stat_ts = ts_base + stat_interval_ts();
        for (auto &c : can) {
            held_by_world(*this, *c);
            c->wake();
        }
        notify_engine(0);
        return;
    }
    case kIrigScratch: irig_scratch = value; return;
    case kCompareHigh: compare_high = value; return;
    case kCompareLow:
        compare_low = value;
        compare = uint64_t{compare_high} << 32 | value;
        // Writing the low word arms the timer with the high word written before it, and all ones
        // disarms it. High 2 and low 0x80000000 mean 2.5 s after epoch_ns.
        timer_armed = compare != UINT64_MAX;
        notify_engine(board_deadline(now_ns()));
        return;
    case kCalibration:
        if (value == 0) calibration = 0;
        return;
    case kLedXor: led_xor = value; return;
    case kBmCounter: ack(0, value); return;
    case kBmMask:
        for (unsigned r = 0; r < rings.size(); ++r) {
            // The upper bit of a pair masks and wins if both are set, the lower one unmasks, and
            // 00 leaves the ring as it was.
            if (value & (2u << (2 * r))) rings[r].masked = true;
            else if (value & (1u << (2 * r))) rings[r].masked = false;
        }
        irq_changed();
        return;
    case kLinConfig: lin_bits = value & 0x00FF0000; return;
    case kMsiData: msi_data = value; return;
    case kMsiOffset: msi_offset = value; return;
    default: return;
    }
}

// Messages still held back are discarded with head and size. The timestamp base, the scratch and
// LED words, and each ring's test hook and dropped total survive the reset.
void Board::Impl::fpga_reset() {
    for (Ring &r : rings) {
        held_by_world(*this, r);
        r.count = 0;
        r.ack = 0;
        r.masked = false;
        r.head = r.size = 0;
        r.stall = false;
        r.overruns = 0;
        r.tx_level = r.ts_level = 0;
    }
    mode = 0;
    compare_high = compare_low = 0xFFFFFFFF;
    compare = UINT64_MAX;
    timer_armed = false;
    calibration = 0;
    lin_bits = 0;
    msi_data = msi_offset = 0;
    {
        // The scope ends before irq_changed, which takes irq_mu itself.
        sim::LockGuard lock(irq_mu);
        msi_pending = false;
    }
    ts_latched = timer_latched = false;
    ei_selected = ei_command = ei_state = 0;
    for (auto &unit : ei_config) unit.fill(0);
    io.fill(0);
    for (auto &c : can) {
        held_by_world(*this, *c);
        c->fpga_reset();
    }
    for (auto &l : lin) {
        held_by_board(*this, *l);
        l->fpga_reset();
    }
    flash.reset_controller();
    irq_changed();
    notify_engine(0);
}

// ---- Error injection, I/O ports, bridge ------------------------------------------------------

uint32_t Board::Impl::ei_read(uint32_t off) const {
    using namespace reg::ei;
    switch (off) {
    case kUnits: return cfg.ei_units << 8 | ei_selected;
    case kCommand: return ei_command;
    case kState: return ei_state;
    case kInfo0: return cfg.ei_info[0];
    case kInfo1: return cfg.ei_info[1];
    case kInfo2: return cfg.ei_info[2];
    default: return off >= kConfig && off < kBlockEnd ? ei_config[ei_selected][off / 4] : 0;
    }
}

void Board::Impl::ei_write(uint32_t off, uint32_t value) {
    using namespace reg::ei;
    switch (off) {
    // The mask keeps the index within the 16 units of ei_config, which the register accesses rely
    // on.
    case kUnits: ei_selected = value & 0x0F; return;
    case kCommand:
        ei_command = value;
        // Command 1 stops a unit, 2 arms it, 3 triggers it; the state field follows.
        for (unsigned u = 0; u < cfg.ei_units; ++u) {
            const uint32_t c = (value >> (2 * u)) & 3;
            if (c == 0) continue;
            // The state is the command minus one. Value 0x9 with two units stops unit 0 (state 0)
            // and arms unit 1 (state 1), giving ei_state 0x4; a field of 0 leaves its unit
            // unchanged.
            ei_state = (ei_state & ~(3u << (2 * u))) | ((c - 1) << (2 * u));
        }
        return;
    case kState: case kInfo0: case kInfo1: case kInfo2: return;
    default:
        if (off >= kConfig && off < kBlockEnd) ei_config[ei_selected][off / 4] = value;
        return;
    }
}

uint32_t Board::Impl::io_read(uint32_t off) const {
    using namespace reg::io;
    switch (off) {
    case kUnit: return uint32_t{cfg.io.ports} << 24 | uint32_t{cfg.io.features} << 16 | cfg.io.version;
    case kGpioInput: return gpio_input;
    default: return off < kBlockEnd ? io[off / 4] : 0;
    }
}

void Board::Impl::io_write(uint32_t off, uint32_t value) {
    using namespace reg::io;
    // The unit word and the inputs are read-only, and offsets past the block are ignored, which
    // keeps the index in range.
    if (off == kUnit || off == kGpioInput || off >= kBlockEnd) return;
    if (off == kShared) value &= 0xFFFF;
    io[off / 4] = value;
}

void Board::Impl::bridge_write(uint32_t off, uint32_t value) {
    if (off >= reg::bridge::kBlockSize) return;
    const uint32_t old = bridge[off / 4];
    bridge[off / 4] = value;
    if (off == reg::bridge::kIrqEnable) {
        // As in write_mode, news that arrived while interrupts were off raises one when bit 0 goes
        // from 0 to 1; writing 1 again raises nothing here.
        if (!(old & 1) && (value & 1) && (mode & reg::ov::kModeMsi) && irq_status() != 0) {
            sim::LockGuard lock(irq_mu);
            msi_pending = true;
        }
        irq_changed();
    } else if (off == reg::bridge::kDmaLow || off == reg::bridge::kDmaHigh) {
        {
            sim::LockGuard lock(log_mu);
            last_refused_base = UINT64_MAX;
        }
        // This runs after a write of either half of the address, so between the two writes the
        // rings are flushed against a half-updated window.
        flush_all();
    }
}

}  // namespace sim::board
