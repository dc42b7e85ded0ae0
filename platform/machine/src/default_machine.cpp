// The machine of a program or library that carries the platform inside: it boots on the first
// device open of the process, from the machine's state directory, with the boards that the
// machine description there names (one default board without a description). The driver joins
// the configuration together with the boards it serves.
#include "k719sim/machine.h"

namespace {

struct Install {
    Install() {
        sim::machine::Config config;
        config.boards_from_state_dir = true;
        sim::machine::install(config);
    }
};
const Install g_install;

}  // namespace
