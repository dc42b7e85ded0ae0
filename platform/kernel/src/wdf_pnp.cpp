// The plug-and-play and power side of framework devices: callbacks, resources, the bus
// interface, device interfaces and properties, and the order in which the plug-and-play
// manager moves a device through start, power states, stop and removal.
#include <algorithm>
#include <optional>
#include <span>

#include "io_internal.h"
#include "k719sim/io_control.h"
#include "k719sim/pnp_control.h"
#include "wdf_interrupt.h"
#include "k719sim/mutex.h"

namespace sim::wdf {

struct ResourceListObject : Object {
    ResourceListObject() : Object(Kind::ResourceList) {}
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> items;
    WDFCMRESLIST list_handle() { return reinterpret_cast<WDFCMRESLIST>(handle()); }
};

namespace {

// Framework memory that owns its bytes.
struct OwnedMemory : MemoryObject {
    std::vector<uint8_t> bytes;
};

DeviceObject *device_of(WDFDEVICE device) { return as<DeviceObject>(device, Kind::Device); }
WDFDEVICE handle_of(DeviceObject *d) { return reinterpret_cast<WDFDEVICE>(d->handle()); }

using Phase = DevicePnp::Phase;

ResourceListObject *make_list(DeviceObject *d, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> &items) {
    auto *l = new ResourceListObject();
    init_object(l, nullptr, d);
    l->items = items;
    publish(l);
    return l;
}

std::vector<InterruptObject *> interrupts_of(DeviceObject *d) {
    sim::LockGuard<sim::Mutex> guard(d->pnp.interrupts_lock);
    return d->pnp.interrupts;
}

// The n-th interrupt object gets the n-th interrupt resource of the translated list.
void assign_interrupts(DeviceObject *d) K719_REQUIRES(d->pnp.operation) {
    std::vector<InterruptObject *> objects = interrupts_of(d);
    for (InterruptObject *i : objects) i->assigned = false;
    unsigned n = 0;
    for (const CM_PARTIAL_RESOURCE_DESCRIPTOR &r : d->pnp.translated->items) {
        if (r.Type != CmResourceTypeInterrupt) continue;
        if (n < objects.size()) {
            InterruptObject *i = objects[n];
            i->assigned = true;
            i->index = n;
            i->message = (r.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0;
            i->vector = r.u.Interrupt.Vector;
            i->shared = r.ShareDisposition == CmResourceShareShared;
            i->core->irql.store(static_cast<KIRQL>(r.u.Interrupt.Level));
        }
        ++n;
    }
}

// The platform's interrupt set-up of the function: message-signalled when the first interrupt
// resource is, with the vector as the message data.
void program_message_interrupts(DeviceObject *d, const Resources &resources) {
    if (!d->pnp.bus) return;
    for (const CM_PARTIAL_RESOURCE_DESCRIPTOR &r : resources.translated) {
        if (r.Type != CmResourceTypeInterrupt) continue;
        const bool message = (r.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0;
        d->pnp.bus->set_message_interrupts(message, 0xFEE00000, static_cast<uint16_t>(r.u.Interrupt.Vector));
        return;
    }
    d->pnp.bus->set_message_interrupts(false, 0, 0);
}

void disconnect_interrupts(DeviceObject *d) {
    std::vector<InterruptObject *> objects = interrupts_of(d);
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        InterruptObject *i = *it;
        if (!i->assigned) continue;
        bool connected;
        i->core->acquire(sim::kernel::lock_check::here());
        connected = i->core->connected;
        i->core->release(sim::kernel::lock_check::here());
        if (connected) interrupt_disconnect(i, i->enabled);
        i->enabled = false;
    }
}

// From D0 entry to the working state. On a failure after D0 entry the device leaves D0 again for
// D3Final; *in_d0 tells whether D0 entry had succeeded.
NTSTATUS enter_d0(DeviceObject *d, WDF_POWER_DEVICE_STATE previous) K719_REQUIRES(d->pnp.operation) {
    const WDF_PNPPOWER_EVENT_CALLBACKS &cb = d->pnp.callbacks;
    const WDFDEVICE device = handle_of(d);
    if (cb.EvtDeviceD0Entry) {
        NTSTATUS s = cb.EvtDeviceD0Entry(device, previous);
        if (!NT_SUCCESS(s)) return s;
    }
    NTSTATUS s = STATUS_SUCCESS;
    for (InterruptObject *i : interrupts_of(d)) {
        if (!i->assigned) continue;
        s = interrupt_connect(i);
        i->enabled = NT_SUCCESS(s);
        if (!NT_SUCCESS(s)) break;
    }
    if (NT_SUCCESS(s) && cb.EvtDeviceD0EntryPostInterruptsEnabled) s = cb.EvtDeviceD0EntryPostInterruptsEnabled(device, previous);
    if (!NT_SUCCESS(s)) {
        disconnect_interrupts(d);
        if (cb.EvtDeviceD0Exit) cb.EvtDeviceD0Exit(device, WdfPowerDeviceD3Final);
        return s;
    }
    d->pnp.power = WdfPowerDeviceD0;
    sim::io::device_enter_working(device);
    return STATUS_SUCCESS;
}

void leave_d0(DeviceObject *d, WDF_POWER_DEVICE_STATE target, ULONG action) K719_REQUIRES(d->pnp.operation) {
    const WDF_PNPPOWER_EVENT_CALLBACKS &cb = d->pnp.callbacks;
    const WDFDEVICE device = handle_of(d);
    sim::io::device_leave_working(device, action);
    if (cb.EvtDeviceD0ExitPreInterruptsDisabled) cb.EvtDeviceD0ExitPreInterruptsDisabled(device, target);
    disconnect_interrupts(d);
    if (cb.EvtDeviceD0Exit) cb.EvtDeviceD0Exit(device, target);
    d->pnp.power = target;
}

// The threads the driver starts for the device run where its bus function says.
sim::ThreadPlacement placement_of(DeviceObject *d) {
    return d->pnp.bus ? d->pnp.bus->thread_placement() : sim::ThreadPlacement{};
}

void release_hardware(DeviceObject *d) K719_REQUIRES(d->pnp.operation) {
    if (d->pnp.hardware && d->pnp.callbacks.EvtDeviceReleaseHardware)
        d->pnp.callbacks.EvtDeviceReleaseHardware(handle_of(d), d->pnp.translated->list_handle());
    d->pnp.hardware = false;
    for (ResourceListObject **l : {&d->pnp.raw, &d->pnp.translated}) {
        if (*l) delete_object(*l);
        *l = nullptr;
    }
    for (InterruptObject *i : interrupts_of(d)) i->assigned = false;
}

bool sleeping(WDF_POWER_DEVICE_STATE s) {
    return s == WdfPowerDeviceD1 || s == WdfPowerDeviceD2 || s == WdfPowerDeviceD3 ||
           s == WdfPowerDevicePrepareForHibernation;
}

// The bus interface hands out the function for as long as the device exists.
void interface_reference(PVOID) {}
void interface_dereference(PVOID) {}

// The configuration space is reached through the bus driver, which may wait: passive level only.
ULONG get_bus_data(PVOID context, ULONG type, PVOID buffer, ULONG offset, ULONG length) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "GetBusData");
    auto *d = static_cast<DeviceObject *>(context);
    if (type != PCI_WHICHSPACE_CONFIG || !buffer) return 0;
    return static_cast<ULONG>(d->pnp.bus->config_read(offset, std::span<uint8_t>(static_cast<uint8_t *>(buffer), length)));
}

ULONG set_bus_data(PVOID context, ULONG type, PVOID buffer, ULONG offset, ULONG length) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "SetBusData");
    auto *d = static_cast<DeviceObject *>(context);
    if (type != PCI_WHICHSPACE_CONFIG || !buffer) return 0;
    return static_cast<ULONG>(
        d->pnp.bus->config_write(offset, std::span<const uint8_t>(static_cast<const uint8_t *>(buffer), length)));
}

