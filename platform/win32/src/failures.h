// Injected failures of named routines (win32_control.h).
#pragma once

#include <string_view>

#include "windows.h"

namespace sim::win32 {
// True when the routine is to fail now; *error then holds the error number.
bool take_failure(std::string_view routine, DWORD *error);
}  // namespace sim::win32
