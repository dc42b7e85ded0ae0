// Controls of the user-mode stand-in for the simulated machine and for tests. The library never
// includes this header.
#pragma once

#include <cstddef>
#include <functional>

namespace sim::win32 {

// The simulated machine boots in the process that uses it: the first open of a device path
// ("\\.\...") calls the boot hook once, in the opening thread, before the path is looked up;
// opens in other threads wait for it. Without a hook, device paths find no device. Setting a
// hook (or none) makes the next device open call it again.
using BootHook = std::function<void()>;
void set_boot_hook(BootHook hook);

// Handles open now (device files and events).
size_t open_handles();

}  // namespace sim::win32
