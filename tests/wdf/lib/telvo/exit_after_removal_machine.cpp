#include "exit_after_removal_machine.h"

#include "k719sim/machine.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace exit_after_removal {

void install_machine() {
    sim::machine::Config config;
    config.driver_entry = DriverEntry;
    config.boards = {sim::machine::BoardSlot{}};
    sim::machine::install(std::move(config));
}

void pull_board() { sim::machine::surprise_remove(0); }

}  // namespace exit_after_removal
