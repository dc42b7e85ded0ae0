// The version of the simulated operating system (win32_control.h), as GetVersionExA and
// RtlGetVersion report it.
#pragma once

#include "windows.h"

namespace sim::win32 {

struct Version {
    DWORD platform = VER_PLATFORM_WIN32_NT, major = 6, minor = 2, build = 9200;
};
Version current();

}  // namespace sim::win32
