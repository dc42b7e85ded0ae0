// What the device manager needs of the simulated machine's own interface, which is the kernel's
// and kept apart from the user-mode headers.
#pragma once

#include <string>

namespace devmgr {

// The service name of the machine's driver: the boards it serves are the ones with pages.
std::string driver_service();
// The machine embedded in this process (K719_MACHINE=embedded) shuts down as the computer does;
// a machine host goes on for the other programs.
void stop_machine();

}  // namespace devmgr
