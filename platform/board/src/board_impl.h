// Internal state of a board. Locks, taken in this order: `mu` (the board's own registers, the
// LIN cores, the timer), a CAN core's lock (its registers and transmit FIFOs, see can_core.h),
// a ring's lock, then `irq_mu`, `log_mu`. A register access to one CAN core, the bus work of
// that core and another core's ring do not wait for each other. Changes to the whole board
// (mode, reset, unplugging, the DMA window, the timestamp base) hold every lock (World).
// Application threads take these locks through register accesses too; the locks lend a waiting
// hardware thread's priority to such a holder (PiMutex).
// Each field names the lock that guards it (K719_GUARDED_BY) or says why it needs none; what an
// interrupt decision or a ring counter read needs is atomic, written with the locks held and read
// without them.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "k719sim/board/board.h"
#include "k719sim/board/register_map.h"
#include "k719sim/futex_word.h"
#include "k719sim/pi_mutex.h"
#include "pci_config.h"
#include "raised_interrupts.h"
#include "spi_flash.h"
#include "k719sim/mutex.h"

namespace sim::board {

class CanCore;
class LinCore;

// Messages a ring holds back beyond the board's configured backlog for what the core never loses:
// a completion or abort of each of the 32 transmit FIFO slots (a completion that also carries its
// frame takes up to three messages) and changes of the error state. A slot completes once until
// the driver takes its completion and refills it, so this bounds them while the ring stays full.
inline constexpr size_t kCompletionBacklog = 2 * 16 * 3 + 32;

// A ring's FPGA side: write counter, acknowledgement, interrupt mask and the messages held back
// while the ring is full: received frames and reports fill at most the configured backlog (the
// core's receive FIFO); a frame that finds it full is an overrun, counted and reported in
// overrun messages as soon as there is room again.
// Guarded by `mu` of the ring; count, ack and masked are atomics, read without it.
struct Ring {
    mutable PiMutex mu;
    std::atomic<uint32_t> count{0};  // messages written, bits 0-30; bits 0-7 name the next slot
    std::atomic<uint32_t> ack{0};    // last value written to the ring's BM IRQ Counter
    std::atomic<bool> masked{false};
    bool held K719_GUARDED_BY(mu) = false;  // test hook: looks full
    std::vector<BmMessage> backlog K719_GUARDED_BY(mu);  // configured backlog + kCompletionBacklog
    size_t report_room K719_GUARDED_BY(mu) = 0;          // what frames and reports may fill of it
    size_t head K719_GUARDED_BY(mu) = 0;
    size_t size K719_GUARDED_BY(mu) = 0;
    bool stall K719_GUARDED_BY(mu) = false;  // a message was dropped; flag the next one
    uint64_t overruns K719_GUARDED_BY(mu) = 0;  // frames lost and not reported yet
    uint64_t dropped K719_GUARDED_BY(mu) = 0;   // frames and other messages lost
    // The transmit FIFO levels of the last message posted, which an overrun message carries.
    uint8_t tx_level K719_GUARDED_BY(mu) = 0;
    uint8_t ts_level K719_GUARDED_BY(mu) = 0;
};

// What a posted message is, for when the ring has no room for it: a received frame is an overrun;
// a completion (of a transmit FIFO slot, or a change of the error state) has room kept for it;
// other reports are dropped and flag the next message.
enum class PostKind : uint8_t { other, received_frame, completion };

struct Board::Impl final : BoardInterrupts {
    explicit Impl(BoardConfig c);
    ~Impl();

    // Fixed once the board is built: read without a lock.
    BoardConfig cfg;
    unsigned can_count;
    unsigned lin_count;
    unsigned highest;  // N
    uint64_t epoch_ns;

