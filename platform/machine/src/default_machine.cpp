// The machine of a program or library that carries the platform inside. By default the program
// reaches the machine host of its state directory (k719-machine), which every program of that
// directory shares. With K719_MACHINE=embedded the machine boots in the program itself on its
// first device open, from the machine's state directory, with the boards that the machine
// description there names (one default board without a description); the driver is the one
// linked beside this object, if any.
#include <cstdlib>
#include <string_view>

#include "k719sim/machine.h"
#include "k719sim/win32_control.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) __attribute__((weak));

namespace {

bool embedded() {
    const char *choice = std::getenv("K719_MACHINE");
    return choice && std::string_view(choice) == "embedded";
}

// Chosen before the entry point of the library that carries this object runs: it reads the
// registry, which is the machine host's for a program that uses the host.
struct UseHost {
    UseHost() {
        if (!embedded()) sim::win32::use_machine_host(true);
    }
};
const UseHost g_use_host __attribute__((init_priority(200)));

struct Install {
    Install() {
        if (!embedded()) return;
        sim::machine::Config config;
        config.boards_from_state_dir = true;
        config.driver_entry = DriverEntry;
        sim::machine::install(config);
    }
};
const Install g_install;

}  // namespace
