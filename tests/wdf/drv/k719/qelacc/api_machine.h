// The driver's side of the tests that run applications' calls through the API library on the
// simulated machine: the whole driver and one board, booted by the first open. The header uses
// no platform types, so that the tests' user-mode side can include it.
#pragma once

#include "k719sim/board/board.h"

namespace api_machine {

// Driver-wide settings as a fresh driver load has them; remembers what to restore.
void set_up();
// Installs a machine with the whole driver and one board of `config` in slot 0 (every CAN core
// on CAN bus 0, the LIN cores on LIN bus 0); it boots on the first device open.
void install(const sim::board::BoardConfig &config = {});
// Uninstalls the machine and restores the settings; false when the driver's pool was not given
// back in full.
bool tear_down();

// A DWORD value in the device key of the board's device, read when the driver starts the device:
// boots the machine to learn the key, writes the value and shuts the machine down again, so that
// the next open boots it with the value.
void set_device_value(const char *name, uint32_t value);

// Pulls the board of slot 0 out of the running machine (a surprise removal).
void pull_board();

// The board in slot 0 and the machine's buses, null while the machine does not run.
sim::board::Board *board();
sim::board::CanBus *can_bus(int number = 0);
sim::board::LinBus *lin_bus(int number = 0);

}  // namespace api_machine
