// A board on the machine's PCI bus and the resources the plug-and-play manager gives it.
#include <cstdio>

#include "k719sim/board/register_map.h"
#include "machine_internal.h"

namespace sim::machine {

BoardFunction::BoardFunction(sim::board::Board *board) : board_(board) { board->set_host_memory(&memory_); }

BoardFunction::~BoardFunction() { detach(); }

void BoardFunction::map_window(uint64_t physical) {
    if (window_) sim::bus::remove_region(*window_);
    window_ = physical;
    sim::bus::add_region(physical, sim::board::reg::kWindowSize, this);
}

void BoardFunction::detach() {
    if (window_) {
        sim::bus::remove_region(*window_);
        window_.reset();
    }
    sim::board::Board *board = board_.exchange(nullptr, std::memory_order_seq_cst);
    if (!board) return;
    accesses_.wait_for_earlier_accesses();
    board->set_interrupt_handler({});
    board->set_host_memory(nullptr);
}

size_t BoardFunction::config_read(uint32_t offset, std::span<uint8_t> out) {
    sim::AccessCount::Scope access(accesses_);
    sim::board::Board *board = board_.load(std::memory_order_seq_cst);
    if (!board) {
        std::fill(out.begin(), out.end(), 0xFF);
        return out.size();
    }
    return board->pci_config_read(offset, out);
}

size_t BoardFunction::config_write(uint32_t offset, std::span<const uint8_t> in) {
    sim::AccessCount::Scope access(accesses_);
    sim::board::Board *board = board_.load(std::memory_order_seq_cst);
    return board ? board->pci_config_write(offset, in) : 0;
}

void BoardFunction::set_message_interrupts(bool enabled, uint64_t address, uint16_t data) {
    sim::AccessCount::Scope access(accesses_);
    sim::board::Board *board = board_.load(std::memory_order_seq_cst);
    if (!board) return;
    // The bus enables memory decoding and busmaster access, and masks the line while messages
    // are used.
    uint8_t command[2] = {0x06, static_cast<uint8_t>(enabled ? 0x04 : 0x00)};
    board->pci_config_write(0x04, command);
    board->configure_msi(enabled, address, data);
}

void BoardFunction::connect_interrupt(unsigned index, InterruptHandler handler) {
    sim::AccessCount::Scope access(accesses_);
    sim::board::Board *board = board_.load(std::memory_order_seq_cst);
    if (board && index == 0) board->set_interrupt_handler(std::move(handler));
}

void BoardFunction::dma_map(uint64_t bus_address, std::byte *host, size_t length) {
    memory_.add(bus_address, host, length);
}

void BoardFunction::dma_unmap(uint64_t bus_address) { memory_.remove(bus_address); }

uint32_t BoardFunction::read(uint64_t offset, unsigned size) {
    sim::board::Board *board = board_.load(std::memory_order_acquire);
    if (!board) return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    return board->mmio_read(static_cast<uint32_t>(offset), size);
}

void BoardFunction::write(uint64_t offset, uint32_t value, unsigned size) {
    sim::board::Board *board = board_.load(std::memory_order_acquire);
    if (board) board->mmio_write(static_cast<uint32_t>(offset), value, size);
}

sim::ThreadPlacement BoardFunction::thread_placement() const {
    sim::board::Board *board = board_.load(std::memory_order_seq_cst);
    return board ? board->config().placement : sim::ThreadPlacement{};
}

uint64_t default_bar0(size_t index) { return 0xF0000000ull + index * 0x100000ull; }

std::string instance_key_of(const BoardSlot &slot, size_t index) {
    const sim::board::PciIdentity &id = slot.board.pci;
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X\\%zu",
                  id.vendor, id.device, id.subsystem, id.subsystem_vendor, id.revision, index);
    return buf;
}

sim::wdf::Resources board_resources(const BoardSlot &slot, size_t index, uint64_t bar0) {
    sim::wdf::Resources r;
    CM_PARTIAL_RESOURCE_DESCRIPTOR memory{};
    memory.Type = CmResourceTypeMemory;
    memory.ShareDisposition = CmResourceShareDeviceExclusive;
    memory.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
    memory.u.Memory.Start.QuadPart = static_cast<LONGLONG>(bar0);
    memory.u.Memory.Length = slot.bar0_length ? slot.bar0_length : sim::board::reg::kWindowSize;
    r.raw.push_back(memory);
    r.translated.push_back(memory);
    if (slot.interrupt_resource) {
        const bool message = slot.interrupt == InterruptKind::message;
        const ULONG vector = slot.vector ? slot.vector : static_cast<ULONG>((message ? 0x80 : 0x70) + index);
        const ULONG level = slot.irql ? slot.irql : (message ? 8 : 7);
        CM_PARTIAL_RESOURCE_DESCRIPTOR raw{}, translated{};
        raw.Type = translated.Type = CmResourceTypeInterrupt;
        raw.ShareDisposition = translated.ShareDisposition = message ? CmResourceShareDeviceExclusive : CmResourceShareShared;
        raw.Flags = translated.Flags = message ? (CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE)
                                               : CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
        if (message) {
            raw.u.MessageInterrupt.Raw.MessageCount = 1;
            raw.u.MessageInterrupt.Raw.Vector = vector;
            raw.u.MessageInterrupt.Raw.Affinity = 1;
        } else {
            raw.u.Interrupt.Level = raw.u.Interrupt.Vector = static_cast<ULONG>(16 + index);  // the line
            raw.u.Interrupt.Affinity = 1;
        }
        translated.u.Interrupt.Level = level;
        translated.u.Interrupt.Vector = vector;
        translated.u.Interrupt.Affinity = 1;
        r.raw.push_back(raw);
        r.translated.push_back(translated);
    }
    for (const CM_PARTIAL_RESOURCE_DESCRIPTOR &extra : slot.extra_resources) {
        r.raw.push_back(extra);
        r.translated.push_back(extra);
    }
    return r;
}

}  // namespace sim::machine
