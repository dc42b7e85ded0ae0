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
#include <utility>
#include <vector>

namespace sim::win32 {

// The simulated machine boots in the process that uses it: the first open of a device path
// ("\\.\...") calls the boot hook once, in the opening thread, before the path is looked up;
// opens in other threads wait for it. Without a hook, device paths find no device. Setting a
// hook (or none) makes the next device open call it again.
using BootHook = std::function<void()>;
void set_boot_hook(BootHook hook);

// ---- Machine host -------------------------------------------------------------------------
// A program without a machine of its own reaches the machine host of its state directory, the
// program k719-machine, when asked to: its device files live in the host's machine, shared by
// every program of the state directory. The first device open connects to the host, and starts
// it when none runs (a lock file decides which of two starting programs does so).
void use_machine_host(bool use);
bool machine_host_used();
// The host program to start: $K719_MACHINE_PROGRAM if set, else this setting, else the first
// k719-machine beside the running program, in the installed tree of the library (the build
// tree's host for a library in its build tree), in the PATH.
void set_machine_host_program(const std::filesystem::path &program);
// Leaves the host: the host closes the files that this process had open, as for a process that
// ended. The next device open connects again (to the host of the state directory of that time).
void disconnect_machine_host();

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

// Modules that the process has without a file: the platform's own libraries ("ntdll.dll",
// "dwmapi.dll") and libraries a program carries inside (a test provides "telvo.dll" with the
// library's functions). LoadLibraryA finds them by file name, case-insensitively; a name without
// an extension gets ".dll" as on the platform. Providing a module again replaces its exports;
// withdrawing it makes later loads fail (loads already made stay valid).
using ProcAddress = void (*)();
struct ProvidedExport {
    std::string name;
    ProcAddress address;
};
void provide_module(std::string_view file_name, std::vector<ProvidedExport> exports);
void withdraw_module(std::string_view file_name);
// The platform's own modules as they were at the start.
void restore_platform_modules();
// Loads of the module not yet freed (0 when it is not loaded).
int module_loads(std::string_view file_name);
// The instance handle of the module (program or shared library) that holds the address, as
// the loader hands it to the module's DllMain.
void *module_of(const void *address);

// The Windows directory (GetWindowsDirectoryA): "Windows" in the machine's state directory; the
// 32-bit system directory (GetSystemWow64DirectoryA): "SysWOW64" there. Empty restores that.
void set_windows_directory(const std::filesystem::path &dir);
std::filesystem::path windows_directory();
void set_wow64_directory(const std::filesystem::path &dir);
std::filesystem::path wow64_directory();
// A platform path ("C:\dir\file" is not served; backslash-separated paths are) as a path of
// the machine's disk.
std::filesystem::path host_path(std::string_view platform_path);

// The version block (VS_VERSIONINFO) of a file: tests write it into a file they create, where
// GetFileVersionInfoA finds it. `tables` maps a translation ("040904B0") to name/value pairs.
struct VersionTableText {
    std::string translation;
    std::vector<std::pair<std::string, std::string>> strings;
};
std::vector<uint8_t> version_block(const std::vector<VersionTableText> &tables, uint16_t major = 1,
                                   uint16_t minor = 0, uint16_t build = 0, uint16_t revision = 0);
// Writes a file that holds some filler and the version block (none when `tables` is empty).
bool write_versioned_file(const std::filesystem::path &file, const std::vector<VersionTableText> &tables);

// ---- Debugger output -----------------------------------------------------------------------
std::vector<std::string> debug_output();
void clear_debug_output();

// ---- Devices (device installation API, configuration manager) -------------------------------
// A device is an instance key below Machine\System\CurrentControlSet\Enum; the instance id is
// its path below Enum ("PCI\VEN_1234&DEV_0719\0"). Present unless marked absent; its node
// status is DN_DRIVER_LOADED | DN_STARTED unless set.
void set_device_present(std::string_view instance_id, bool present);
void set_device_status(std::string_view instance_id, uint32_t status, uint32_t problem);
// The next CM_Get_DevNode_Status of the device fails with CR_NO_SUCH_DEVNODE.
void fail_device_status(std::string_view instance_id, bool fail);
void reset_devices();
// Device information sets open now.
size_t open_device_lists();

// ---- ntdll --------------------------------------------------------------------------------
// What NtQueryTimerResolution reports (coarsest, finest, current; 100 ns units). Default
// 156250, 5000, 156250.
void set_timer_resolution(uint32_t coarsest, uint32_t finest, uint32_t current);

// Whether DwmIsCompositionEnabled of "dwmapi.dll" reports desktop composition (default on).
void set_composition_enabled(bool enabled);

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
// The answers of the next message boxes, in order; without one a box is answered with its
// default button (MB_DEFBUTTON2 selects the second).
void queue_message_box_answer(int answer);

// ---- Failure injection ----
// Also "RtlGetVersion" (its status is the error number), "GetSystemWow64DirectoryA",
// "GetFileVersionInfoA", "SetupDiGetClassDevsA".----------------------------------------------------------------
// The next `count` calls of the named routine ("LocalAlloc", "CreateEventA", "TlsAlloc") fail
// with the error number.
void inject_failure(std::string_view routine, uint32_t error, int count = 1);
void clear_failures();

// ---- Thread-local storage -----------------------------------------------------------------
size_t tls_slots_in_use();

}  // namespace sim::win32
