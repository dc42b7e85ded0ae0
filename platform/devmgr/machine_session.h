// The simulated computer that the device manager runs on, kept apart from the user-mode headers
// (the machine's interface is the kernel's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devmgr {

// Boots the machine of the state directory unless it runs; the driver's start status.
int32_t start_machine();
// The device instances of the machine's boards ("PCI\VEN_...\0"), in slot order.
std::vector<std::string> board_instances();
// Shuts the machine down as the computer does.
void stop_machine();

}  // namespace devmgr
