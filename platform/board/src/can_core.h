// A CAN FD core of the FPGA: its registers, two transmit FIFOs of 16 slots, error counters and
// its node on a CAN bus. Register, engine and hook methods run with the core's lock held (see
// board_impl.h for the order of the locks), but for the registers that need none (Register);
// the bus methods take it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "board_impl.h"

namespace sim::board {

class CanCore final : public CanPort {
public:
    CanCore(Board::Impl &board, unsigned index);
    ~CanCore() override;

    PiMutex &lock() const K719_RETURN_CAPABILITY(mu_) { return mu_; }
    unsigned ring() const { return index_ + 1; }
    // The registers that need no lock (Register::lock_free_read / lock_free_write) come here
    // without it; what they touch is atomic or fixed.
    uint32_t read(uint32_t off, bool side_effects) K719_REQUIRES(mu_);
    void write(uint32_t off, uint32_t value) K719_REQUIRES(mu_);
    // A whole-word write of a register that needs no lock of the core: the payload, length and
    // due-time registers of the transmit FIFOs have one writer (the driver fills a FIFO under a
    // lock of its own) and no effect until the identifier's write commits the frame; the ring's
    // counter and mask take the ring's lock.
    void write_lock_free(uint32_t off, uint32_t value);

    // What a register access needs to know of a register, decoded once for every offset of the
    // core's block: whether its bytes are swapped on the bus (all but the payload words), and
    // whether a whole-word read or write of it needs the core's lock. A narrow write (a part of
    // a register) always takes the lock.
    struct Register {
        bool swapped = true;
        bool lock_free_read = false;
        bool lock_free_write = false;
    };
    static const Register &decode(uint32_t off);
    void fpga_reset() K719_REQUIRES(mu_);

    uint64_t next_deadline_ns() const K719_REQUIRES(mu_);
    void run_due(uint64_t now_ns) K719_REQUIRES(mu_);
    // The statistic message of the interval that ends at `ts`.
    void emit_statistic(uint64_t ts) K719_REQUIRES(mu_);

    // Test hooks.
    void delay_reset(unsigned reads) K719_REQUIRES(mu_) { reset_delay_ = reads; }
    void set_counters(unsigned rec, unsigned tec) K719_REQUIRES(mu_);
    void report_bus_error(uint8_t capture) K719_REQUIRES(mu_);
    void abort_slots(TxFifo fifo, uint16_t slots) K719_REQUIRES(mu_);
    bool complete_now(TxFifo fifo, unsigned slot) K719_REQUIRES(mu_);
    CoreErrorState error_state() const K719_REQUIRES(mu_);

    // CanPort.
    void poll(uint64_t now_ns, CanNodePoll &out) override;
    bool started(uint64_t token) override;
    void frame_end(const CanFrameEnd &end) override;
    void frame_end_and_poll(const CanFrameEnd &end, uint64_t now_ns, CanNodePoll &out) override;
    bool sent_at_once(uint64_t token, const CanFrameEnd &end, uint64_t now_ns, CanNodePoll &out) override;
    // Tells the bus that the core's registers changed, once the core's lock is released.
    void wake() K719_REQUIRES(mu_);
    // Tells the bus now; called without the core's lock.
    void wake_bus_now() { wake_bus(); }

private:
    enum class SlotState : uint8_t { empty, queued, on_wire };
    struct Slot {
        SlotState state = SlotState::empty;
        bool single_shot = false;
        bool abort_requested = false;  // asked while on the wire: given up if that attempt fails
        uint64_t seq = 0;
        uint64_t due_ts = 0;
        uint64_t ready_ns = 0;  // committed
        CanWireFrame frame;
    };
    // Slots are taken in turn, so the oldest frame is the first one at or after next_slot.
    struct Fifo {
        std::array<Slot, 16> slots;
        uint32_t next_slot = 0;
        uint16_t used = 0;    // slots not empty
        uint16_t queued = 0;  // slots waiting for the bus
        std::atomic<uint32_t> level{0};  // slots not empty, read without the lock
        unsigned levels() const { return level.load(std::memory_order_relaxed); }
        int head() const;  // oldest queued slot, -1 when none
        void set(unsigned slot, SlotState state);
        void clear();
    };

