// The simulated machine's state directory: what outlives a process on a real computer
// (registry, board flash, event log) is kept there, so separate programs see one machine.
// Whoever may write it decides what the machine's programs run (plug-ins named in its registry)
// and what they talk to (its socket): it is used only when the user owns it and nobody else may
// write it (private_files.h).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "k719sim/private_files.h"

namespace sim {

// An override set by set_state_dir, else $K719_STATE_DIR, else $XDG_STATE_HOME/k719, else
// $HOME/.local/state/k719, else the same below the user's home directory of the user database,
// else $XDG_RUNTIME_DIR/k719. There is no shared fallback: empty when none of these is known.
// A directory that does not exist is made on first use, mode 0700; an existing one is left as
// it is.
std::filesystem::path state_dir();

// Points this process at another machine (tests use a temporary directory); empty restores
// the default. Stores opened earlier keep their files.
void set_state_dir(const std::filesystem::path &dir);

// The state directory opened for the machine's files, made when it does not exist, and checked:
// refused (with a problem that names it) when another user owns it, may write it or may move it
// (private_files.h). It is opened once: later calls give the same open directory while the
// chosen path still names it, and every file of the machine is reached through it.
std::shared_ptr<const files::TrustedDir> open_state_dir();

// The open state directory stays the process's for good: later calls of open_state_dir give it
// also when its path no longer names it (it was renamed or replaced), so that a machine keeps all
// its files in the one directory. False when the state directory cannot be used.
bool keep_state_dir();

// Whether `dir` is still the directory that its path names.
bool named_by_its_path(const files::TrustedDir &dir);

// What a program prints when it cannot use its state directory: "cannot use the state directory
// /tmp/x: it may be written by other users (mode 1777)", or that it has none.
std::string state_dir_refusal(const files::TrustedDir &dir);

}  // namespace sim
