#include "api_machine.h"

#include "driver_globals.h"
#include "k719sim/kernel_control.h"
#include "k719sim/machine.h"
#include "k719sim/registry_store.h"
#include "qelacc_machine_fixture.h"
#include "qelcan_entry.h"
#include "qelcan_globals.h"

namespace api_machine {

void set_up() {
    sim::kernel::reset();
    morvek_test::reset_driver_globals();
}

void install(const sim::board::BoardConfig &config) {
    sim::machine::BoardSlot slot;
    slot.board = config;
    sim::machine::Config machine;
    machine.driver_entry = DriverEntry;
    machine.boards = {slot};
    sim::machine::install(std::move(machine));
}

bool tear_down() {
    sim::machine::uninstall();
    morvek_test::reset_driver_globals();
    return sim::kernel::pool_outstanding(QELCAN_POOL_TAG) == 0;
}

void set_device_value(const char *name, uint32_t value) {
    sim::machine::boot();
    const std::string key = sim::machine::board_instance_key(0) + "\\Device Parameters";
    sim::registry::machine_store().create_key(key);
    sim::registry::machine_store().set_value(key, name, sim::registry::Value::dword(value));
    sim::machine::shutdown();
}

void pull_board() { sim::machine::surprise_remove(0); }

sim::board::Board *board() { return k719_test::present(sim::machine::board(0), "the board of slot 0"); }
sim::board::CanBus *can_bus(int number) { return sim::machine::can_bus(number); }
sim::board::LinBus *lin_bus(int number) { return sim::machine::lin_bus(number); }

}  // namespace api_machine
