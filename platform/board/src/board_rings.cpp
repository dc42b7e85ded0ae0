// Busmaster rings and the interrupt that tells the driver about them.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "board_impl.h"
#include "can_core.h"
#include "k719sim/mutex.h"

namespace sim::board {

namespace {
// Ring counters run over 31 bits, so a difference masked with this stays right across the wrap:
// count 2 less ack 0x7FFFFFFE gives 4.
constexpr uint32_t kCountMask = 0x7FFFFFFF;

// A slot of a ring in host memory, word by word: the driver's diagnostics may read any slot while
// the board writes it, as they may on the real bus.
void write_slot(std::byte *dst, const BmMessage &msg) {
    for (size_t i = 0; i < sizeof(BmMessage); i += sizeof(uint32_t)) {
        uint32_t w;
        std::memcpy(&w, msg.bytes.data() + i, sizeof w);
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(dst + i)).store(w, std::memory_order_relaxed);
    }
}

// The message kinds with a flags byte. A stall noted by post_locked waits in the ring until one of
// these goes out and can carry it.
bool carries_flags(const BmMessage &m) {
    return m.id() == BmId::rxtx_done || m.id() == BmId::overrun || m.id() == BmId::bus_error;
}
}  // namespace

// Measured against report_room, the limit for everything but completions, and without the overrun
// messages that post_locked queues first.
bool Board::Impl::ring_has_room(const Ring &ring, size_t n) const {
    return ring.size + n <= ring.report_room;
}

// The index is checked before the lock, because the lock itself lives in the ring. False means a
// bad ring, an unplugged board or messages that were dropped.
bool Board::Impl::post(unsigned r, std::span<const BmMessage> messages, PostKind kind) {
    if (r >= rings.size()) return false;
    sim::LockGuard lock(rings[r].mu);
    return post_locked(r, messages, kind);
}

// Turns the count of lost frames into messages at the backlog's tail, as far as report_room
// allows: 300 lost frames give one message of 255 and one of 45. What finds no room stays in the
// count for the next call.
void Board::Impl::queue_overruns(Ring &ring) {
    const size_t cap = ring.backlog.size();
    while (ring.overruns > 0 && ring.size < ring.report_room) {
        // A message counts at most 255; the rest follows in the next ones.
        const uint64_t n = std::min<uint64_t>(ring.overruns, 255);
        BmMessage &m = ring.backlog[(ring.head + ring.size) % cap];
        m = BmMessage{};
        m.set_u8(0, static_cast<uint8_t>(BmId::overrun));
        m.set_u8(bm::kTxLevel, ring.tx_level);
        m.set_u8(bm::kTsLevel, ring.ts_level);
        m.set_u8(bm::kOverruns, static_cast<uint8_t>(n));
        // The first overrun message takes the stall flag with it, so the ones after it go out with
        // 0.
        m.set_u8(bm::kFlags, ring.stall ? 1 : 0);
        ring.stall = false;
        ring.overruns -= n;
        ++ring.size;
    }
}

// Messages must not be empty beyond this point, since the overload below reads messages.back().
bool Board::Impl::post_locked(unsigned r, std::span<const BmMessage> messages, PostKind kind) {
    if (r >= rings.size() || unplugged) return false;
    if (messages.empty()) return true;
    return post_locked(rings[r], r, messages, kind);
}

// A group goes in whole or not at all, so the driver does not get half of a frame's messages.
// Losses counted earlier are queued first and keep their place ahead of the new messages.
bool Board::Impl::post_locked(Ring &ring, unsigned r, std::span<const BmMessage> messages, PostKind kind) {
    const size_t cap = ring.backlog.size();
    queue_overruns(ring);
    // Completions may fill the whole backlog. The rest stops at report_room, which leaves the
    // slots beyond it to completions.
    const size_t room = kind == PostKind::completion ? cap : ring.report_room;
    if (ring.size + messages.size() > room) {
        ring.dropped += messages.size();
        ring.stall = true;
        // Counts frames, not messages: a lost FD frame of three messages adds 3 to dropped but 1
        // here.
        if (kind == PostKind::received_frame) ++ring.overruns;
        return false;
    }
    for (const BmMessage &msg : messages) {
        BmMessage &slot = ring.backlog[(ring.head + ring.size) % cap];
        slot = msg;
        if (ring.stall && carries_flags(slot)) {
            slot.set_u8(bm::kFlags, static_cast<uint8_t>(slot.u8(bm::kFlags) | 1));
            ring.stall = false;
        }
        ++ring.size;
    }
    // Remembered for queue_overruns, which has no FIFO at hand. The last message is the one to
    // read: a frame's data messages come before it and carry no levels.
    const BmMessage &last = messages.back();
    ring.tx_level = last.u8(bm::kTxLevel);
    ring.ts_level = last.u8(bm::kTsLevel);
    // Inside an InterruptScope that takes the ring, the write to host memory is put off, so that
    // several posts end up in one batch.
    if (!InterruptScope::hold_flush(this, r)) flush(ring, r);
    return true;
}

