#include "qelacc_updater_machine.h"

#include "api_machine.h"
#include "board.h"
#include "k719sim/event_log.h"
#include "k719sim/registry_store.h"
#include "k719sim/machine.h"
#include "qelacc.h"
#include "qelacc_machine_fixture.h"
#include "qelcan_entry.h"
#include "qelcan_globals.h"

namespace updater_e2e {
namespace {

PCAN_CARD card() {
    WDFDEVICE device = sim::machine::board_device(0);
    return k719_test::present(device ? qelcan_get_card(device) : nullptr, "the card of slot 0");
}

sim::board::Board &board() { return *k719_test::present(sim::machine::board(0), "the board of slot 0"); }

}  // namespace

void set_up() { api_machine::set_up(); }

bool tear_down() { return api_machine::tear_down(); }

bool boot(uint8_t min_updater_version, const std::string &flash_file) {
    sim::board::BoardConfig config;
    config.info.min_updater_version = min_updater_version;
    config.flash_file = flash_file;
    api_machine::install(config);
    return sim::machine::boot() == STATUS_SUCCESS && sim::machine::board_status(0) == STATUS_SUCCESS && card();
}

std::vector<std::string> machine_events() {
    std::vector<std::string> out;
    for (const auto &e : sim::eventlog::read_all()) {
        if (e.source != sim::machine::kEventSource || e.event_id != sim::machine::kFlashFaultEvent) continue;
        std::string line = e.source;
        for (const auto &s : e.strings) line += ": " + sim::registry::narrow(s);
        out.push_back(line);
    }
    return out;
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