    uint32_t reg(uint32_t off) const { return regs_[off / 4].load(std::memory_order_relaxed); }
    void set_reg(uint32_t off, uint32_t value) { regs_[off / 4].store(value, std::memory_order_relaxed); }
    void apply_mode(uint32_t value) K719_REQUIRES(mu_);
    void commit(TxFifo fifo) K719_REQUIRES(mu_);
    // The slot a bus token names: the slot, its FIFO and its frame's number.
    bool find(uint64_t token, TxFifo &fifo, unsigned &slot) K719_REQUIRES(mu_);
    static uint64_t token_of(uint64_t seq, unsigned fifo, unsigned slot) { return seq << 5 | fifo << 4 | slot; }
    BitRate nominal_rate() const K719_REQUIRES(mu_);
    BitRate data_rate() const K719_REQUIRES(mu_);
    bool on_bus() const K719_REQUIRES(mu_);
    uint32_t status_word() const K719_REQUIRES(mu_);
    int level_now() const K719_REQUIRES(mu_);
    // Posts the error state when it changed; `ts` is when it changed.
    void update_error_state(uint64_t ts) K719_REQUIRES(mu_);
    void add_rec(unsigned n) K719_REQUIRES(mu_);
    void add_tec(unsigned n) K719_REQUIRES(mu_);
    void frame_ok_rx() K719_REQUIRES(mu_);
    BmMessage base_message(BmId id) const K719_REQUIRES(mu_);
    // The messages that carry a frame into `msgs`, returning how many: with `fd_data`, the CAN FD
    // data messages of its bytes past the eighth, then the frame's own message (identifier,
    // length byte with `length_flags`, CAN FD flags, first eight bytes, timestamp `ts`) last.
    size_t frame_messages(const CanWireFrame &f, bool fd_data, uint8_t length_flags, uint64_t ts,
                          std::span<BmMessage, 3> msgs) const K719_REQUIRES(mu_);
    void post_tx_done(TxFifo fifo, unsigned slot, const Slot &s, uint64_t ts) K719_REQUIRES(mu_);
    void post_rx(const CanWireFrame &f, uint64_t ts) K719_REQUIRES(mu_);
    void post_bus_error(uint8_t capture, uint64_t ts) K719_REQUIRES(mu_);
    void post_state(uint64_t ts) K719_REQUIRES(mu_);
    void post_abort(uint16_t normal, uint16_t timestamped) K719_REQUIRES(mu_);
    void schedule_timeslice() K719_REQUIRES(mu_);
    void poll_locked(uint64_t now_ns, CanNodePoll &out) K719_REQUIRES(mu_);
    bool started_locked(uint64_t token) K719_REQUIRES(mu_);
    void frame_end_locked(const CanFrameEnd &end) K719_REQUIRES(mu_);

    Board::Impl &b_;
    unsigned index_;
    mutable PiMutex mu_;
    // Plain registers; atomics since the registers that need no lock are reached without it.
    std::array<std::atomic<uint32_t>, reg::can::kBlockEnd / 4> regs_{};
    uint32_t mode_ K719_GUARDED_BY(mu_) = reg::can::kModeReset;
    unsigned reset_delay_ K719_GUARDED_BY(mu_) = 0;  // hook: reads before the next reset change shows
    unsigned reset_reads_left_ K719_GUARDED_BY(mu_) = 0;
    uint32_t reset_pending_ K719_GUARDED_BY(mu_) = 0;
    // A FIFO reached through a local reference is not followed by the analysis; fifos_[i] is.
    Fifo fifos_[2] K719_GUARDED_BY(mu_);
    uint64_t seq_ K719_GUARDED_BY(mu_) = 0;
    unsigned rec_ K719_GUARDED_BY(mu_) = 0;
    unsigned tec_ K719_GUARDED_BY(mu_) = 0;
    bool bus_off_ K719_GUARDED_BY(mu_) = false;
    bool recovering_ K719_GUARDED_BY(mu_) = false;
    uint64_t recovery_end_ns_ K719_GUARDED_BY(mu_) = 0;
    int level_ K719_GUARDED_BY(mu_) = 0;  // 0 active, 1 warning, 2 passive, 3 bus-off
    bool ts_latched_ K719_GUARDED_BY(mu_) = false;
    uint64_t ts_latch_ K719_GUARDED_BY(mu_) = 0;
    bool slice_armed_ K719_GUARDED_BY(mu_) = false;
    uint64_t next_slice_ts_ K719_GUARDED_BY(mu_) = 0;
    uint64_t last_busy_ns_ K719_GUARDED_BY(mu_) = 0;
    uint64_t busy_pending_ns_ K719_GUARDED_BY(mu_) = 0;  // busy time reported and not yet taken by an interval
    uint64_t last_stat_ts_ K719_GUARDED_BY(mu_) = 0;     // timestamp of the previous statistic message
    uint64_t on_bus_since_ns_ K719_GUARDED_BY(mu_) = 0;  // the core last joined the bus or changed its bit rates on it
    // The bus state wake() last saw: on the bus, at these rates.
    bool joined_ K719_GUARDED_BY(mu_) = false;
    BitRate joined_nominal_ K719_GUARDED_BY(mu_);
    BitRate joined_data_ K719_GUARDED_BY(mu_);
};

// A function under World (which holds every lock of the board) says so before it touches a
// core: the analysis knows World by the board's own lock only.
inline void held_by_world([[maybe_unused]] const Board::Impl &b, [[maybe_unused]] const CanCore &core)
    K719_REQUIRES(b.mu) K719_ASSERT_HELD(core.lock()) {}

}  // namespace sim::board
