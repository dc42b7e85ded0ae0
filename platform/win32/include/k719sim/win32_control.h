// Controls of the user-mode stand-in for the simulated machine and for tests. The library never
// includes this header. It uses no platform types, so that kernel-side code (the machine) can
// include it beside the kernel's headers; the types below are those of windows.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::win32 {

// The simulated machine boots in the process that uses it: the first open of a device path
// ("\\.\...") calls the boot hook once, in the opening thread, before the path is looked up;
// opens in other threads wait for it. Without a hook, device paths find no device. Setting a
// hook (or none) makes the next device open call it again.
using BootHook = std::function<void()>;
void set_boot_hook(BootHook hook);

// Handles open now (device files and events).
size_t open_handles();

// ---- Library entry points -----------------------------------------------------------------
// What the loader does for a library with an entry point: attach calls it with
// DLL_PROCESS_ATTACH and, when it accepts, keeps it so that every thread that used thread-local
// storage calls it with DLL_THREAD_DETACH when it ends; detach calls it with
// DLL_PROCESS_DETACH and forgets it. A refused attach is followed by the process detach, as the
// platform does. Shared libraries get this from the startup object k719_win32_dll_startup.
using ModuleInstance = void *;                                     // HINSTANCE
using ModuleEntry = int32_t (*)(void *instance, uint32_t reason, void *reserved);  // PDLL_ENTRY
bool attach_module(ModuleInstance instance, ModuleEntry entry);
void detach_module(ModuleInstance instance);

// The system directory (GetSystemDirectoryA): the only place that LOAD_LIBRARY_SEARCH_SYSTEM32
// loads from. By default "system32" in the machine's state directory; empty restores that.
void set_system_directory(const std::filesystem::path &dir);
std::filesystem::path system_directory();

// ---- Operating system ---------------------------------------------------------------------
// What GetVersionExA reports; by default the NT platform, version 6.2, build 9200.
void set_os_version(uint32_t platform_id, uint32_t major, uint32_t minor, uint32_t build);
void reset_os_version();

// ---- Message boxes ------------------------------------------------------------------------
struct MessageBoxRecord {
    void *owner;
    std::string text;
    std::string caption;
    uint32_t type;
};
std::vector<MessageBoxRecord> message_boxes();
void clear_message_boxes();

// ---- Failure injection --------------------------------------------------------------------
// The next `count` calls of the named routine ("LocalAlloc", "CreateEventA", "TlsAlloc") fail
// with the error number.
void inject_failure(std::string_view routine, uint32_t error, int count = 1);
void clear_failures();

// ---- Thread-local storage -----------------------------------------------------------------
size_t tls_slots_in_use();

}  // namespace sim::win32