    mutable PiMutex mu;
    std::atomic<bool> stopping{false};
    // Wake-ups that a holder of a lock raised; told once its locks are released (tell_wakes), so
    // that a woken thread does not wait for them.
    std::atomic<bool> wake_irq{false};
    std::atomic<bool> wake_engine{false};
    std::atomic<uint32_t> wake_buses_of{0};  // CAN cores whose bus is told, one bit each
    void tell_wakes() {
        if (wake_irq.load(std::memory_order_relaxed) && wake_irq.exchange(false)) irq_bell.ring();
        if (wake_engine.load(std::memory_order_relaxed) && wake_engine.exchange(false)) engine_bell.ring();
        if (wake_buses_of.load(std::memory_order_relaxed)) tell_buses();
    }
    // A CAN core's registers or frames changed: its bus is told once the locks are released, so
    // that the bus (or the thread that runs its step) does not wait for the core's lock.
    void wake_bus_later(unsigned core) { wake_buses_of.fetch_or(1u << core, std::memory_order_relaxed); }
    void tell_buses();
    // Holds a lock; tells the wake-ups raised meanwhile after releasing it.
    class K719_SCOPED_CAPABILITY Locked {
    public:
        Locked(const Impl &board, PiMutex &m) K719_ACQUIRE(m) : b_(const_cast<Impl &>(board)), m_(m) { m_.lock(); }
        ~Locked() K719_RELEASE() {
            m_.unlock();
            b_.tell_wakes();
        }
        Locked(const Locked &) = delete;
        Locked &operator=(const Locked &) = delete;

    private:
        Impl &b_;
        PiMutex &m_;
    };
    // The board's own lock.
    class K719_SCOPED_CAPABILITY Guard : public Locked {
    public:
        explicit Guard(const Impl &board) K719_ACQUIRE(board.mu) : Locked(board, board.mu) {}
        ~Guard() K719_RELEASE() = default;
    };
    // Every lock of the board, for a change to the whole of it.
    class K719_SCOPED_CAPABILITY World {
    public:
        explicit World(const Impl &board) K719_ACQUIRE(board.mu);
        ~World() K719_RELEASE();
        World(const World &) = delete;
        World &operator=(const World &) = delete;

    private:
        Impl &b_;
    };

    // Overview block.
    std::atomic<uint32_t> mode{0};  // written under World
    uint32_t irig_scratch K719_GUARDED_BY(mu) = 0;
    uint32_t led_xor K719_GUARDED_BY(mu) = 0;
    uint32_t lin_bits K719_GUARDED_BY(mu) = 0;  // bits 16-23 of register 0x78
    uint32_t msi_data K719_GUARDED_BY(mu) = 0;
    uint32_t msi_offset K719_GUARDED_BY(mu) = 0;
    uint32_t compare_high K719_GUARDED_BY(mu) = 0xFFFFFFFF;
    uint32_t compare_low K719_GUARDED_BY(mu) = 0xFFFFFFFF;
    uint64_t compare K719_GUARDED_BY(mu) = UINT64_MAX;
    bool timer_armed K719_GUARDED_BY(mu) = false;
    uint32_t calibration K719_GUARDED_BY(mu) = 0;
    uint32_t ts_write_high K719_GUARDED_BY(mu) = 0;
    // The timestamp counter at ts_base_ns. Written under World and read holding any one of the
    // locks World takes (a CAN core reads it with its own), which no single annotation names.
    uint64_t ts_base = 0;
    uint64_t ts_base_ns = 0;
    uint64_t next_stat_ts K719_GUARDED_BY(mu) = 0;
    bool ts_latched K719_GUARDED_BY(mu) = false;
    uint64_t ts_latch K719_GUARDED_BY(mu) = 0;
    bool timer_latched K719_GUARDED_BY(mu) = false;
    uint64_t timer_latch K719_GUARDED_BY(mu) = 0;

    // Bus bridge; written under World.
    std::array<std::atomic<uint32_t>, reg::bridge::kBlockSize / 4> bridge{};

    // Filled by the constructor and fixed from then on: read without a lock. Each ring and core
    // guards its own state.
    std::deque<Ring> rings;
    std::vector<std::unique_ptr<CanCore>> can;
    std::vector<std::unique_ptr<LinCore>> lin;

