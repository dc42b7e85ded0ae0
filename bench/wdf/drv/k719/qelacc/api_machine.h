// The driver's side of the end-to-end benchmark: a simulated machine with the whole driver and
// one default board whose CAN cores share one bus. The header uses no platform types, so that the
// benchmark's user-mode side can include it.
#pragma once

#include <cstdint>

namespace qelacc_bench {

// Boots the machine with the bus's wire time off; false when the board's device did not start.
bool boot_machine();
void shut_down_machine();
// Interrupts the board has delivered so far.
uint64_t interrupts_delivered();

}  // namespace qelacc_bench