// Bit r stands for ring r, lowest first: 0b1010 flushes ring 1, then ring 3. One ring's lock is
// held at a time.
void Board::Impl::flush_held(uint32_t held) {
    while (held) {
        const unsigned r = static_cast<unsigned>(__builtin_ctz(held));
        held &= held - 1;
        sim::LockGuard lock(rings[r].mu);
        flush(r);
    }
    tell_wakes();
}

// Needs the ring's lock. When the board cannot write now, it returns with the backlog untouched,
// and the messages wait for a later flush.
void Board::Impl::flush(Ring &ring, unsigned r) {
    if ((ring.size == 0 && ring.overruns == 0) || ring.held || unplugged || !running() || !(mode & reg::ov::kModeBusmaster)) return;
    // One slot stays free, so a full ring and an empty one differ in their slot positions. An ack
    // ahead of the count gives a huge difference (count 3, ack 5: 0x7FFFFFFE) and nothing is
    // written.
    const uint32_t used = (ring.count - ring.ack) & kCountMask;
    if (used >= reg::kRingSlots - 1) return;
    const uint64_t base = uint64_t{bridge[reg::bridge::kDmaHigh / 4]} << 32 | bridge[reg::bridge::kDmaLow / 4];
    if (base == 0 || host == nullptr) return;
    // Rings 0 to highest, then one more ring size for the counters: with highest 2, four ring
    // sizes.
    const size_t window = size_t{highest + 2} * reg::kRingSize;
    std::byte *mem = host->acquire(base, window);
    if (mem == nullptr) {
        dma_refusal(base);
        return;
    }
    size_t room = reg::kRingSlots - 1 - used;
    const size_t cap = ring.backlog.size();
    uint32_t count = ring.count.load(std::memory_order_relaxed);
    queue_overruns(ring);
    while (room > 0 && ring.size > 0) {
        // The low eight bits of the running count pick the slot: count 0x105 goes to slot 5.
        std::byte *dst = mem + size_t{r} * reg::kRingSize + size_t{count & 0xFF} * sizeof(BmMessage);
        write_slot(dst, ring.backlog[ring.head]);
        ring.head = (ring.head + 1) % cap;
        --ring.size;
        --room;
        count = (count + 1) & kCountMask;
        // The slot just taken from the backlog may make room for another overrun message.
        if (ring.overruns > 0) queue_overruns(ring);
    }
    // One step for the whole batch: the counter register, read without the ring's lock, never
    // shows part of it.
    ring.count.store(count);
    auto *counter = reinterpret_cast<uint32_t *>(mem + size_t{highest + 1} * reg::kRingSize + 4u * r);
    // The slots were written relaxed. This release store publishes them: a reader that acquires
    // the new counter sees the messages it covers.
    std::atomic_ref<uint32_t>(*counter).store(count, std::memory_order_release);
    host->release(mem);
    irq_changed(true);
    if (r == 0 && timer_waits_for_room.load()) notify_engine(0);  // the held timer message may fit now
}

// Each refusal is counted, but a base that repeats the last refused one logs no further line.
// Without that, each flush would log while the driver's address stays wrong.
void Board::Impl::dma_refusal(uint64_t base) {
    ++dma_refused;
    {
        sim::LockGuard lock(log_mu);
        if (base == last_refused_base) return;
        last_refused_base = base;
    }
    char line[96];
    snprintf(line, sizeof line, "busmaster write to bus address 0x%llx refused: no DMA buffer there",
             static_cast<unsigned long long>(base));
    log(line);
}

// Takes no ring lock itself, though flush needs the rings to itself: the caller must already keep
// other threads out.
void Board::Impl::flush_all() {
    for (unsigned r = 0; r < rings.size(); ++r) {
        held_by_world(*this, rings[r]);
        flush(r);
    }
}

// Acknowledged slots are room for the backlog, so the flush follows at once. The later irq_changed
// asks for no new MSI message; it makes the interrupt level be looked at again.
void Board::Impl::ack(unsigned r, uint32_t value) {
    if (r >= rings.size()) return;
    sim::LockGuard lock(rings[r].mu);
    rings[r].ack = value;
    flush(r);
    irq_changed();
    if (r == 0 && timer_waits_for_room.load()) notify_engine(0);
}

