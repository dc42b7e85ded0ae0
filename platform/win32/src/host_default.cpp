// A program or library that carries no machine reaches the machine host of its state directory.
#include "k719sim/win32_control.h"

namespace {

struct UseHost {
    UseHost() { sim::win32::use_machine_host(true); }
};
const UseHost g_use_host;

}  // namespace
