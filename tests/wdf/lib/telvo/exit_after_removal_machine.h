// The machine of the exit program, without platform types beside windows.h.
#pragma once

namespace exit_after_removal {

// A machine with the driver and one default board, booting on the first device open.
void install_machine();
// The board is pulled out of its slot.
void pull_board();

}  // namespace exit_after_removal