std::optional<std::vector<uint8_t>> property_of(DeviceObject *d, DEVICE_REGISTRY_PROPERTY property) {
    const char *name = property == DevicePropertyFriendlyName      ? "FriendlyName"
                       : property == DevicePropertyDeviceDescription ? "DeviceDesc"
                                                                     : nullptr;
    if (!name) return std::nullopt;
    auto value = sim::registry::machine_store().get_value(d->instance_key, name);
    if (!value || (value->type != sim::registry::kSz && value->type != sim::registry::kExpandSz)) return std::nullopt;
    return value->data;
}

}  // namespace

void removal_after_close(DeviceObject *d) {
    if (!d->pnp.remove_when_closed.load()) return;
    {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        if (!d->io.files.empty()) return;
    }
    if (d->pnp.remove_when_closed.exchange(false) == false) return;
    reference(d);
    sim::kernel::passive_worker_queue([d] {
        remove_device(handle_of(d));
        dereference(d);
    });
}

void set_device_bus(PWDFDEVICE_INIT init, std::shared_ptr<sim::bus::Function> bus) { init->bus = std::move(bus); }

NTSTATUS start_device(WDFDEVICE device, const Resources &resources) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "start_device");
    const sim::kernel::lock_check::CallbackScope callbacks(sim::kernel::lock_check::kPnpCallback);
    DeviceObject *d = device_of(device);
    sim::LockGuard<sim::RecursiveMutex> op(d->pnp.operation);
    if (d->pnp.phase != Phase::added) return STATUS_INVALID_DEVICE_STATE;
    const sim::PlacementScope placed(placement_of(d));
    program_message_interrupts(d, resources);
    d->pnp.raw = make_list(d, resources.raw);
    d->pnp.translated = make_list(d, resources.translated);
    assign_interrupts(d);
    d->pnp.hardware = true;
    NTSTATUS s = STATUS_SUCCESS;
    if (d->pnp.callbacks.EvtDevicePrepareHardware)
        s = d->pnp.callbacks.EvtDevicePrepareHardware(device, d->pnp.raw->list_handle(), d->pnp.translated->list_handle());
    if (NT_SUCCESS(s)) s = enter_d0(d, WdfPowerDeviceD3Final);
    if (!NT_SUCCESS(s)) {
        release_hardware(d);
        d->pnp.phase = Phase::failed;
        return s;
    }
    d->pnp.phase = Phase::started;
    return STATUS_SUCCESS;
}

