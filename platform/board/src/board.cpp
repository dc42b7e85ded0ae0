// The board's bus interface: register window dispatch with byte order and access sizes,
// configuration space, wiring, test hooks.
#include "k719sim/board/board.h"

#include <pthread.h>

#include <algorithm>
#include <optional>

#include "board_impl.h"
#include "can_core.h"
#include "k719sim/thread_priority.h"
#include "lin_core.h"
#include "k719sim/mutex.h"

namespace sim::board {

std::string check_config(const BoardConfig &c) {
    const unsigned cores = c.can_cores + c.lin_cores;
    if (cores > 6) return "at most 6 cores (CAN plus LIN)";
    if (c.highest_ring && (*c.highest_ring < 1 || *c.highest_ring > 6)) return "highest ring must be 1..6";
    if (!c.highest_ring && cores == 0) return "a board needs a core";
    if (c.timestamp_hz == 0) return "timestamp frequency 0";
    if (c.can_clock_hz == 0) return "CAN clock 0";
    if (c.ei_units > 16) return "at most 16 error-injection units";
    if (c.io.ports > 32) return "at most 32 I/O ports";
    if (c.ring_backlog == 0) return "ring backlog 0";
    return {};
}

namespace {
BoardConfig checked(BoardConfig c) {
    // An unusable configuration falls back to the default board rather than a broken one.
    if (!check_config(c).empty()) {
        BoardConfig d;
        d.flash_file = c.flash_file;
        d.flash_dir = c.flash_dir;
        return d;
    }
    return c;
}
}  // namespace

Board::Impl::Impl(BoardConfig c)
    : cfg(checked(std::move(c))), can_count(cfg.can_cores), lin_count(cfg.lin_cores),
      highest(cfg.highest_ring.value_or(cfg.can_cores + cfg.lin_cores)), epoch_ns(monotonic_ns()),
      flash(cfg, [this](std::string line) { flash_fault(std::move(line)); }), pci(cfg),
      firmware_version(flash.image_version().value_or(cfg.core_version)) {
    ts_base_ns = epoch_ns;
    for (unsigned r = 0; r <= highest; ++r) {
        Ring &ring = rings.emplace_back();
        ring.backlog.resize(cfg.ring_backlog + kCompletionBacklog);
        ring.report_room = cfg.ring_backlog;
    }
    pci_changed();
    for (unsigned i = 0; i < can_count; ++i) can.push_back(std::make_unique<CanCore>(*this, i));
    for (unsigned k = 0; k < lin_count; ++k) lin.push_back(std::make_unique<LinCore>(*this, can_count + 1 + k));
    irq_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "k719 interrupt");
        place_thread(0, cfg.placement, true);
        irq_loop();
    });
    engine_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "k719 engine");
        place_thread(0, cfg.placement, true);
        engine_loop();
    });
}

Board::Impl::~Impl() {
    for (auto &c : can) c->detach();
    for (auto &l : lin) l->detach();
    stopping.store(true);
    irq_bell.ring();
    engine_bell.ring();
    irq_thread.join();
    engine_thread.join();
}

Board::Impl::World::World(const Impl &board) : b_(const_cast<Impl &>(board)) {
    b_.mu.lock();
    for (auto &c : b_.can) c->lock().lock();
    for (Ring &r : b_.rings) r.mu.lock();
}

Board::Impl::World::~World() {
    for (auto r = b_.rings.rbegin(); r != b_.rings.rend(); ++r) r->mu.unlock();
    for (auto c = b_.can.rbegin(); c != b_.can.rend(); ++c) (*c)->lock().unlock();
    b_.mu.unlock();
    b_.tell_wakes();
}

void Board::Impl::tell_buses() {
    uint32_t cores = wake_buses_of.exchange(0);
    while (cores) {
        const unsigned core = static_cast<unsigned>(__builtin_ctz(cores));
        cores &= cores - 1;
        can[core]->wake_bus_now();
    }
}

void Board::Impl::pci_changed() {
    pci_msi_enabled.store(pci.msi_enabled());
    pci_intx_disabled.store((pci.command() & 0x400) != 0);
}

