// A program or library that carries no machine reaches the machine host of its state directory,
// also from its entry point (which reads the registry): chosen before the entry points run.
#include "k719sim/win32_control.h"

namespace {

struct UseHost {
    UseHost() { sim::win32::use_machine_host(true); }
};
const UseHost g_use_host __attribute__((init_priority(200)));

}  // namespace
