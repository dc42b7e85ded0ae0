/*
 * Models one CAN controller core: its registers, two transmit FIFOs of 16 slots, its error
 * counters and its behaviour as a node on the bus. The driver fills payload registers and commits
 * a frame by writing the identifier; the bus then polls the core, starts the frame and reports its
 * end, and the result goes as messages into the core's ring on the board. A token ties these bus
 * calls to one frame, so a frame that was aborted or reset in between is no longer found. The
 * bus-side entry points take the core's lock, and the functions ending in _locked expect it held.
 * Changes to mode, rates or counters end in wake(), which makes the bus look at the core again.
 */
#include "can_core.h"

#include <algorithm>

namespace sim::board {

namespace {
constexpr uint32_t kLevelShift = 16;
// The masks of used and queued slots are 16 bits wide, head() rotates within 16 bits and tokens
// give the slot four bits, so the depth cannot change alone.
constexpr uint32_t kFifoDepth = 16;
// Bit times at the nominal rate: 1408 bits, or 2.816 ms at 500 kbit/s.
constexpr unsigned kRecoveryBits = 128 * 11;

unsigned fifo_index(TxFifo f) { return static_cast<unsigned>(f); }
}  // namespace

// Finds the oldest queued frame without a scan. Slots are filled in ring order, so it is the first
// queued slot from next_slot onwards, with wrap. With next_slot 3 and slots 14, 1 and 2 queued
// (0x4006), the rotated mask is 0xC800, its lowest bit is 11, and 11 + 3 gives slot 14.
int CanCore::Fifo::head() const {
    if (queued == 0) return -1;
    const uint32_t n = next_slot;
    // With n at 0 the left shift is by 16, which is valid on 32 bits, and the mask removes its
    // result.
    const uint32_t rotated = ((uint32_t{queued} >> n) | (uint32_t{queued} << (kFifoDepth - n))) & 0xFFFF;
    return static_cast<int>((static_cast<uint32_t>(__builtin_ctz(rotated)) + n) % kFifoDepth);
}

// Slot states change through here so that both masks and the level stay in step with them. A frame
// on the wire still counts in the level, but head() passes over it. The level is atomic because
// the FIFO status registers are read without the core's lock.
void CanCore::Fifo::set(unsigned slot, SlotState state) {
    slots[slot].state = state;
    const auto bit = static_cast<uint16_t>(1u << slot);
    used = static_cast<uint16_t>(state == SlotState::empty ? used & ~bit : used | bit);
    queued = static_cast<uint16_t>(state == SlotState::queued ? queued | bit : queued & ~bit);
    level.store(static_cast<uint32_t>(__builtin_popcount(used)), std::memory_order_relaxed);
}

void CanCore::Fifo::clear() {
    for (Slot &s : slots) s = Slot{};
    next_slot = 0;
    used = queued = 0;
    level.store(0, std::memory_order_relaxed);
}

CanCore::CanCore(Board::Impl &board, unsigned index) : b_(board), index_(index) {}

// The node has to leave the bus while the members that poll() reads still exist.
CanCore::~CanCore() { detach(); }

namespace {
constexpr bool in(uint32_t off, uint32_t first, uint32_t end) { return off >= first && off < end; }

// Payload words travel in the bus's byte order; every other register is swapped.
constexpr bool payload_word(uint32_t off) {
    using namespace reg::can;
    return off == kTxData0 || off == kTxData1 || off == kTsData0 || off == kTsData1 ||
           in(off, kTxDataMore, kTxDataMore + 14 * 4) || in(off, kTsDataMore, kTsDataMore + 14 * 4);
}

// Payload, length and due time of either FIFO: the identifier's write commits them.
constexpr bool filled_before_commit(uint32_t off) {
    using namespace reg::can;
    return in(off, kTxDlc, kTxData1 + 4) || in(off, kTsDlc, kTsDueHigh + 4) ||
           in(off, kTxDataMore, kTxDataMore + 14 * 4) || in(off, kTsDataMore, kTsDataMore + 14 * 4);
}

// Evaluated at compile time for the table below. An offset past the block gets no lock-free
// access.
constexpr CanCore::Register decoded(uint32_t off) {
    using namespace reg::can;
    CanCore::Register r;
    r.swapped = !payload_word(off);
    if (off >= kBlockEnd) return r;
    const bool ring = off == kBmCounter || off == kBmMask;
    // The ring registers act on the board's ring, which has its own lock, so they need none from
    // the core.
    r.lock_free_write = filled_before_commit(off) || ring;
    // These values come from the configuration, constants, ring counters or a FIFO's atomic level.
    // The status word is left out: it combines counters and flags that the core's lock keeps
    // consistent.
    r.lock_free_read = r.lock_free_write || off == kProbe || off == kIrqStatus || off == kTxFifoConfig ||
                       off == kTxFifoStatus || off == kTsFifoStatus;
    return r;
}

// One entry a word of the block, and one for every offset past it.
constexpr auto kRegisters = [] {
    std::array<CanCore::Register, reg::can::kBlockEnd / 4 + 1> t{};
    for (uint32_t i = 0; i < t.size(); ++i) t[i] = decoded(4 * i);
    return t;
}();
static_assert(!kRegisters[reg::can::kTxId / 4].lock_free_write, "the identifier's write commits under the lock");
static_assert(kRegisters[reg::can::kTxDlc / 4].lock_free_write && !kRegisters[reg::can::kTxData0 / 4].swapped);
}  // namespace

// Offsets from kBlockEnd on are clamped to the table's extra last entry, so no offset reads
// outside it.
const CanCore::Register &CanCore::decode(uint32_t off) {
    return kRegisters[std::min<uint32_t>(off, reg::can::kBlockEnd) / 4];
}

// Valid for registers whose entry says lock_free_write. write() sends the ring registers here as
// well, so they act the same on either path.
void CanCore::write_lock_free(uint32_t off, uint32_t value) {
    using namespace reg::can;
    switch (off) {
    case kBmCounter: b_.ack(ring(), value); return;
    case kBmMask:
        // Bit 0 unmasks and bit 1 masks. With both set the ring ends up masked, and with neither
        // it stays as it is.
        if (value & 1) b_.set_mask(ring(), false);
        if (value & 2) b_.set_mask(ring(), true);
        return;
    default: set_reg(off, value); return;  // a FIFO's payload, length or due time
    }
}

// The rate is kept as a fraction, board clock over clocks per bit, so nothing is rounded here. The
// prescaler register decides which of two formats applies.
BitRate CanCore::nominal_rate() const {
    const uint32_t p = reg(reg::can::kPrescaler);
    const uint32_t t = reg(reg::can::kBitTiming);
    uint64_t clocks;
    if (p & 0xFFFFF800u) {
        // A classic bit-timing code: prescaler in bits 0-8 (doubled unless bit 11), TSEG1 in
        // bits 12-15, TSEG2 in bits 20-22, each a register value.
        uint64_t brp = (p & 0x1FF) + 1;
        if (!(p & 0x800)) brp *= 2;
        // Example: 0x0010C801 has prescaler field 1, bit 11 set, TSEG1 12 and TSEG2 1, so 2 * (1 +
        // 13 + 2) = 32 clocks a bit. Without bit 11 it is 64.
        clocks = brp * (1 + ((p >> 12) & 0xF) + 1 + ((p >> 20) & 0x7) + 1);
    } else {
        // Each field holds its value less one, and the 3 adds those ones back plus the sync
        // quantum: prescaler 1 with timing 0x000D0002 gives 2 * (13 + 2 + 3) = 36 clocks a bit.
        clocks = uint64_t{(p & 0x7FF) + 1} * (((t >> 16) & 0xFF) + (t & 0xFF) + 3);
    }
    return BitRate{b_.lin_clock(), clocks};
}

BitRate CanCore::data_rate() const {
    const uint32_t d = reg(reg::can::kBitTimingData);
    // These values give no data rate of their own, so the data phase runs at the nominal rate.
    if (d == 0 || (d & 0x80000000u) || d == 0x7FFFFFFFu) return nominal_rate();
    // Here the prescaler sits in the same register, in bits 8-15: 0x00060102 gives 2 * (2 + 6 + 3)
    // = 22 clocks a bit.
    const uint64_t clocks = uint64_t{((d >> 8) & 0xFF) + 1} * ((d & 0xFF) + ((d >> 16) & 0xFF) + 3);
    return BitRate{b_.lin_clock(), clocks};
}

// bus_off_ stays set throughout recovery and run_due clears both flags together. While this is
// false, poll offers no frame and started refuses one.
bool CanCore::on_bus() const {
    return b_.running() && !(mode_ & reg::can::kModeReset) && !bus_off_ && !recovering_;
}

// 0 is error active, 1 warning, 2 passive, 3 bus-off. The worse counter decides: REC 10 with TEC
// 130 gives 2. Bus-off comes from its flag, not from the counter.
int CanCore::level_now() const {
    if (bus_off_) return 3;
    if (rec_ >= 128 || tec_ >= 128) return 2;
    if (rec_ >= 96 || tec_ >= 96) return 1;
    return 0;
}

uint32_t CanCore::status_word() const {
    // REC in bits 0-7, TEC in bits 8-15. TEC is capped because add_tec may leave it above 255,
    // which would spill into the flags.
    uint32_t s = std::min(rec_, 255u) | std::min(tec_, 255u) << 8;
    const int level = level_now();
    // The flags add up: a core at bus-off shows warning and passive as well.
    if (level >= 1) s |= bm::kStatusWarning;
    if (level >= 2) s |= bm::kStatusPassive;
    if (level >= 3) s |= bm::kStatusBusOff;
    const unsigned tx = fifos_[0].levels(), ts = fifos_[1].levels();
    if (tx == 0) s |= bm::kStatusTxEmpty;
    if (tx >= kFifoDepth) s |= bm::kStatusTxFull;
    if (ts == 0) s |= bm::kStatusTsEmpty;
    if (ts >= kFifoDepth) s |= bm::kStatusTsFull;
    return s;
}

CoreErrorState CanCore::error_state() const {
    const int level = level_now();
    return CoreErrorState{rec_, std::min(tec_, 255u), level >= 1, level >= 2, level >= 3};
}

// With side_effects false the caller can look at a register without moving the reset countdown or
// the timestamp latch.
uint32_t CanCore::read(uint32_t off, bool side_effects) {
    using namespace reg::can;
    switch (off) {
    case kMode: {
        const uint32_t v = mode_;
        // A delayed reset change takes effect after a number of mode reads. The value was taken
        // before, so with a delay of 3 the first three reads show the old bit and the fourth shows
        // the new one.
        if (side_effects && reset_reads_left_ > 0 && --reset_reads_left_ == 0) {
            apply_mode((mode_ & ~kModeReset) | reset_pending_);
        }
        return v;
    }
    case kProbe: return b_.cfg.can_core_probe;
    case kIrqStatus: {
        const Ring &r = b_.rings[ring()];
        return r.count != r.ack ? 1u : 0u;
    }
    case kTsHigh: {
        const uint64_t ts = b_.ts_now();
        // Reading the high word freezes the time for the low word. Otherwise a carry between the
        // two reads would mix them: at 0xFFFFFFFF the high word reads 0, and a tick later the low
        // word reads 0 too.
        if (side_effects) {
            ts_latched_ = true;
            ts_latch_ = ts;
        }
        return static_cast<uint32_t>(ts >> 32);
    }
    case kTsLow: {
        if (ts_latched_) {
            // The latch serves one low read; the next one without a high read before it gives the
            // current time.
            if (side_effects) ts_latched_ = false;
            return static_cast<uint32_t>(ts_latch_);
        }
        return static_cast<uint32_t>(b_.ts_now());
    }
    case kStatus: return status_word();
    // Level from bit 16, depth from bit 24: three frames read as 0x10030000.
    case kTsFifoStatus: return fifos_[1].levels() << kLevelShift | kFifoDepth << 24;
    case kTxFifoConfig: return kFifoDepth << 24;
    case kTxFifoStatus: return fifos_[0].levels() << kLevelShift;
    case kBmCounter: return b_.rings[ring()].count;
    case kBmMask: return b_.rings[ring()].masked ? 2u : 0u;
    default: return off < kBlockEnd ? reg(off) : 0;
    }
}

void CanCore::write(uint32_t off, uint32_t value) {
    using namespace reg::can;
    if (off >= kBlockEnd) return;
    switch (off) {
    case kMode: {
        // With a delay armed, a write that flips the reset bit keeps that bit's present value and
        // parks the new one; the other mode bits apply now. The delay is used up by this.
        if (((value ^ mode_) & kModeReset) && reset_delay_ > 0) {
            reset_pending_ = value & kModeReset;
            reset_reads_left_ = reset_delay_;
            reset_delay_ = 0;
            value = (value & ~kModeReset) | (mode_ & kModeReset);
        } else if (reset_reads_left_ > 0) {
            // A further write during the countdown replaces the parked reset bit but does not
            // restart the count.
            reset_pending_ = value & kModeReset;
            value = (value & ~kModeReset) | (mode_ & kModeReset);
        }
        apply_mode(value);
        return;
    }
    case kStatus:
        // Setting the counters this way also ends bus-off at once, without the recovery wait.
        // level_ is brought up to date directly, so no state message goes out for the change.
        rec_ = value & 0xFF;
        tec_ = (value >> 8) & 0xFF;
        bus_off_ = false;
        recovering_ = false;
        level_ = level_now();
        wake();
        return;
    case kTxFifoAbort: abort_slots(TxFifo::normal, static_cast<uint16_t>(value)); return;
    case kTsFifoAbort: abort_slots(TxFifo::timestamped, static_cast<uint16_t>(value)); return;
    case kBmCounter: case kBmMask: write_lock_free(off, value); return;
    case kTxId:
        // Stored first, because commit() reads the identifier back from the register.
        set_reg(off, value);
        commit(TxFifo::normal);
        return;
    case kTsId:
        set_reg(off, value);
        commit(TxFifo::timestamped);
        return;
    case kProbe: case kIrqStatus: case kTsLow: case kTsHigh: case kTsFifoStatus: case kTxFifoConfig:
    case kTxFifoStatus:
        return;  // read-only
    default:
        set_reg(off, value);
        // New timing may change which nodes understand each other, so the bus must poll again;
        // wake() also restarts the time from which waiting frames may go out.
        if (off == kPrescaler || off == kBitTiming || off == kBitTimingData) wake();
        // A changed start or interval moves the next slice, and the engine must learn the new
        // deadline or it would sleep past it.
        if (off >= kSliceStartLow && off <= kSliceIntervalHigh) {
            schedule_timeslice();
            b_.notify_engine(next_deadline_ns());
        }
        return;
    }
}

// mode_ is stored before anything else, since schedule_timeslice() and wake() read it.
void CanCore::apply_mode(uint32_t value) {
    using namespace reg::can;
    const uint32_t old = mode_;
    mode_ = value;
    // The recovery wait starts when the reset bit falls. Going through reset mode again while it
    // runs does not start it over.
    if ((old & kModeReset) && !(value & kModeReset) && bus_off_ && !recovering_) {
        // Leaving reset mode after bus-off: the core waits for 128 x 11 recessive bits.
        recovering_ = true;
        recovery_end_ns_ = b_.now_ns() + nominal_rate().ns_for_bits(kRecoveryBits);
        b_.notify_engine(next_deadline_ns());
    }
    if ((old ^ value) & kModeTimeslice) {
        schedule_timeslice();
        b_.notify_engine(next_deadline_ns());
    }
    wake();
}

// Leaves the core in reset mode, hence off the bus, with its FIFOs empty. seq_ keeps counting, so
// the token of a frame still on the wire cannot match a later frame in the same slot.
// last_busy_ns_ stays too, because the total it is compared with is not reset.
void CanCore::fpga_reset() {
    for (Fifo &f : fifos_) f.clear();
    for (auto &r : regs_) r.store(0, std::memory_order_relaxed);
    mode_ = reg::can::kModeReset;
    reset_reads_left_ = 0;
    rec_ = tec_ = 0;
    bus_off_ = recovering_ = false;
    level_ = 0;
    ts_latched_ = false;
    slice_armed_ = false;
    last_stat_ts_ = 0;
    busy_pending_ns_ = 0;
    wake();
}

// Copies the registers into a slot, so the driver may fill in its next frame as soon as the
// identifier is written.
void CanCore::commit(TxFifo which) {
    using namespace reg::can;
    const bool ts = which == TxFifo::timestamped;
    Fifo &f = fifos_[fifo_index(which)];
    const unsigned slot = f.next_slot;
    // Slots are taken strictly in order. If the next one is occupied the frame is dropped, even
    // when an abort has freed a slot further on.
    if (f.slots[slot].state != SlotState::empty) {
        b_.log("CAN core " + std::to_string(index_) + ": frame written into a full transmit FIFO, dropped");
        return;
    }
    const uint32_t idw = reg(ts ? kTsId : kTxId);
    const uint32_t dlc = reg(ts ? kTsDlc : kTxDlc);
    Slot &s = f.slots[slot];
    CanWireFrame &fr = s.frame;
    fr = CanWireFrame{};
    fr.extended = (idw & kIdExtended) != 0;
    fr.id = fr.extended ? idw & 0x1FFFFFFF : idw & 0x7FF;
    // A board without FD sends the frame as a classic one. The next two flags depend on this
    // result: rate switching needs FD, and a remote frame rules it out.
    fr.fd = (dlc & kDlcFd) && b_.fd_capable();
    fr.brs = fr.fd && (dlc & kDlcBrs);
    fr.remote = !fr.fd && (dlc & kDlcRemote);
    fr.dlc = dlc & 0x0F;
    // The data registers hold whole words; the frame takes only its length's bytes from them.
    const unsigned length = fr.length();
    for (unsigned i = 0; i < length; ++i) {
        const unsigned w = i / 4;
        uint32_t off;
        if (w == 0) off = ts ? kTsData0 : kTxData0;
        else if (w == 1) off = ts ? kTsData1 : kTxData1;
        else off = (ts ? kTsDataMore : kTxDataMore) + 4 * (w - 2);
        // The lowest byte of a word comes first: data byte 5 is bits 8-15 of the second word.
        fr.data[i] = static_cast<uint8_t>(reg(off) >> (8 * (i % 4)));
    }
    s.single_shot = (dlc & kDlcSingleShot) != 0;
    s.abort_requested = false;
    s.due_ts = ts ? (uint64_t{reg(kTsDueHigh)} << 32 | reg(kTsDueLow)) : 0;
    s.seq = ++seq_;
    // The earliest time the frame may start; with wire time on, the bus places its start by this
    // and not by when it polled.
    s.ready_ns = b_.now_ns();
    f.set(slot, SlotState::queued);
    f.next_slot = (slot + 1) % kFifoDepth;
    b_.wake_bus_later(index_);
}

// Token layout: slot in bits 0-3, FIFO in bit 4, sequence number above. 0x35 is slot 5 of FIFO 1
// with sequence 1. The sequence check rejects a slot that was emptied and filled again since the
// token was made.
bool CanCore::find(uint64_t token, TxFifo &fifo, unsigned &slot) {
    const unsigned fi = (token >> 4) & 1;
    const unsigned i = token & 0xF;
    const Slot &s = fifos_[fi].slots[i];
    if (s.state == SlotState::empty || s.seq != token >> 5) return false;
    fifo = static_cast<TxFifo>(fi);
    slot = i;
    return true;
}

// The levels are those at the time of the call, so callers that free a slot do so before they
// build the message.
BmMessage CanCore::base_message(BmId id) const {
    BmMessage m;
    m.set_u8(0, static_cast<uint8_t>(id));
    m.set_u8(bm::kTxLevel, static_cast<uint8_t>(fifos_[0].levels()));
    m.set_u8(bm::kTsLevel, static_cast<uint8_t>(fifos_[1].levels()));
    return m;
}

// Gives one to three messages, with rxtx_done last. It holds the first 8 data bytes; bytes 8-35
// and 36-63 go ahead of it in messages of their own. A 12-byte FD frame takes two messages, a
// 64-byte one three.
size_t CanCore::frame_messages(const CanWireFrame &f, bool fd_data, uint8_t length_flags, uint64_t ts,
                               std::span<BmMessage, 3> msgs) const {
    size_t n = 0;
    const unsigned len = f.length();
    if (fd_data && f.fd && len > 8) {
        BmMessage d0;
        d0.set_u8(0, static_cast<uint8_t>(BmId::fd_data_0));
        std::copy_n(f.data.begin() + 8, 28, d0.bytes.begin() + bm::kFdData);
        msgs[n++] = d0;
        if (len > 36) {
            BmMessage d1;
            d1.set_u8(0, static_cast<uint8_t>(BmId::fd_data_1));
            std::copy_n(f.data.begin() + 36, 28, d1.bytes.begin() + bm::kFdData);
            msgs[n++] = d1;
        }
    }
    BmMessage m = base_message(BmId::rxtx_done);
    m.set_u32(bm::kId, f.id | (f.extended ? reg::can::kIdExtended : 0));
    // This is the frame's length code, not its byte count. It shares the byte with the remote flag
    // and the caller's flags.
    m.set_u8(bm::kLength, static_cast<uint8_t>(f.dlc | (f.remote ? bm::kLenRemote : 0) | length_flags));
    if (f.fd) m.set_u8(bm::kFdByte, bm::kFdFrame | (f.brs ? bm::kFdBrs : 0) | (f.esi ? bm::kFdEsi : 0));
    std::copy_n(f.data.begin(), 8, m.bytes.begin() + bm::kData0);
    m.set_u64(bm::kRxTimestamp, ts);
    msgs[n++] = m;
    return n;
}

void CanCore::post_rx(const CanWireFrame &f, uint64_t ts) {
    BmMessage msgs[3];
    const size_t n = frame_messages(f, true, 0, ts, msgs);
    // Sent as received_frame so that a frame that finds no room is counted and later reported as
    // an overrun.
    b_.post(ring(), std::span<const BmMessage>(msgs, n), PostKind::received_frame);
}

void CanCore::post_tx_done(TxFifo fifo, unsigned slot, const Slot &s, uint64_t ts) {
    // In self test the core receives its own frame, so the message also carries it as received.
    const bool echo = (mode_ & reg::can::kModeSelfTest) != 0;
    uint8_t flags = echo ? bm::kLenTxDoneRx : bm::kLenTxDone;
    if (fifo == TxFifo::timestamped) flags |= bm::kLenTsFifo;
    BmMessage msgs[3];
    const size_t n = frame_messages(s.frame, echo, flags, ts, msgs);
    // The slot number belongs in rxtx_done, which frame_messages puts last.
    msgs[n - 1].set_u8(bm::kSlot, static_cast<uint8_t>(slot));
    // As a completion it may use the part of the backlog closed to received frames: the driver
    // waits for it to learn that the slot is free.
    b_.post(ring(), std::span<const BmMessage>(msgs, n), PostKind::completion);
}

void CanCore::post_bus_error(uint8_t capture, uint64_t ts) {
    // Bus errors are reported on request. The error counters move whether or not the mode bit is
    // set.
    if (!(mode_ & reg::can::kModeBusErrors)) return;
    BmMessage m = base_message(BmId::bus_error);
    m.set_u8(bm::kCapture, capture);
    m.set_u64(bm::kTimestamp, ts);
    m.set_u32(bm::kStatus, status_word());
    m.set_u32(bm::kPrescaler, reg(reg::can::kPrescaler));
    b_.post(ring(), std::span<const BmMessage>(&m, 1), PostKind::other);
}

void CanCore::post_state(uint64_t ts) {
    // Two kinds cover all levels: bus-off goes out as error_passive and the return to error active
    // as error_warning. The status word tells them apart.
    BmMessage m = base_message(level_ >= 2 ? BmId::error_passive : BmId::error_warning);
    m.set_u64(bm::kTimestamp, ts);
    m.set_u32(bm::kStatus, status_word());
    b_.post(ring(), std::span<const BmMessage>(&m, 1), PostKind::completion);
}

void CanCore::post_abort(uint16_t normal, uint16_t timestamped) {
    // One message names slots of both FIFOs, one bit for each slot aborted.
    BmMessage m = base_message(BmId::tx_abort);
    m.set_u16(bm::kTxAbortMask, normal);
    m.set_u16(bm::kTsAbortMask, timestamped);
    m.set_u64(bm::kTimestamp, b_.ts_now());
    b_.post(ring(), std::span<const BmMessage>(&m, 1), PostKind::completion);
}

// level_ is the level last made known. A jump over several levels, such as 0 to 2, gives one
// message, and so does a return to a lower one.
void CanCore::update_error_state(uint64_t ts) {
    const int level = level_now();
    if (level == level_) return;
    level_ = level;
    post_state(ts);
}

void CanCore::add_tec(unsigned n) {
    tec_ += n;
    // TEC is not capped when added to: 248 + 8 = 256 crosses into bus-off. Further errors do not
    // repeat the steps below.
    if (tec_ > 255 && !bus_off_) {
        // Bus-off puts the core into reset mode; the driver restarts it.
        bus_off_ = true;
        recovering_ = false;
        // Makes the next wake() on the bus count as a fresh join, so waiting frames start from
        // then.
        joined_ = false;
        mode_ |= reg::can::kModeReset;
    }
}

// Capped, because receive errors alone do not lead to bus-off.
void CanCore::add_rec(unsigned n) { rec_ = std::min(rec_ + n, 255u); }

void CanCore::frame_ok_rx() {
    // A good frame brings a passive receiver straight back below the limit of 128: 135 becomes
    // 120, and the next good frame makes it 119.
    if (rec_ > 127) rec_ = 120;
    else if (rec_ > 0) --rec_;
}

// Bit i stands for slot i, so 0x0005 aborts slots 0 and 2. Empty slots are passed over, and if
// nothing was freed no message is posted.
void CanCore::abort_slots(TxFifo fifo, uint16_t slots) {
    Fifo &f = fifos_[fifo_index(fifo)];
    uint16_t done = 0;
    for (unsigned i = 0; i < 16; ++i) {
        if (!(slots & (1u << i))) continue;
        // The frame on the wire finishes its attempt: sent, it is reported sent; failed, aborted.
        if (f.slots[i].state == SlotState::on_wire) f.slots[i].abort_requested = true;
        if (f.slots[i].state != SlotState::queued) continue;
        // Freed before post_abort builds its message, so the level in it no longer counts these
        // frames.
        f.set(i, SlotState::empty);
        done = static_cast<uint16_t>(done | 1u << i);
    }
    if (done == 0) return;
    if (fifo == TxFifo::normal) post_abort(done, 0);
    else post_abort(0, done);
}

// Reports a queued frame as sent without putting it on the bus. If the bus has already polled it,
// started() no longer finds its token and the bus decides again. A frame on the wire is refused.
bool CanCore::complete_now(TxFifo fifo, unsigned slot) {
    if (slot >= 16) return false;
    Fifo &f = fifos_[fifo_index(fifo)];
    Slot &s = f.slots[slot];
    if (s.state != SlotState::queued) return false;
    const Slot copy = s;
    f.set(slot, SlotState::empty);
    post_tx_done(fifo, slot, copy, b_.ts_now());
    return true;
}

void CanCore::set_counters(unsigned rec, unsigned tec) {
    rec_ = std::min(rec, 255u);
    // Cleared first, so that a value above 255 goes through add_tec from zero and takes the full
    // bus-off path. Unlike a write to the status register, this call reports a change of level.
    tec_ = 0;
    if (tec > 255) {
        add_tec(tec);
    } else {
        tec_ = tec;
        bus_off_ = false;
        recovering_ = false;
    }
    update_error_state(b_.ts_now());
    wake();
}

void CanCore::report_bus_error(uint8_t capture) { post_bus_error(capture, b_.ts_now()); }

// Places the next slice on the grid of start plus whole intervals, after the present time. Slices
// that passed meanwhile are skipped, not sent in a burst.
void CanCore::schedule_timeslice() {
    using namespace reg::can;
    if (!(mode_ & kModeTimeslice)) {
        slice_armed_ = false;
        return;
    }
    const uint64_t start = uint64_t{reg(kSliceStartHigh)} << 32 | reg(kSliceStartLow);
    const uint64_t interval = uint64_t{reg(kSliceIntervalHigh)} << 32 | reg(kSliceIntervalLow);
    const uint64_t now = b_.ts_now();
    slice_armed_ = true;
    if (now <= start) {
        next_slice_ts_ = start;
    } else if (interval == 0) {
        slice_armed_ = false;
    } else {
        // Start 100, interval 50, now 230: 130 / 50 + 1 = 3 intervals, so the next slice is at
        // 250. At exactly 200 it is 250 as well.
        next_slice_ts_ = start + ((now - start) / interval + 1) * interval;
    }
}

// UINT64_MAX means that nothing is pending. The slice is converted from board timestamps, since
// the recovery end is already in nanoseconds.
uint64_t CanCore::next_deadline_ns() const {
    uint64_t d = UINT64_MAX;
    if (slice_armed_) d = std::min(d, b_.ns_at_ts(next_slice_ts_));
    if (recovering_) d = std::min(d, recovery_end_ns_);
    return d;
}

void CanCore::run_due(uint64_t now_ns) {
    using namespace reg::can;
    // The end of recovery clears both flags and both counters before the state message, which
    // therefore reports an active core. wake() then lets waiting frames out.
    if (recovering_ && now_ns >= recovery_end_ns_) {
        recovering_ = false;
        bus_off_ = false;
        rec_ = tec_ = 0;
        update_error_state(b_.ts_now());
        wake();
    }
    if (slice_armed_ && b_.running() && b_.ts_at(now_ns) >= next_slice_ts_) {
        BmMessage m = base_message(BmId::timeslice);
        // Carries the planned time, so a late run of this function does not show in the driver's
        // time line.
        m.set_u64(bm::kTimestamp, next_slice_ts_);
        b_.post(ring(), std::span<const BmMessage>(&m, 1), PostKind::other);
        const uint64_t interval = uint64_t{reg(kSliceIntervalHigh)} << 32 | reg(kSliceIntervalLow);
        // Without an interval, the start time was the single slice.
        if (interval == 0) {
            slice_armed_ = false;
        } else {
            schedule_timeslice();
        }
    }
}

void CanCore::emit_statistic(uint64_t ts) {
    // The bit times of the interval the message closes, on the board's time line: the time at
    // which this thread got round to the message would add its own lateness to one interval and
    // take it from the next.
    const BitRate rate = nominal_rate();
    // The first message, or a time that did not move forward, has no usable previous one: the
    // board's set interval stands in.
    const uint64_t interval_ts = last_stat_ts_ && ts > last_stat_ts_ ? ts - last_stat_ts_ : b_.stat_interval_ts();
    last_stat_ts_ = ts;
    const uint64_t interval_bits =
        rate.valid() && b_.cfg.timestamp_hz ? static_cast<uint64_t>((unsigned __int128)interval_ts * rate.num /
                                             ((unsigned __int128)rate.den * b_.cfg.timestamp_hz))
                     : 0;
    // A frame counts busy when the bus reports its end, which may come after the interval it
    // filled: busy time that one interval cannot hold is carried into the next, at most one
    // interval's worth (none while the core has no bit rate).
    const uint64_t busy_total = busy_ns();
    busy_pending_ns_ += busy_total - last_busy_ns_;
    last_busy_ns_ = busy_total;
    // Capped at the interval, so the subtraction for idle bits cannot go below zero. With 1000
    // bits in the interval and 1300 pending, busy is 1000, idle is 0 and 300 are carried over.
    const uint64_t busy_bits = std::min(rate.bits_in_ns(busy_pending_ns_), interval_bits);
    busy_pending_ns_ -= std::min(busy_pending_ns_, rate.ns_for_bits(busy_bits));
    busy_pending_ns_ = std::min(busy_pending_ns_, rate.ns_for_bits(interval_bits));
    const uint64_t idle_bits = interval_bits - busy_bits;
    BmMessage m = base_message(BmId::statistic);
    m.set_u64(bm::kTimestamp, ts);
    m.set_u32(bm::kStatus, status_word());
    m.set_u32(bm::kIdleCount, static_cast<uint32_t>(std::min<uint64_t>(idle_bits, 0xFFFFFFFFu)));
    b_.post(ring(), std::span<const BmMessage>(&m, 1), PostKind::other);
}

// ---- Bus side ---------------------------------------------------------------------------------

void CanCore::wake() {
    // Frames that waited while the core was off the bus (reset, bus-off, recovery, the FPGA held)
    // or at other bit rates go out from when it joined the bus at its rates, not earlier. Any
    // other write (a mode bit that keeps the core on the bus, its counters, the board's
    // timestamp) leaves that time alone: back-to-back frames stay back to back on the wire.
    const bool on = on_bus();
    const BitRate nominal = nominal_rate(), data = data_rate();
    // Compares clock and clocks per bit, so a timing write that comes to the same rate is no
    // change.
    const auto same = [](const BitRate &a, const BitRate &b) { return a.num == b.num && a.den == b.den; };
    if (on && (!joined_ || !same(nominal, joined_nominal_) || !same(data, joined_data_))) on_bus_since_ns_ = b_.now_ns();
    // Stored off the bus too: that is how the next call sees the core return.
    joined_ = on;
    joined_nominal_ = nominal;
    joined_data_ = data;
    b_.wake_bus_later(index_);
}

void CanCore::poll(uint64_t now_ns, CanNodePoll &out) {
    Board::Impl::Locked lock(b_, mu_);
    poll_locked(now_ns, out);
}

void CanCore::frame_end(const CanFrameEnd &end) {
    Board::Impl::Locked lock(b_, mu_);
    frame_end_locked(end);
}

// One lock for both steps, so no register write comes between the frame's end and the poll that
// follows it.
void CanCore::frame_end_and_poll(const CanFrameEnd &end, uint64_t now_ns, CanNodePoll &out) {
    Board::Impl::Locked lock(b_, mu_);
    frame_end_locked(end);
    poll_locked(now_ns, out);
}

// Expects a freshly initialised out: due_ns is only ever lowered here, and has_frame is set but
// not cleared.
void CanCore::poll_locked(uint64_t now_ns, CanNodePoll &out) {
    using namespace reg::can;
    out.on_bus = on_bus();
    out.listen_only = (mode_ & kModeListenOnly) != 0;
    out.self_test = (mode_ & kModeSelfTest) != 0;
    out.error_passive = level_now() >= 2;
    out.fd_capable = b_.fd_capable();
    out.nominal = nominal_rate();
    out.data = data_rate();
    // The fields above are filled in first, because the bus needs them to give a role to nodes
    // without a frame. A listen-only node still receives.
    if (!out.on_bus || out.listen_only) return;
    const Slot *best = nullptr;
    uint64_t best_key = UINT64_MAX;
    for (unsigned fi = 0; fi < 2; ++fi) {
        const int h = fifos_[fi].head();
        if (h < 0) continue;
        const Slot &s = fifos_[fi].slots[h];
        // A timestamped frame that is not yet due leaves the normal FIFO free to send, and its
        // time tells the bus when to look again. It does hold back the frames behind it in its own
        // FIFO.
        if (fi == 1 && s.due_ts > b_.ts_at(now_ns)) {
            out.due_ns = std::min(out.due_ns, b_.ns_at_ts(s.due_ts));
            continue;
        }
        const uint64_t key = can_arbitration_key(s.frame);
        // On equal priority the normal FIFO wins, since it is looked at first.
        if (key < best_key) {
            best_key = key;
            best = &s;
            // The latest of the commit, the join to the bus and, for a timestamped frame, the due
            // time.
            out.ready_ns = std::max(s.ready_ns, on_bus_since_ns_);
            if (fi == 1) out.ready_ns = std::max(out.ready_ns, b_.ns_at_ts(s.due_ts));
            out.token = token_of(s.seq, fi, static_cast<unsigned>(h));
        }
    }
    if (!best) return;
    out.has_frame = true;
    out.frame = best->frame;
    // Set in the copy for the bus; the slot gets its flag when the frame's end is reported.
    out.frame.esi = best->frame.fd && out.error_passive;
}

bool CanCore::started(uint64_t token) {
    Board::Impl::Locked lock(b_, mu_);
    return started_locked(token);
}

// Start, end and next poll under one lock, for frames that take no wire time. On false the core is
// unchanged and the frame counts as taken back.
bool CanCore::sent_at_once(uint64_t token, const CanFrameEnd &end, uint64_t now_ns, CanNodePoll &out) {
    Board::Impl::Locked lock(b_, mu_);
    if (!started_locked(token)) return false;
    frame_end_locked(end);
    poll_locked(now_ns, out);
    return true;
}

// Fails when the frame was aborted or completed since the poll, or the core left the bus. Once
// on_wire, the frame is skipped by head() and cannot be offered twice.
bool CanCore::started_locked(uint64_t token) {
    TxFifo fifo;
    unsigned slot;
    if (!on_bus() || !find(token, fifo, slot)) return false;
    Fifo &f = fifos_[fifo_index(fifo)];
    if (f.slots[slot].state != SlotState::queued) return false;
    f.set(slot, SlotState::on_wire);
    return true;
}

void CanCore::frame_end_locked(const CanFrameEnd &end) {
    using namespace reg::can;
    // A mode bit chooses whether messages carry the start or the end of the frame as their time.
    const uint64_t ts = b_.ts_at((mode_ & kModeLatchSof) ? end.sof_ns : end.eof_ns);
    switch (end.role) {
    case CanRole::sender: {
        TxFifo fifo;
        unsigned slot;
        if (!find(end.token, fifo, slot)) return;  // the FPGA was reset meanwhile
        Fifo &f = fifos_[fifo_index(fifo)];
        Slot &s = f.slots[slot];
        if (end.outcome == CanOutcome::ok) {
            if (tec_ > 0) --tec_;
            // The message carries the frame as it went out, and the levels with the slot free;
            // nothing uses the slot again before the message is written (the core's lock is held).
            f.set(slot, SlotState::empty);
            s.frame.esi = end.frame->esi;
            post_tx_done(fifo, slot, s, ts);
        } else {
            if (end.outcome == CanOutcome::error_frame) {
                // From zero, 16 destroyed attempts make the core passive (128) and 32 take it to
                // bus-off (256). Attempts that merely lack an acknowledgement stop counting at
                // 128.
                add_tec(8);
                post_bus_error(bm::kCaptureBitTx, ts);
            } else {
                // An error-passive sender that sees no acknowledgement keeps its counter.
                if (level_now() < 2) add_tec(8);
                post_bus_error(bm::kCaptureAck, ts);
            }
            if (s.single_shot || s.abort_requested) {
                f.set(slot, SlotState::empty);
                const uint16_t bit = static_cast<uint16_t>(1u << slot);
                post_abort(fifo == TxFifo::normal ? bit : 0, fifo == TxFifo::timestamped ? bit : 0);
            } else {
                // The frame keeps its slot, sequence number and ready time, so it stays ahead of
                // younger frames in its FIFO. If the error led to bus-off, it waits here until the
                // core is back on the bus.
                f.set(slot, SlotState::queued);
            }
        }
        break;
    }
    case CanRole::receiver:
        if (end.outcome == CanOutcome::ok) {
            frame_ok_rx();
            post_rx(*end.frame, ts);
        } else if (!(mode_ & kModeListenOnly) || end.outcome == CanOutcome::error_frame) {
            // The node that destroyed the frame counts 8, one that merely saw it fail counts 1. A
            // listen-only node does not count a frame that just went unacknowledged.
            add_rec(end.destroyed_by_me ? 8 : 1);
            post_bus_error(bm::kCaptureFormRx, ts);
        }
        break;
    case CanRole::mismatch:
        // Counted whatever the outcome: at other bit rates, or without FD, the node cannot read
        // even a frame that succeeded for the others.
        add_rec(end.destroyed_by_me ? 8 : 1);
        post_bus_error(bm::kCaptureStuffRx, ts);
        break;
    }
    // The counters crossed a threshold with this frame's end, which the bus may report well after
    // it: the state message carries the frame's time, so that it follows the frame's capture and
    // precedes those of the frames after it, in the ring as in time.
    update_error_state(ts);
}

}  // namespace sim::board
