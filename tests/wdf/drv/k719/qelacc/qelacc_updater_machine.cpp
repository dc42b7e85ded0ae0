#include "qelacc_updater_machine.h"

#include <memory>

#include "board.h"
#include "k719sim/kernel_control.h"
#include "k719sim/machine.h"
#include "qelacc.h"
#include "qelacc_machine_fixture.h"
#include "qelcan_entry.h"
#include "qelcan_globals.h"

namespace updater_e2e {
namespace {

struct Saved {
    OSIF_TIMER_OPS ops;
    LONG shift;
    ULONG mask;
};
std::unique_ptr<Saved> g_saved;

PCAN_CARD card() {
    WDFDEVICE device = sim::machine::board_device(0);
    return device ? qelcan_get_card(device) : nullptr;
}

sim::board::Board &board() { return *sim::machine::board(0); }

}  // namespace

void set_up() {
    sim::kernel::reset();
    g_saved = std::make_unique<Saved>(Saved{osif_timer_ops, qelcan_perf_shift, osif_trace_mask});
    qelcan_perf_shift = 0;
    osif_trace_mask = 0;
    qelcan_pool_type = NonPagedPoolNx;
    qelacc_test::set_driver_load_defaults();
}

bool tear_down() {
    sim::machine::uninstall();
    if (g_saved) {
        osif_timer_ops = g_saved->ops;
        qelcan_perf_shift = g_saved->shift;
        osif_trace_mask = g_saved->mask;
        g_saved.reset();
    }
    return sim::kernel::pool_outstanding(QELCAN_POOL_TAG) == 0;
}

bool boot(uint8_t min_updater_version) {
    sim::machine::BoardSlot slot;
    slot.board.info.min_updater_version = min_updater_version;
    sim::machine::Config config;
    config.driver_entry = DriverEntry;
    config.boards = {slot};
    sim::machine::install(std::move(config));
    return sim::machine::boot() == STATUS_SUCCESS && sim::machine::board_status(0) == STATUS_SUCCESS && card();
}

uint8_t fpga_type() { return card()->fpga_type; }

std::vector<uint8_t> raw_flash() { return board().flash_image(); }

std::vector<uint8_t> flash(uint32_t address, uint32_t length) {
    const auto raw = board().flash_image();
    std::vector<uint8_t> out(raw.begin() + address, raw.begin() + address + length);
    for (uint8_t &b : out) b = board_reverse_bits(b);
    return out;
}

uint8_t planted(uint8_t seed, unsigned index) { return static_cast<uint8_t>(seed + index * 3); }

bool plant(uint32_t address, uint8_t seed) {
    UCHAR page[256];
    for (unsigned i = 0; i < 256; ++i) page[i] = planted(seed, i);
    return spi_flash_page_program(card()->flash_regs, page, 256, address, TRUE) == STATUS_SUCCESS;
}

void inject_read_error(uint32_t address, uint8_t flip) { board().inject_flash_read_error(address, flip, 1); }

uint32_t info_address() { return BOARD_INFO_ADDRESS; }
uint32_t info_size() { return BOARD_INFO_SIZE; }

}  // namespace updater_e2e
