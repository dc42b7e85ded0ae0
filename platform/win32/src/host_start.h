// Reaching the machine host of a state directory, and starting it when none answers: the state
// directory is checked, one program at a time starts the host (host_program.h finds it), and
// waits until it answers.
#pragma once

#include <filesystem>
#include <string>

#include "k719sim/private_files.h"

namespace sim::win32::host_start {

// A connection to the host of the state directory as it was opened and checked (its socket is
// reached through it), the host started when none answers; -1 when none could be reached. A state
// directory that is not the user's alone is not used, and a socket there that is not the user's
// own host is not spoken to: why is said on stderr, once while *refusal (what the program was
// last told) stays the same. `program` is the program's host setting (host_program::find).
int connect_or_start(const sim::files::TrustedDir &dir, const std::filesystem::path &program, std::string *refusal);

}  // namespace sim::win32::host_start
