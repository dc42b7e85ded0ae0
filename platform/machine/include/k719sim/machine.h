// The simulated machine: boots a computer in the process that uses it, on the first device open
// of the process (the user-mode stand-in's boot hook) or when asked. Booting reads the registry
// from the state directory, starts the driver through its DriverEntry and lets the
// configuration add devices, as the plug-and-play manager does for the devices it finds.
//
//   sim::machine::Config config;
//   config.driver_entry = DriverEntry;                      // or none
//   config.add_devices = [](WDFDRIVER d) { sim::machine::add_device(d, "...\\Enum\\...\\1"); };
//   sim::machine::Machine machine(config);                 // boots on the first device open
//   ... CreateFileA("\\\\.\\CAN0\\0", ...) ...
//   // ~Machine: devices leave the working state and are removed, the driver is unloaded.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ntddk.h"
#include "wdf.h"

namespace sim::machine {

using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);

inline constexpr char16_t kServicePath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\morvek";

struct Config {
    // The driver that the machine starts; none: the machine boots without a driver.
    DriverEntryRoutine driver_entry = nullptr;
    std::u16string service_path = kServicePath;
    // Runs in the booting thread after the driver started (driver null without one, or when its
    // start failed): adds the machine's devices with add_device, or creates them otherwise and
    // hands them to adopt_device.
    std::function<void(WDFDRIVER driver)> add_devices;
};

// Installs the configuration: the machine boots with it on the next device open of the process.
// Stops a machine that is running first.
void install(Config config);
// Boots now unless the machine is running. Returns the status of the driver's start
// (STATUS_SUCCESS without a driver).
NTSTATUS boot();
bool running();
// The started driver, or null.
WDFDRIVER driver();

// A device found on the machine: the driver's device add runs with a device-init for the
// instance key (a store path such as "Machine\System\CurrentControlSet\Enum\PCI\VEN_..\1");
// the device it created enters the working state and is removed at shutdown.
NTSTATUS add_device(WDFDRIVER driver, std::string_view instance_key, WDFDEVICE *device = nullptr);
// A device created by other means (a test's fixture): it enters the working state unless it is
// in it already, and is removed at shutdown.
void adopt_device(WDFDEVICE device);

// Stops the machine: every device leaves the working state and is deleted, newest first, the
// driver is unloaded and the stand-ins' workers are drained. The configuration stays installed,
// so the next device open boots the machine again.
void shutdown();
// Shuts down and removes the configuration: device opens find no device until install.
void uninstall();

// A machine for the lifetime of a scope (tests).
class Machine {
public:
    explicit Machine(Config config) { install(std::move(config)); }
    ~Machine() { uninstall(); }
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;
};

}  // namespace sim::machine
