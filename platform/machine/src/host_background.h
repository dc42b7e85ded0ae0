// The host goes to the background at once, and the process that started it learns whether it came
// up: the host's first process stays until the host listens (and then ends with 0) or has failed
// (and then ends with 1, the failure's words on its stderr).
#pragma once

#include <filesystem>

namespace sim::host {

// Forks. Only the background process returns, in a session of its own, with stdin and stdout on
// /dev/null and stderr going to the waiting first process until ready() (or the end).
void go_to_background(const std::filesystem::path &state_dir);
// The host listens: the first process ends with 0, and stderr goes to /dev/null from now on. Does
// nothing in a host that stayed in the foreground.
void ready();

}  // namespace sim::host
