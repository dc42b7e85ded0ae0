// The plug-and-play manager's side of the framework stand-in: it gives a device its bus and
// resources and moves it through start, the power states, stop and removal, calling the
// driver's callbacks in the framework's order (see wdf.h). The simulated machine drives it; the
// driver never includes this header.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "k719sim/bus_control.h"
#include "wdf.h"

namespace sim::wdf {

// What the plug-and-play manager assigned to a device: the raw and the translated resources.
struct Resources {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated;
};

// A device-init for a device that a bus found: the device created from it reaches the bus.
void set_device_bus(PWDFDEVICE_INIT init, std::shared_ptr<sim::bus::Function> bus);
// Device add with a bus (see add_device in wdf_control.h).
NTSTATUS add_device(WDFDRIVER driver, std::string_view instance_key, std::shared_ptr<sim::bus::Function> bus,
                    WDFDEVICE *device);

// Start: prepare hardware, the entry to D0 from D3Final, the working state. A failure undoes
// what ran (interrupts disabled, D0 exit to D3Final when D0 entry had succeeded, release
// hardware) and leaves the device failed: the caller removes it. Returns the failing status.
NTSTATUS start_device(WDFDEVICE device, const Resources &resources);
// Leaves D0 for target (D1, D2, D3 or prepare for hibernation) while the system sleeps.
NTSTATUS power_down(WDFDEVICE device, WDF_POWER_DEVICE_STATE target);
// Returns to D0 from the sleep state. A failure leaves the device failed with its hardware
// released; the caller removes it.
NTSTATUS power_up(WDFDEVICE device);
// Stops a started device for a rebalance: leaves D0 for D3Final and releases the hardware; a
// start with the new resources follows.
NTSTATUS stop_device(WDFDEVICE device);
// The device was unplugged: it leaves D0 for D3Final when it was in D0, the surprise-removal
// callback runs, then release hardware. New opens fail; the device is deleted once its last
// file is closed, or by remove_device.
void surprise_remove_device(WDFDEVICE device);
// Removes the device: stops it when it is started (D3Final, release hardware; a device asleep
// only releases its hardware), then deletes it (its cleanup callbacks run). Nothing happens to a
// device removed already.
void remove_device(WDFDEVICE device);

enum class DevicePhase { added, started, failed, surprise_removed, removed };
DevicePhase device_phase(WDFDEVICE device);
// D0 in the working state, the sleep state, or D3Final when not started.
WDF_POWER_DEVICE_STATE device_power_state(WDFDEVICE device);
// Device interfaces registered, with their reference strings.
std::vector<std::pair<GUID, std::u16string>> device_interfaces(WDFDEVICE device);

}  // namespace sim::wdf
