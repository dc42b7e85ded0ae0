// Controls of the driver-framework stand-in for the simulated machine and for tests.
#pragma once

#include <string>
#include <string_view>

#include "wdf.h"

namespace sim::wdf {

// A device-init record as the plug-and-play manager hands it to device add. The instance key is
// the store path of the device's instance key (for example
// "Machine\System\CurrentControlSet\Enum\PCI\VEN_1234&DEV_0719\1"); the device key is its
// "Device Parameters" subkey.
PWDFDEVICE_INIT create_device_init(WDFDRIVER driver, std::string_view instance_key);
// Frees a device-init that no device took (device add failed or was not called).
void free_device_init(PWDFDEVICE_INIT init);
// Calls the driver's device-add callback with a new device-init, as the plug-and-play manager
// does for a device it found. *device receives the device that the callback created, or null.
// When the callback fails, the framework deletes the device it created (its cleanup runs).
NTSTATUS add_device(WDFDRIVER driver, std::string_view instance_key, WDFDEVICE *device);
std::string device_instance_key(WDFDEVICE device);

// Unloads the driver: its unload callback runs, then its object is deleted with its cleanup.
void unload_driver(WDFDRIVER driver);

// Framework objects that exist now.
long live_objects();

// Waits until the passive workers (passive-level timer routines among them) have nothing queued
// or running. A DPC runs in the thread that queued it, before that thread goes below dispatch
// level.
void drain();

}  // namespace sim::wdf
