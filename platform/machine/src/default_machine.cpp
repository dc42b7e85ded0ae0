// The machine of a program or library that carries the platform inside: it boots on the first
// device open of the process, from the machine's state directory, with the boards that the
// machine description there names (one default board without a description). The driver is the
// one installed in the machine: the DriverEntry linked beside this object, if any.
#include "k719sim/machine.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) __attribute__((weak));

namespace {

struct Install {
    Install() {
        sim::machine::Config config;
        config.boards_from_state_dir = true;
        config.driver_entry = DriverEntry;
        sim::machine::install(config);
    }
};
const Install g_install;

}  // namespace
