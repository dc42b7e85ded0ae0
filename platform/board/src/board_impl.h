// Internal state of a board. Everything here is guarded by Impl::mu unless noted.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "k719sim/board/board.h"
#include "k719sim/board/register_map.h"
#include "pci_config.h"
#include "raised_interrupts.h"
#include "spi_flash.h"

namespace sim::board {

class CanCore;
class LinCore;

// A ring's FPGA side: write counter, acknowledgement, interrupt mask and the messages held back
// while the ring is full.
struct Ring {
    uint32_t count = 0;  // messages written, bits 0-30; bits 0-7 name the next slot
    uint32_t ack = 0;    // last value written to the ring's BM IRQ Counter
    bool masked = false;
    bool held = false;   // test hook: looks full
    std::vector<BmMessage> backlog;
    size_t head = 0;
    size_t size = 0;
    bool stall = false;  // a message was dropped; flag the next one
    uint32_t overruns = 0;
    uint64_t dropped = 0;
};

enum class PostKind : uint8_t { other, received_frame };

struct Board::Impl final : BoardInterrupts {
    explicit Impl(BoardConfig c);
    ~Impl();

    BoardConfig cfg;
    unsigned can_count;
    unsigned lin_count;
    unsigned highest;  // N
    uint64_t epoch_ns;

    mutable std::mutex mu;
    std::condition_variable irq_cv;
    std::condition_variable engine_cv;
    bool stopping = false;
    // Wake-ups that a holder of the lock raised; Guard tells them once the lock is released, so
    // that a woken thread does not wait for the lock.
    bool wake_irq = false;
    bool wake_engine = false;
    class Guard {
    public:
        explicit Guard(const Impl &board) : b_(const_cast<Impl &>(board)) { b_.mu.lock(); }
        ~Guard() {
            const bool irq = std::exchange(b_.wake_irq, false);
            const bool engine = std::exchange(b_.wake_engine, false);
            b_.mu.unlock();
            if (irq) b_.irq_cv.notify_all();
            if (engine) b_.engine_cv.notify_all();
        }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        Impl &b_;
    };

    // Overview block.
    uint32_t mode = 0;
    uint32_t irig_scratch = 0;
    uint32_t led_xor = 0;
    uint32_t lin_bits = 0;  // bits 16-23 of register 0x78
    uint32_t msi_data = 0;
    uint32_t msi_offset = 0;
    uint32_t compare_high = 0xFFFFFFFF;
    uint32_t compare_low = 0xFFFFFFFF;
    uint64_t compare = UINT64_MAX;
    bool timer_armed = false;
    uint32_t calibration = 0;
    uint32_t ts_write_high = 0;
    uint64_t ts_base = 0;     // timestamp counter at ts_base_ns
    uint64_t ts_base_ns = 0;
    uint64_t next_stat_ts = 0;
    bool ts_latched = false;
    uint64_t ts_latch = 0;
    bool timer_latched = false;
    uint64_t timer_latch = 0;

    // Bus bridge.
    std::array<uint32_t, reg::bridge::kBlockSize / 4> bridge{};

    std::vector<Ring> rings;
    std::vector<std::unique_ptr<CanCore>> can;
    std::vector<std::unique_ptr<LinCore>> lin;

    // Error injection.
    uint32_t ei_selected = 0;
    uint32_t ei_command = 0;
    uint32_t ei_state = 0;
    std::array<std::array<uint32_t, reg::ei::kBlockEnd / 4>, 16> ei_config{};

    // I/O ports and debug words.
    std::array<uint32_t, reg::io::kBlockEnd / 4> io{};
    uint32_t gpio_input = 0;
    std::array<uint32_t, 3> debug_words{};

    // Declared before the flash, which may log while it is built.
    std::deque<std::string> log_lines;
    LogSink sink;
    std::vector<std::string> early_faults;  // flash faults before a fault sink was set
    LogSink fault_sink;
    SpiFlash flash;
    PciConfig pci;
    // The firmware the FPGA loaded from the flash at power-on.
    const uint16_t firmware_version;

    // Interrupts.
    bool msi_pending = false;
    uint64_t irq_generation = 0;
    uint64_t delivered = 0;
    bool suppress_irq = false;
    std::shared_ptr<InterruptHandler> handler;

    // Hooks and wiring.
    bool unplugged = false;
    bool suppress_timer = false;
    HostMemory *host = nullptr;
    uint64_t dma_refused = 0;
    uint64_t last_refused_base = UINT64_MAX;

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
    bool post(unsigned ring, std::span<const BmMessage> messages, PostKind kind);
    bool ring_has_room(unsigned ring, size_t n) const;
    void flush(unsigned ring);
    void flush_all();
    void ack(unsigned ring, uint32_t value);
    void set_mask(unsigned ring, bool masked);
    uint32_t irq_status() const;

    // ---- Interrupts ----
    bool gates_open() const;
    bool legacy_level() const;
    // The handler is set and an interrupt waits for it (a message, or the asserted line).
    bool interrupt_due() const;
    // After a change that may raise the interrupt: a thread of the hardware takes it itself once
    // it lets go of the lock (raised_interrupts.h), any other thread leaves it to irq_loop.
    void irq_changed();
    void irq_loop();
    void deliver_raised() override;

    // ---- Timed work ----
    void engine_loop();
    void run_due(uint64_t now);
    uint64_t next_deadline(uint64_t now) const;
    // Wakes the engine when its next deadline came earlier than the one it sleeps for.
    void notify_engine();
    uint64_t engine_sleep_until = 0;  // 0 while the engine is awake

    // ---- Registers ----
    uint32_t overview_read(uint32_t off, bool side_effects);
    void overview_write(uint32_t off, uint32_t value);
    void write_mode(uint32_t value);
    void fpga_reset();
    uint32_t ei_read(uint32_t off) const;
    void ei_write(uint32_t off, uint32_t value);
    uint32_t io_read(uint32_t off) const;
    void io_write(uint32_t off, uint32_t value);
    void bridge_write(uint32_t off, uint32_t value);
    void wake_buses();

    void log(std::string line);
    void flash_fault(std::string line);
};

}  // namespace sim::board
