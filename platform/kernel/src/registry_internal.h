// Registry keys for the framework's part of the stand-in.
#pragma once

#include <string>

#include "ntddk.h"


namespace sim::kernel {
// Opens (or creates) a key by its store path; null when it does not exist or cannot be made.
HANDLE registry_open_path(const std::string &path, ACCESS_MASK access, bool create);
std::string registry_path_of(HANDLE key);
}  // namespace sim::kernel