Board::Board(BoardConfig config) {
    const std::string problem = check_config(config);
    impl_ = std::make_unique<Impl>(std::move(config));
    if (!problem.empty()) impl_->log("configuration refused (" + problem + "); the default board is used");
}

Board::~Board() = default;

const BoardConfig &Board::config() const { return impl_->cfg; }
unsigned Board::highest_ring() const { return impl_->highest; }

// ---- Register window --------------------------------------------------------------------------

namespace {

enum class Block : uint8_t { none, overview, can, lin, ei, bridge, spi, system_id, build_time, debug, io };

struct Target {
    Block block = Block::none;
    unsigned index = 0;  // core index
    uint32_t off = 0;    // register offset inside the block
    bool swapped = false;
};

Target resolve(const Board::Impl &b, uint32_t word) {
    Target t;
    if (word < reg::kCoreStride) return Target{Block::overview, 0, word, true};
    if (word < reg::kBridge) {
        const unsigned r = word / reg::kCoreStride;
        const uint32_t off = word % reg::kCoreStride;
        if (r == b.highest + 1) return Target{Block::ei, 0, off, true};
        if (r > b.highest) return t;
        if (r >= 1 && r <= b.can_count) return Target{Block::can, r - 1, off, CanCore::decode(off).swapped};
        if (r > b.can_count && r <= b.can_count + b.lin_count) return Target{Block::lin, r - b.can_count - 1, off, true};
        return t;
    }
    if (word < reg::kBridge + reg::bridge::kBlockSize) return Target{Block::bridge, 0, word - reg::kBridge, false};
    if (word >= reg::kSpi && word < reg::kSpi + 0x10) return Target{Block::spi, 0, word - reg::kSpi, false};
    if (word == reg::kSystemId) return Target{Block::system_id, 0, 0, false};
    if (word == reg::kBuildTime) return Target{Block::build_time, 0, 0, false};
    if (word >= reg::kDebugWords && word < reg::kDebugWords + 12) return Target{Block::debug, 0, word - reg::kDebugWords, false};
    if (word >= reg::kIo && word < reg::kIo + reg::io::kBlockEnd) return Target{Block::io, 0, word - reg::kIo, false};
    return t;
}

// The locks held here are those AccessLocks chose for the target, which the analysis cannot
// follow through its optional guards: each register function below says which lock it needs.
uint32_t read_word(Board::Impl &b, const Target &t, bool side_effects) K719_NO_THREAD_SAFETY_ANALYSIS {
    switch (t.block) {
    case Block::overview: return b.overview_read(t.off, side_effects);
    case Block::can: return b.can[t.index]->read(t.off, side_effects);
    case Block::lin: return b.lin[t.index]->read(t.off, side_effects);
    case Block::ei: return b.ei_read(t.off);
    case Block::bridge: return b.bridge[t.off / 4];
    case Block::spi: return b.flash.read(t.off);
    case Block::system_id: return b.cfg.system_id;
    case Block::build_time: return b.cfg.build_time;
    case Block::debug: return b.debug_words[t.off / 4];
    case Block::io: return b.io_read(t.off);
    case Block::none: return 0;
    }
    return 0;
}

// As read_word.
void write_word(Board::Impl &b, const Target &t, uint32_t value) K719_NO_THREAD_SAFETY_ANALYSIS {
    switch (t.block) {
    case Block::overview: b.overview_write(t.off, value); return;
    case Block::can: b.can[t.index]->write(t.off, value); return;
    case Block::lin: b.lin[t.index]->write(t.off, value); return;
    case Block::ei: b.ei_write(t.off, value); return;
    case Block::bridge: b.bridge_write(t.off, value); return;
    case Block::spi: b.flash.write(t.off, value, b.now_ns()); return;
    case Block::debug: b.debug_words[t.off / 4] = value; return;
    case Block::io: b.io_write(t.off, value); return;
    case Block::system_id: case Block::build_time: case Block::none: return;
    }
}

uint32_t size_mask(unsigned size) { return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

bool access_ok(uint32_t offset, unsigned size) {
    return (size == 1 || size == 2 || size == 4) && offset % size == 0 && offset < reg::kWindowSize;
}

}  // namespace

namespace {
// Holds the locks a register access to a block other than a CAN core's needs: the board's mode,
// timestamp base and bridge every lock, the rest the board's own. Wake-ups the access raised
// are told once the locks are released.
class AccessLocks {
public:
    AccessLocks(Board::Impl &b, const Target &t, bool write) {
        if (write && (t.block == Block::bridge ||
                      (t.block == Block::overview && (t.off == reg::ov::kMode || t.off == reg::ov::kTsLow)))) {
            world_.emplace(b);
        } else {
            board_.emplace(b);
        }
    }
    AccessLocks(const AccessLocks &) = delete;
    AccessLocks &operator=(const AccessLocks &) = delete;

private:
    std::optional<Board::Impl::World> world_;
    std::optional<Board::Impl::Guard> board_;
};

// A whole word of a CAN core's register that needs no lock of the core (CanCore::Register): what
// the driver reaches for every frame takes no lock. A read of one has no side effect and raises
// no wake-up.
uint32_t read_lock_free(Board::Impl &b, const Target &t) K719_NO_THREAD_SAFETY_ANALYSIS {
    return b.can[t.index]->read(t.off, true);
}

void write_lock_free(Board::Impl &b, const Target &t, uint32_t value) {
    b.can[t.index]->write_lock_free(t.off, value);
    b.tell_wakes();  // a ring's counter or mask may raise the interrupt
}
}  // namespace

uint32_t Board::mmio_read(uint32_t offset, unsigned size) {
    if (!access_ok(offset, size)) {
        impl_->log("refused register read of " + std::to_string(size) + " bytes at " + std::to_string(offset));
        return size <= 4 ? size_mask(size ? size : 4) : 0xFFFFFFFFu;
    }
    const Target t = resolve(*impl_, offset & ~3u);
    uint32_t logical;
    if (t.block == Block::can && size == 4 && CanCore::decode(t.off).lock_free_read) {
        if (impl_->unplugged) return size_mask(size);
        logical = read_lock_free(*impl_, t);
    } else if (t.block == Block::can) {
        Board::Impl::Locked lock(*impl_, impl_->can[t.index]->lock());
        if (impl_->unplugged) return size_mask(size);
        logical = read_word(*impl_, t, true);
    } else {
        AccessLocks locks(*impl_, t, false);
        if (impl_->unplugged) return size_mask(size);
        logical = read_word(*impl_, t, true);
    }
    const uint32_t bus = t.swapped ? __builtin_bswap32(logical) : logical;
    return (bus >> (8 * (offset & 3))) & size_mask(size);
}

namespace {
// The register word a narrow write leaves after changing only its bytes.
uint32_t merged(Board::Impl &b, const Target &t, uint32_t offset, uint32_t value, unsigned size) {
    const uint32_t current = read_word(b, t, false);
    uint32_t bus = t.swapped ? __builtin_bswap32(current) : current;
    const unsigned shift = 8 * (offset & 3);
    const uint32_t mask = size_mask(size) << shift;
    bus = (bus & ~mask) | ((value << shift) & mask);
    return t.swapped ? __builtin_bswap32(bus) : bus;
}
}  // namespace

void Board::mmio_write(uint32_t offset, uint32_t value, unsigned size) {
    if (!access_ok(offset, size)) {
        impl_->log("refused register write of " + std::to_string(size) + " bytes at " + std::to_string(offset));
        return;
    }
    const Target t = resolve(*impl_, offset & ~3u);
    const uint32_t word = size == 4 ? (t.swapped ? __builtin_bswap32(value) : value) : 0;
    if (t.block == Block::can && size == 4 && CanCore::decode(t.off).lock_free_write) {
        if (!impl_->unplugged) write_lock_free(*impl_, t, word);
    } else if (t.block == Block::can) {
        Board::Impl::Locked lock(*impl_, impl_->can[t.index]->lock());
        if (!impl_->unplugged) write_word(*impl_, t, size == 4 ? word : merged(*impl_, t, offset, value, size));
    } else {
        AccessLocks locks(*impl_, t, true);
        if (!impl_->unplugged) write_word(*impl_, t, size == 4 ? word : merged(*impl_, t, offset, value, size));
    }
}

size_t Board::pci_config_read(uint32_t offset, std::span<uint8_t> out) {
    Board::Impl::Guard lock(*impl_);
    if (impl_->unplugged) {
        const size_t n = offset < PciConfig::kSize ? std::min<size_t>(out.size(), PciConfig::kSize - offset) : 0;
        std::fill_n(out.begin(), n, 0xFF);
        return n;
    }
    return impl_->pci.read(offset, out);
}

size_t Board::pci_config_write(uint32_t offset, std::span<const uint8_t> in) {
    Board::Impl::Guard lock(*impl_);
    if (impl_->unplugged) return 0;
    const size_t n = impl_->pci.write(offset, in);
    impl_->pci_changed();
    impl_->irq_changed();
    return n;
}

void Board::configure_msi(bool enabled, uint64_t address, uint16_t data) {
    Board::Impl::Guard lock(*impl_);
    const uint8_t cap = impl_->pci.msi_cap();
    uint8_t bytes[12];
    for (unsigned i = 0; i < 8; ++i) bytes[2 + i] = static_cast<uint8_t>(address >> (8 * i));
    bytes[0] = enabled ? 1 : 0;
    bytes[1] = 0;
    bytes[10] = static_cast<uint8_t>(data);
    bytes[11] = static_cast<uint8_t>(data >> 8);
    impl_->pci.write(cap + 2, std::span<const uint8_t>(bytes, 12));
    impl_->pci_changed();
    impl_->irq_changed();
}

// ---- Wiring -----------------------------------------------------------------------------------

void Board::set_host_memory(HostMemory *memory) {
    Board::Impl::World lock(*impl_);
    impl_->host = memory;
    {
        sim::LockGuard log(impl_->log_mu);
        impl_->last_refused_base = UINT64_MAX;
    }
    impl_->flush_all();
}

void Board::set_interrupt_handler(InterruptHandler handler) {
    {
        sim::LockGuard lock(impl_->irq_mu);
        impl_->handler = std::make_shared<InterruptHandler>(std::move(handler));
    }
    impl_->irq_changed();
    impl_->tell_wakes();
}

void Board::set_log_sink(LogSink sink) {
    sim::LockGuard lock(impl_->log_mu);
    impl_->sink = std::move(sink);
}

void Board::set_fault_sink(LogSink sink) {
    sim::LockGuard lock(impl_->log_mu);
    impl_->fault_sink = std::move(sink);
    if (impl_->fault_sink)
        for (const std::string &line : impl_->early_faults) impl_->fault_sink(line);
    impl_->early_faults.clear();
}

CanPort &Board::can_port(unsigned core) { return *impl_->can.at(core); }
LinPort &Board::lin_port(unsigned core) { return *impl_->lin.at(core); }

// ---- Test hooks -------------------------------------------------------------------------------

void Board::inject_message(unsigned ring, const BmMessage &message) {
    impl_->post(ring, std::span<const BmMessage>(&message, 1), PostKind::other);
    impl_->tell_wakes();
}

void Board::hold_ring_full(unsigned ring, bool hold) {
    if (ring >= impl_->rings.size()) return;
    Board::Impl::Locked lock(*impl_, impl_->rings[ring].mu);
    impl_->rings[ring].held = hold;
    if (!hold) impl_->flush(ring);
}

void Board::suppress_timer_messages(bool on) {
    Board::Impl::Guard lock(*impl_);
    impl_->suppress_timer = on;
    impl_->notify_engine(impl_->board_deadline(impl_->now_ns()));
}

void Board::suppress_interrupts(bool on) {
    {
        sim::LockGuard lock(impl_->irq_mu);
        impl_->suppress_irq = on;
    }
    impl_->irq_changed();
    impl_->tell_wakes();
}

void Board::delay_reset_mode(unsigned core, unsigned reads) {
    if (core >= impl_->can.size()) return;
    Board::Impl::Locked lock(*impl_, impl_->can[core]->lock());
    impl_->can[core]->delay_reset(reads);
}

void Board::corrupt_info_crc() {
    Board::Impl::Guard lock(*impl_);
    impl_->flash.corrupt_info_crc();
}

void Board::erase_info_section() {
    Board::Impl::Guard lock(*impl_);
    impl_->flash.erase_info();
}

void Board::set_error_counters(unsigned core, unsigned rec, unsigned tec) {
    if (core >= impl_->can.size()) return;
    Board::Impl::Locked lock(*impl_, impl_->can[core]->lock());
    impl_->can[core]->set_counters(rec, tec);
}

void Board::report_bus_error(unsigned core, uint8_t capture) {
    if (core >= impl_->can.size()) return;
    Board::Impl::Locked lock(*impl_, impl_->can[core]->lock());
    impl_->can[core]->report_bus_error(capture);
}

void Board::abort_unrequested(unsigned core, TxFifo fifo, uint16_t slots) {
    if (core >= impl_->can.size()) return;
    Board::Impl::Locked lock(*impl_, impl_->can[core]->lock());
    impl_->can[core]->abort_slots(fifo, slots);
}

bool Board::complete_out_of_order(unsigned core, TxFifo fifo, unsigned slot) {
    if (core >= impl_->can.size()) return false;
    Board::Impl::Locked lock(*impl_, impl_->can[core]->lock());
    return impl_->can[core]->complete_now(fifo, slot);
}

void Board::inject_flash_read_error(uint32_t address, uint8_t flip, unsigned count) {
    Board::Impl::Guard lock(*impl_);
    impl_->flash.inject_read_error(address, flip, count);
}

void Board::set_gpio_input(uint32_t value) {
    Board::Impl::Guard lock(*impl_);
    impl_->gpio_input = value;
}

void Board::set_unplugged(bool unplugged) {
    Board::Impl::World lock(*impl_);
    impl_->unplugged = unplugged;
    if (!unplugged) impl_->flush_all();
    impl_->wake_buses();
    impl_->irq_changed();
    impl_->notify_engine(0);
}

// ---- Observation ------------------------------------------------------------------------------

uint32_t Board::ring_write_counter(unsigned ring) const {
    return ring < impl_->rings.size() ? impl_->rings[ring].count.load() : 0;
}

bool Board::interrupt_asserted() const { return impl_->legacy_level(); }

uint64_t Board::interrupts_delivered() const {
    sim::LockGuard lock(impl_->irq_mu);
    return impl_->delivered;
}

uint64_t Board::dma_refusals() const { return impl_->dma_refused.load(); }

uint64_t Board::dropped_messages(unsigned ring) const {
    if (ring >= impl_->rings.size()) return 0;
    sim::LockGuard lock(impl_->rings[ring].mu);
    return impl_->rings[ring].dropped;
}

CoreErrorState Board::error_state(unsigned core) const {
    if (core >= impl_->can.size()) return CoreErrorState{};
    sim::LockGuard lock(impl_->can[core]->lock());
    return impl_->can[core]->error_state();
}

std::vector<uint8_t> Board::flash_image() const {
    Board::Impl::Guard lock(*impl_);
    return impl_->flash.image();
}

bool Board::flash_write_protected() const {
    Board::Impl::Guard lock(*impl_);
    return impl_->flash.write_protected();
}

uint64_t Board::timestamp_now() const {
    Board::Impl::Guard lock(*impl_);
    return impl_->ts_now();
}

uint64_t Board::timer_now() const {
    Board::Impl::Guard lock(*impl_);
    return impl_->timer_at(impl_->now_ns());
}

std::vector<std::string> Board::log_lines() const {
    sim::LockGuard lock(impl_->log_mu);
    return {impl_->log_lines.begin(), impl_->log_lines.end()};
}

}  // namespace sim::board