NTSTATUS power_down(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "power_down");
    const sim::kernel::lock_check::CallbackScope callbacks(sim::kernel::lock_check::kPnpCallback);
    DeviceObject *d = device_of(device);
    sim::LockGuard<sim::RecursiveMutex> op(d->pnp.operation);
    if (!sleeping(target)) return STATUS_INVALID_PARAMETER;
    if (d->pnp.phase != Phase::started || d->pnp.power != WdfPowerDeviceD0) return STATUS_INVALID_DEVICE_STATE;
    leave_d0(d, target, WdfRequestStopActionSuspend);
    return STATUS_SUCCESS;
}

NTSTATUS power_up(WDFDEVICE device) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "power_up");
    const sim::kernel::lock_check::CallbackScope callbacks(sim::kernel::lock_check::kPnpCallback);
    DeviceObject *d = device_of(device);
    sim::LockGuard<sim::RecursiveMutex> op(d->pnp.operation);
    if (d->pnp.phase != Phase::started || !sleeping(d->pnp.power)) return STATUS_INVALID_DEVICE_STATE;
    const sim::PlacementScope placed(placement_of(d));
    NTSTATUS s = enter_d0(d, d->pnp.power);
    if (!NT_SUCCESS(s)) {
        d->pnp.power = WdfPowerDeviceD3Final;
        release_hardware(d);
        d->pnp.phase = Phase::failed;
    }
    return s;
}

NTSTATUS stop_device(WDFDEVICE device) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "stop_device");
    const sim::kernel::lock_check::CallbackScope callbacks(sim::kernel::lock_check::kPnpCallback);
    DeviceObject *d = device_of(device);
    sim::LockGuard<sim::RecursiveMutex> op(d->pnp.operation);
    if (d->pnp.phase != Phase::started || d->pnp.power != WdfPowerDeviceD0) return STATUS_INVALID_DEVICE_STATE;
    leave_d0(d, WdfPowerDeviceD3Final, WdfRequestStopActionSuspend);
    release_hardware(d);
    d->pnp.phase = Phase::added;
    return STATUS_SUCCESS;
}

