// Registry keys for the framework's part of the stand-in.
#pragma once

#include <string>

#include "ntddk.h"


namespace sim::kernel {
// Opens (or creates) a key by its store path: STATUS_OBJECT_NAME_NOT_FOUND when it does not
// exist, STATUS_OBJECT_NAME_INVALID when it cannot be made, STATUS_REGISTRY_IO_FAILED when the
// new key could not be saved.
NTSTATUS registry_open_path(const std::string &path, ACCESS_MASK access, bool create, HANDLE *key);
std::string registry_path_of(HANDLE key);
}  // namespace sim::kernel
