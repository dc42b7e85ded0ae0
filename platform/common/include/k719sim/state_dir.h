// The simulated machine's state directory: what outlives a process on a real computer
// (registry, board flash, event log) is kept there, so separate programs see one machine.
#pragma once

#include <filesystem>

namespace sim {

// $K719_STATE_DIR if set, else $XDG_STATE_HOME/k719, else ~/.local/state/k719.
// An override set by set_state_dir wins over both. The directory is created on first use.
std::filesystem::path state_dir();

// Points this process at another machine (tests use a temporary directory); empty restores
// the default. Stores opened earlier keep their files.
void set_state_dir(const std::filesystem::path &dir);

}  // namespace sim
