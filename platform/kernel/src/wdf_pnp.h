// The plug-and-play and power side of a framework device: the callbacks the driver registered,
// the bus that serves the device, its resources, interrupt objects and power state.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "k719sim/bus_control.h"
#include "wdf.h"
#include "k719sim/mutex.h"

namespace sim::wdf {

struct InterruptObject;
struct ResourceListObject;

struct DevicePnp {
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks{};  // Size 0: none registered
    std::shared_ptr<sim::bus::Function> bus;   // none: a device without a bus (a test's device)
    // One plug-and-play operation at a time; the fields below change only under it.
    sim::RecursiveMutex operation;
    enum class Phase { added, started, failed, surprise_removed, removed };
    Phase phase K719_GUARDED_BY(operation) = Phase::added;
    // D0 while in the working state.
    WDF_POWER_DEVICE_STATE power K719_GUARDED_BY(operation) = WdfPowerDeviceD3Final;
    bool hardware K719_GUARDED_BY(operation) = false;  // prepared and not released
    ResourceListObject *raw K719_GUARDED_BY(operation) = nullptr;
    ResourceListObject *translated K719_GUARDED_BY(operation) = nullptr;
    ULONG alignment K719_GUARDED_BY(operation) = FILE_BYTE_ALIGNMENT;
    std::atomic<bool> remove_when_closed{false};  // surprise-removed with files open
    std::vector<std::pair<GUID, std::u16string>> interfaces K719_GUARDED_BY(operation);
    // Interrupt objects in creation order (under their own lock: created in device add).
    sim::Mutex interrupts_lock;
    std::vector<InterruptObject *> interrupts K719_GUARDED_BY(interrupts_lock);
};

}  // namespace sim::wdf
