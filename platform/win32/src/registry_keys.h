// Open registry keys by store path, for the device installation API (device_setup.cpp).
#pragma once

#include <string>

#include "windows.h"

namespace sim::win32 {
// An open key for the store path (which must exist) with the access rights given.
HKEY open_store_key(const std::string &path, REGSAM access);
}  // namespace sim::win32
