// The machine of a program or library that carries the platform inside: it boots on the first
// device open of the process, from the machine's state directory. Without boards on its bus it
// has no devices yet; the driver joins the configuration together with the boards it serves.
#include "k719sim/machine.h"

namespace {

struct Install {
    Install() { sim::machine::install(sim::machine::Config{}); }
};
const Install g_install;

}  // namespace