    // Error injection.
    uint32_t ei_selected K719_GUARDED_BY(mu) = 0;
    uint32_t ei_command K719_GUARDED_BY(mu) = 0;
    uint32_t ei_state K719_GUARDED_BY(mu) = 0;
    std::array<std::array<uint32_t, reg::ei::kBlockEnd / 4>, 16> ei_config K719_GUARDED_BY(mu){};

    // I/O ports and debug words.
    std::array<uint32_t, reg::io::kBlockEnd / 4> io K719_GUARDED_BY(mu){};
    uint32_t gpio_input K719_GUARDED_BY(mu) = 0;
    std::array<uint32_t, 3> debug_words K719_GUARDED_BY(mu){};

    // Declared before the flash, which may log while it is built. Under log_mu.
    mutable PiMutex log_mu;
    std::deque<std::string> log_lines K719_GUARDED_BY(log_mu);
    LogSink sink K719_GUARDED_BY(log_mu);
    std::vector<std::string> early_faults K719_GUARDED_BY(log_mu);  // flash faults before a fault sink was set
    LogSink fault_sink K719_GUARDED_BY(log_mu);
    SpiFlash flash K719_GUARDED_BY(mu);
    PciConfig pci K719_GUARDED_BY(mu);
    // What the interrupt decision needs of the configuration space, updated with it: the
    // interrupt thread holds only `irq_mu` and reads these, never `pci`.
    std::atomic<bool> pci_msi_enabled{false};
    std::atomic<bool> pci_intx_disabled{false};
    void pci_changed() K719_REQUIRES(mu);
    // The firmware the FPGA loaded from the flash at power-on.
    const uint16_t firmware_version;

    // Interrupts, under irq_mu.
    mutable PiMutex irq_mu;
    Doorbell irq_bell;  // the interrupt thread sleeps on it
    bool msi_pending K719_GUARDED_BY(irq_mu) = false;
    uint64_t irq_generation K719_GUARDED_BY(irq_mu) = 0;
    uint64_t delivered K719_GUARDED_BY(irq_mu) = 0;
    bool suppress_irq K719_GUARDED_BY(irq_mu) = false;
    std::shared_ptr<InterruptHandler> handler K719_GUARDED_BY(irq_mu);

    // Hooks and wiring.
    std::atomic<bool> unplugged{false};  // written under World
    bool suppress_timer K719_GUARDED_BY(mu) = false;
    // Written under World, read holding a ring's lock (a ring's flush), which World takes too.
    HostMemory *host = nullptr;
    std::atomic<uint64_t> dma_refused{0};
    uint64_t last_refused_base K719_GUARDED_BY(log_mu) = UINT64_MAX;
    void dma_refusal(uint64_t base);

    std::thread irq_thread;
    std::thread engine_thread;

    // ---- Time ----
    uint64_t now_ns() const;
    uint64_t ts_at(uint64_t ns) const;
    uint64_t ts_now() const { return ts_at(now_ns()); }
    uint64_t ns_at_ts(uint64_t ts) const;
    uint64_t timer_at(uint64_t ns) const;
    uint64_t stat_interval_ts() const { return cfg.timestamp_hz / 16 ? cfg.timestamp_hz / 16 : 1; }

    bool running() const { return (mode & reg::ov::kModeRun) != 0 && !unplugged; }
    bool fd_capable() const { return (cfg.features & feature::kCanFd) != 0; }
    uint32_t lin_clock() const {
        return (cfg.features & feature::kNewPrescaler) ? cfg.can_clock_hz : cfg.can_clock_hz / 2;
    }