void surprise_remove_device(WDFDEVICE device) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "surprise_remove_device");
    const sim::kernel::lock_check::CallbackScope callbacks(sim::kernel::lock_check::kPnpCallback);
    DeviceObject *d = device_of(device);
    reference(d);
    bool remove_now = false;
    {
        sim::LockGuard<sim::RecursiveMutex> op(d->pnp.operation);
        if (d->pnp.phase == Phase::surprise_removed || d->pnp.phase == Phase::removed) {
            dereference(d);
            return;
        }
        {
            sim::LockGuard<sim::Mutex> guard(d->io.lock);
            d->io.removed = true;  // new opens and requests are refused
        }
        if (d->pnp.phase == Phase::started && d->pnp.power == WdfPowerDeviceD0)
            leave_d0(d, WdfPowerDeviceD3Final, WdfRequestStopActionPurge);
        if (d->pnp.phase != Phase::failed && d->pnp.callbacks.EvtDeviceSurpriseRemoval)
            d->pnp.callbacks.EvtDeviceSurpriseRemoval(device);
        release_hardware(d);
        d->pnp.power = WdfPowerDeviceD3Final;
        d->pnp.phase = Phase::surprise_removed;
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        remove_now = d->io.files.empty();
        if (!remove_now) d->pnp.remove_when_closed.store(true);
    }
    if (remove_now) remove_device(device);
    dereference(d);
}

void remove_device(WDFDEVICE device) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "remove_device");
    const sim::kernel::lock_check::CallbackScope callbacks(sim::kernel::lock_check::kPnpCallback);
    DeviceObject *d = device_of(device);
    reference(d);
    bool remove;
    {
        sim::LockGuard<sim::RecursiveMutex> op(d->pnp.operation);
        remove = d->pnp.phase != Phase::removed;
        if (remove) {
            if (d->pnp.phase == Phase::started && d->pnp.power == WdfPowerDeviceD0)
                leave_d0(d, WdfPowerDeviceD3Final, WdfRequestStopActionPurge);
            release_hardware(d);
            d->pnp.power = WdfPowerDeviceD3Final;
            d->pnp.phase = Phase::removed;
            d->pnp.remove_when_closed.store(false);
        }
    }
    if (remove) delete_object(d);
    dereference(d);
}

DevicePhase device_phase(WDFDEVICE device) {
    DeviceObject *d = device_of(device);
    sim::LockGuard<sim::RecursiveMutex> op(d->pnp.operation);
    switch (d->pnp.phase) {
    case Phase::added: return DevicePhase::added;
    case Phase::started: return DevicePhase::started;
    case Phase::failed: return DevicePhase::failed;
    case Phase::surprise_removed: return DevicePhase::surprise_removed;
    case Phase::removed: return DevicePhase::removed;
    }
    return DevicePhase::added;
}

WDF_POWER_DEVICE_STATE device_power_state(WDFDEVICE device) {
    DeviceObject *d = device_of(device);
    sim::LockGuard<sim::RecursiveMutex> op(d->pnp.operation);
    return d->pnp.power;
}

std::vector<std::pair<GUID, std::u16string>> device_interfaces(WDFDEVICE device) {
    DeviceObject *d = device_of(device);
    sim::LockGuard<sim::RecursiveMutex> op(d->pnp.operation);
    return d->pnp.interfaces;
}

}  // namespace sim::wdf