// Unmasking a ring that still has unacknowledged messages can raise the line at once, hence
// irq_changed.
void Board::Impl::set_mask(unsigned r, bool masked) {
    if (r >= rings.size()) return;
    rings[r].masked = masked;
    irq_changed();
}

// Tests for difference, not order, so the counter's wrap does not matter. Masked rings show their
// bit too.
uint32_t Board::Impl::irq_status() const {
    uint32_t bits = 0;
    for (unsigned r = 0; r < rings.size(); ++r) {
        if (rings[r].count.load() != rings[r].ack.load()) bits |= 1u << r;
    }
    return bits;
}

bool Board::Impl::gates_open() const {
    return !unplugged && (bridge[reg::bridge::kIrqEnable / 4] & 1) && (mode & reg::ov::kModeIrq) == reg::ov::kModeIrq;
}

// Worked out afresh from the counters, with no stored line state: the line drops once the unmasked
// rings are acknowledged.
bool Board::Impl::legacy_level() const {
    if (!gates_open() || (mode & reg::ov::kModeMsi) || pci_intx_disabled || pci_msi_enabled) return false;
    for (const Ring &r : rings) {
        if (!r.masked && r.count.load() != r.ack.load()) return true;
    }
    return false;
}

// An MSI needs a pending message, whatever the rings hold; a legacy interrupt stays due as long as
// its level does.
bool Board::Impl::interrupt_due() const {
    if (suppress_irq || !handler || !*handler) return false;
    if (mode & reg::ov::kModeMsi) return msi_pending && gates_open() && pci_msi_enabled;
    return legacy_level();
}

// The generation moves on even when nothing is due, so that irq_loop, waiting after an unclaimed
// call, notices the change. No handler runs here: flush calls this with a ring's lock held, and a
// handler that acknowledges needs that lock.
void Board::Impl::irq_changed(bool msi) {
    {
        sim::LockGuard lock(irq_mu);
        if (msi && (mode & reg::ov::kModeMsi)) msi_pending = true;
        ++irq_generation;
        if (!interrupt_due()) return;  // nothing to deliver: nobody is woken
    }
    if (InterruptScope::note(this)) return;
    wake_irq.store(true);
}

// Runs the handler on the calling thread and looks again after each run, since the handler's own
// acknowledgements may change what is due.
void Board::Impl::deliver_raised() {
    sim::UniqueLock lock(irq_mu);
    for (unsigned round = 0; !stopping && interrupt_due(); ++round) {
        if (round == 8) {
            lock.unlock();
            irq_bell.ring();  // still due after several runs: the interrupt thread goes on
            return;
        }
        const bool msi_mode = (mode & reg::ov::kModeMsi) != 0;
        if (msi_mode) msi_pending = false;  // one message per batch, as in irq_loop
        // Copied under irq_mu and called without it: a handler that writes an acknowledgement
        // comes back through irq_changed, which takes irq_mu.
        auto h = handler;
        ++delivered;
        lock.unlock();
        const bool claimed = (*h)(0);
        lock.lock();
        if (!msi_mode && !claimed) return;  // an unclaimed line waits for the next change
    }
}

void Board::Impl::irq_loop() {
    sim::UniqueLock lock(irq_mu);
    while (!stopping) {
        if (!suppress_irq && handler && *handler) {
            const bool msi_mode = (mode & reg::ov::kModeMsi) != 0;
            if (msi_mode && msi_pending && gates_open() && pci_msi_enabled) {
                // One message per batch: whatever the rings got meanwhile waits for the next one.
                msi_pending = false;
                auto h = handler;
                ++delivered;
                lock.unlock();
                (*h)(0);
                lock.lock();
                continue;
            }
            if (!msi_mode && legacy_level()) {
                // Read before the lock is released, so a change during the handler's run already
                // ends the wait below.
                const uint64_t generation = irq_generation;
                auto h = handler;
                ++delivered;
                lock.unlock();
                const bool claimed = (*h)(0);
                lock.lock();
                // An unclaimed level would call again at once: wait until something changes.
                while (!claimed && !stopping && irq_generation == generation) irq_sleep();
                continue;
            }
        }
        irq_sleep();
    }
}

// Entered and left with irq_mu held. The callers test their conditions again afterwards, so waking
// early does no harm.
void Board::Impl::irq_sleep() {
    irq_mu.unlock();
    irq_bell.sleep();
    irq_mu.lock();
}

}  // namespace sim::board
