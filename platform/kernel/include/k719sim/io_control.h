// Controls of the I/O manager for the simulated machine and for tests. The driver never
// includes this header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wdf.h"

namespace sim::io {

// The framework power state of a device as its power-managed queues see it. A new device is not
// in the working state. The machine calls enter after the device's entry callbacks: held
// requests are then presented. It calls leave before the exit callbacks: new requests are
// held, the stop callback runs for each request that the driver owns from a power-managed
// queue, and the call returns when each of them is completed or acknowledged.
void device_enter_working(WDFDEVICE device);
// The stop callbacks get `action` (WdfRequestStopActionSuspend, or ...Purge when the device is
// going away), with WdfRequestStopRequestCancelable added for a cancellable request.
void device_leave_working(WDFDEVICE device, ULONG action = WdfRequestStopActionSuspend);
bool device_working(WDFDEVICE device);

// Settings the device was created with.
DEVICE_TYPE device_type(WDFDEVICE device);
bool device_exclusive(WDFDEVICE device);
ULONG device_characteristics(WDFDEVICE device);
std::u16string device_sddl(WDFDEVICE device);
std::u16string device_name(WDFDEVICE device);

// Open file objects of the device (created and not yet closed).
size_t open_files(WDFDEVICE device);
// Device-control requests sent and not completed, over every device.
size_t outstanding_requests();

// The object namespace: the target of a symbolic link ("\DosDevices\CAN0" and "\??\CAN0" are
// one link), empty when there is no such link.
std::u16string link_target(std::u16string_view link);

}  // namespace sim::io

namespace sim::kernel {
// System power-state registrations held (PoRegisterSystemState) and the union of their flags.
size_t system_state_registrations();
ULONG system_state_flags();
}  // namespace sim::kernel