using namespace sim::wdf;

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    if (!DeviceInit || !PnpPowerEventCallbacks || PnpPowerEventCallbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS))
        sim::kernel::bugcheck(WDF_VIOLATION, "WdfDeviceInitSetPnpPowerEventCallbacks with a record of another size");
    DeviceInit->pnp_callbacks = *PnpPowerEventCallbacks;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device) { return &device_of(Device)->wdm; }

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID *InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "WdfDeviceCreateDeviceInterface");
    DeviceObject *d = device_of(Device);
    if (!InterfaceClassGUID) return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = sim::kernel::take_failure("WdfDeviceCreateDeviceInterface"); !NT_SUCCESS(s)) return s;
    std::u16string reference;
    if (ReferenceString && ReferenceString->Buffer)
        reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    sim::LockGuard<sim::RecursiveMutex> op(d->pnp.operation);
    for (const auto &existing : d->pnp.interfaces)
        if (IsEqualGUID(existing.first, *InterfaceClassGUID) && existing.second == reference) return STATUS_SUCCESS;
    d->pnp.interfaces.emplace_back(*InterfaceClassGUID, std::move(reference));
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceQueryProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                PVOID PropertyBuffer, PULONG ResultLength) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "WdfDeviceQueryProperty");
    DeviceObject *d = device_of(Device);
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = sim::kernel::take_failure("WdfDeviceQueryProperty"); !NT_SUCCESS(s)) return s;
    auto data = property_of(d, DeviceProperty);
    if (!data) return STATUS_OBJECT_NAME_NOT_FOUND;
    *ResultLength = static_cast<ULONG>(data->size());
    if (BufferLength < data->size() || !PropertyBuffer) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, data->data(), data->size());
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceAllocAndQueryProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY DeviceProperty, POOL_TYPE,
                                        PWDF_OBJECT_ATTRIBUTES PropertyMemoryAttributes, WDFMEMORY *PropertyMemory) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "WdfDeviceAllocAndQueryProperty");
    DeviceObject *d = device_of(Device);
    if (!PropertyMemory) return STATUS_INVALID_PARAMETER;
    *PropertyMemory = nullptr;
    if (NTSTATUS s = sim::kernel::take_failure("WdfDeviceAllocAndQueryProperty"); !NT_SUCCESS(s)) return s;
    auto data = property_of(d, DeviceProperty);
    if (!data) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto *m = new OwnedMemory();
    NTSTATUS s = init_object(m, PropertyMemoryAttributes, d);
    if (!NT_SUCCESS(s)) {
        discard(m);
        return s;
    }
    m->bytes = std::move(*data);
    m->buffer = m->bytes.data();
    m->size = m->bytes.size();
    publish(m);
    *PropertyMemory = reinterpret_cast<WDFMEMORY>(m->handle());
    return STATUS_SUCCESS;
}

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, LPCGUID InterfaceType, PINTERFACE Interface, USHORT Size,
                                 USHORT Version, PVOID) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "WdfFdoQueryForInterface");
    DeviceObject *d = device_of(Fdo);
    if (!InterfaceType || !Interface) return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = sim::kernel::take_failure("WdfFdoQueryForInterface"); !NT_SUCCESS(s)) return s;
    if (!IsEqualGUID(*InterfaceType, GUID_BUS_INTERFACE_STANDARD) || !d->pnp.bus) return STATUS_NOT_SUPPORTED;
    if (Size < sizeof(BUS_INTERFACE_STANDARD) || Version != 1) return STATUS_NOT_SUPPORTED;
    auto *bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(Interface);
    std::memset(bus, 0, sizeof *bus);
    bus->Size = sizeof(BUS_INTERFACE_STANDARD);
    bus->Version = 1;
    bus->Context = d;
    bus->InterfaceReference = interface_reference;
    bus->InterfaceDereference = interface_dereference;
    bus->GetBusData = get_bus_data;
    bus->SetBusData = set_bus_data;
    bus->InterfaceReference(bus->Context);
    return STATUS_SUCCESS;
}

void WdfDeviceSetAlignmentRequirement(WDFDEVICE Device, ULONG AlignmentRequirement) {
    DeviceObject *d = device_of(Device);
    sim::LockGuard<sim::RecursiveMutex> op(d->pnp.operation);
    d->pnp.alignment = AlignmentRequirement;
}

ULONG WdfDeviceGetAlignmentRequirement(WDFDEVICE Device) {
    DeviceObject *d = device_of(Device);
    sim::LockGuard<sim::RecursiveMutex> op(d->pnp.operation);
    return d->pnp.alignment;
}

ULONG WdfCmResourceListGetCount(WDFCMRESLIST List) {
    return static_cast<ULONG>(as<ResourceListObject>(List, Kind::ResourceList)->items.size());
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index) {
    auto *l = as<ResourceListObject>(List, Kind::ResourceList);
    if (!NT_SUCCESS(sim::kernel::take_failure("WdfCmResourceListGetDescriptor"))) return nullptr;
    return Index < l->items.size() ? &l->items[Index] : nullptr;
}