    // ---- Rings ----
    // post and ack take the ring's lock; the _locked forms, ring_has_room and flush need it held.
    // In a thread of the hardware (InterruptScope) a post's write to host memory waits for the
    // end of its work (flush_held).
    bool post(unsigned ring, std::span<const BmMessage> messages, PostKind kind);
    bool post_locked(unsigned ring, std::span<const BmMessage> messages, PostKind kind)
        K719_REQUIRES(rings[ring].mu);
    bool ring_has_room(const Ring &ring, size_t n) const K719_REQUIRES(ring.mu);
    // Queues overrun messages for the frames lost so far, as far as there is room.
    void queue_overruns(Ring &ring) K719_REQUIRES(ring.mu);
    void flush(unsigned ring) K719_REQUIRES(rings[ring].mu) { flush(rings[ring], ring); }
    // The same, given the ring itself (the analysis ties its fields to its lock through `ring`).
    bool post_locked(Ring &ring, unsigned r, std::span<const BmMessage> messages, PostKind kind)
        K719_REQUIRES(ring.mu);
    void flush(Ring &ring, unsigned r) K719_REQUIRES(ring.mu);
    void flush_all() K719_REQUIRES(mu);  // under World
    void ack(unsigned ring, uint32_t value);
    void set_mask(unsigned ring, bool masked);
    uint32_t irq_status() const;

    // ---- Interrupts ----
    bool gates_open() const;
    bool legacy_level() const;
    // The handler is set and an interrupt waits for it (a message, or the asserted line); under
    // irq_mu.
    bool interrupt_due() const K719_REQUIRES(irq_mu);
    // After a change that may raise the interrupt (`msi`: a ring got messages): a thread of the
    // hardware takes it itself once it lets go of its locks (raised_interrupts.h), any other
    // thread leaves it to irq_loop. Takes irq_mu.
    void irq_changed(bool msi = false);
    void irq_loop();
    // Lets go of irq_mu until the interrupt thread is rung for.
    void irq_sleep() K719_REQUIRES(irq_mu);
    void deliver_raised() override;
    void flush_held(uint32_t rings) override;

    // ---- Timed work ----
    void engine_loop();
    // Take the locks they need.
    void run_due(uint64_t now);
    uint64_t next_deadline(uint64_t now) const;
    // The timer's and the statistics' next deadline.
    uint64_t board_deadline(uint64_t now) const K719_REQUIRES(mu);
    // Wakes the engine when `deadline` comes earlier than the one it sleeps for; a lock holder
    // calls it with the deadline of what it changed.
    void notify_engine(uint64_t deadline);
    Doorbell engine_bell;  // the engine sleeps on it
    std::atomic<uint64_t> engine_sleep_until{0};  // 0 while the engine runs its timed work
    // A due timer message waits for room in ring 0: the ring wakes the engine.
    mutable std::atomic<bool> timer_waits_for_room{false};

    // ---- Registers ----
    // Writes of the mode, the timestamp's low word and the bridge hold World; the rest of these
    // registers the board's lock.
    uint32_t overview_read(uint32_t off, bool side_effects) K719_REQUIRES(mu);
    void overview_write(uint32_t off, uint32_t value) K719_REQUIRES(mu);
    void write_mode(uint32_t value) K719_REQUIRES(mu);
    void fpga_reset() K719_REQUIRES(mu);
    uint32_t ei_read(uint32_t off) const K719_REQUIRES(mu);
    void ei_write(uint32_t off, uint32_t value) K719_REQUIRES(mu);
    uint32_t io_read(uint32_t off) const K719_REQUIRES(mu);
    void io_write(uint32_t off, uint32_t value) K719_REQUIRES(mu);
    void bridge_write(uint32_t off, uint32_t value) K719_REQUIRES(mu);
    void wake_buses() K719_REQUIRES(mu);  // under World

    // Take log_mu.
    void log(std::string line);
    void flash_fault(std::string line);
};

// A function under World (which holds every lock of the board) says so before it touches a
// ring's state: the analysis knows World by the board's own lock only.
inline void held_by_world([[maybe_unused]] const Board::Impl &b, [[maybe_unused]] const Ring &ring)
    K719_REQUIRES(b.mu) K719_ASSERT_HELD(ring.mu) {}

}  // namespace sim::board
