// The simulated K719 board: a PCI function with one 128 KB register window, busmaster rings in
// host memory, one interrupt, a hardware timer, SPI flash, and CAN and LIN cores whose ports join
// simulated buses.
//
// Wiring (done by the simulated machine):
//   Board board(config);                       // flash file from config.flash_file
//   board.set_host_memory(&dma);               // bus addresses of the DMA buffers
//   board.set_interrupt_handler(isr);          // called from the board's interrupt thread
//   bus.attach(board.can_port(0));             // join cores to buses
//   board.mmio_read / mmio_write               // READ_REGISTER_* / WRITE_REGISTER_* on BAR0
//   board.pci_config_read / pci_config_write   // bus interface: configuration space
// Every member is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "k719sim/board/bm_message.h"
#include "k719sim/board/board_config.h"
#include "k719sim/board/can_bus.h"
#include "k719sim/board/host_memory.h"
#include "k719sim/board/lin_bus.h"

namespace sim::board {

// Called from the board's interrupt thread, one call at a time, with 0 (the single MSI message
// or the INTA line). Returns whether the driver claimed the interrupt.
using InterruptHandler = std::function<bool(unsigned message)>;
using LogSink = std::function<void(std::string_view line)>;

enum class TxFifo : uint8_t { normal = 0, timestamped = 1 };

struct CoreErrorState {
    unsigned rec = 0;
    unsigned tec = 0;
    bool warning = false;
    bool passive = false;
    bool bus_off = false;
};

class Board {
public:
    explicit Board(BoardConfig config);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    const BoardConfig &config() const;
    unsigned highest_ring() const;

    // ---- Bus interface ----------------------------------------------------------------------
    // Accesses of 1, 2 or 4 bytes at a naturally aligned offset of BAR0, with what a
    // little-endian CPU sees: a swapped register with logical value V reads as byteswap(V).
    uint32_t mmio_read(uint32_t offset, unsigned size);
    void mmio_write(uint32_t offset, uint32_t value, unsigned size);
    // PCI configuration space (4 KB); returns the bytes transferred.
    size_t pci_config_read(uint32_t offset, std::span<uint8_t> out);
    size_t pci_config_write(uint32_t offset, std::span<const uint8_t> in);
    // Enables or disables message-signalled interrupts in the MSI capability as the platform's
    // interrupt set-up does.
    void configure_msi(bool enabled, uint64_t address = 0xFEE00000, uint16_t data = 0x41);

    // ---- Wiring -----------------------------------------------------------------------------
    void set_host_memory(HostMemory *memory);
    void set_interrupt_handler(InterruptHandler handler);
    void set_log_sink(LogSink sink);
    // Hears the failures of the flash file (refused, not saved); those that came before the sink
    // was set, at power-on, are passed to it at once.
    void set_fault_sink(LogSink sink);

    // Bus nodes: CAN core i (0-based, ring i + 1) and LIN core k (ring can_cores + 1 + k).
    CanPort &can_port(unsigned core);
    LinPort &lin_port(unsigned core);

    // ---- Test hooks -------------------------------------------------------------------------
    // Queues a raw message for ring r as the board would write it.
    void inject_message(unsigned ring, const BmMessage &message);
    // The ring looks full: nothing more is written into it until released.
    void hold_ring_full(unsigned ring, bool hold);
    void suppress_timer_messages(bool on);
    void suppress_interrupts(bool on);
    // The next change of reset mode of CAN core `core` shows in Mode and takes effect only after
    // `reads` further reads of its Mode register.
    void delay_reset_mode(unsigned core, unsigned reads);
    void corrupt_info_crc();
    void erase_info_section();
    // Sets a core's error counters; the error state and its messages follow from them.
    void set_error_counters(unsigned core, unsigned rec, unsigned tec);
    // Writes a bus-error message with the given capture byte (the counters stay).
    void report_bus_error(unsigned core, uint8_t capture);
    // The core gives up the waiting frames of the slots in `slots` and reports them aborted.
    void abort_unrequested(unsigned core, TxFifo fifo, uint16_t slots);
    // The core reports the frame of `slot` sent now, ahead of older frames; false when the slot
    // holds no frame.
    bool complete_out_of_order(unsigned core, TxFifo fifo, unsigned slot);
    // The next `count` flash reads at `address` return the byte XOR `flip`.
    void inject_flash_read_error(uint32_t address, uint8_t flip, unsigned count = 1);
    void set_gpio_input(uint32_t value);
    // Unplugged: reads all ones, ignores writes, no DMA, no interrupts, off every bus.
    void set_unplugged(bool unplugged);

    // ---- Observation ------------------------------------------------------------------------
    uint32_t ring_write_counter(unsigned ring) const;
    bool interrupt_asserted() const;  // legacy line level
    uint64_t interrupts_delivered() const;
    uint64_t dma_refusals() const;
    uint64_t dropped_messages(unsigned ring) const;
    CoreErrorState error_state(unsigned core) const;
    std::vector<uint8_t> flash_image() const;  // as stored on the chip
    bool flash_write_protected() const;        // its file was refused or could not be saved
    uint64_t timestamp_now() const;             // board timestamp counter
    uint64_t timer_now() const;                 // hardware timer, 2^-32 s units
    std::vector<std::string> log_lines() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The information block as the driver reads it (logical bytes, CRC at 0xFC big-endian).
std::array<uint8_t, 256> build_info_section(const InfoSectionConfig &info);
uint32_t crc32_ieee(std::span<const uint8_t> bytes);
uint8_t reverse_bits(uint8_t value);

}  // namespace sim::board
