#include "api_machine.h"

#include "bench_board.h"

#include "driver_globals.h"
#include "hot_path_meter.h"
#include "k719sim/board/can_bus.h"
#include "k719sim/machine.h"
#include "qelacc_machine_fixture.h"
#include "qelcan_entry.h"

namespace qelacc_bench {

bool boot_machine() {
    quiet_kernel();
    morvek_test::reset_driver_globals();
    sim::machine::Config config;
    config.driver_entry = DriverEntry;
    std::vector<sim::machine::BoardProblem> problems;
    for (const auto &b : sim::machine::parse_description("[board]\n" + bench_board_lines(), &problems))
        config.boards.push_back(b.slot);
    sim::machine::install(std::move(config));
    if (sim::machine::boot() != STATUS_SUCCESS || sim::machine::board_status(0) != STATUS_SUCCESS) return false;
    sim::machine::can_bus(0)->set_wire_time(false);
    return true;
}

void shut_down_machine() { sim::machine::uninstall(); }

uint64_t interrupts_delivered() {
    sim::board::Board *b = sim::machine::board(0);
    return b ? b->interrupts_delivered() : 0;
}

}  // namespace qelacc_bench
