// Process-wide state of the library and the helpers its parts share.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "telvo.h"
#include "telvo_plugin.h"

namespace telvo {

// The thread-local slot of the per-thread overlapped records, taken at process attach.
extern std::atomic<DWORD> g_tls_index;

// A platform error as the library reports it: 22 (the device refused the command in its state)
// is reported as TELVO_WRONG_DEVICE_STATE; every other number, 0xE00000xx codes included, passes.
constexpr uint32_t map_error(DWORD error) { return error == ERROR_BAD_COMMAND ? TELVO_WRONG_DEVICE_STATE : error; }

}  // namespace telvo
