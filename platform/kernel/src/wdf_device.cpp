#include "io_internal.h"
#include "k719sim/pnp_control.h"
#include "k719sim/wdf_control.h"
#include "lock_check.h"

namespace sim::wdf {

PWDFDEVICE_INIT create_device_init(WDFDRIVER driver, std::string_view instance_key) {
    sim::registry::machine_store().create_key(instance_key);
    auto *init = new WDFDEVICE_INIT();
    init->driver = driver;
    init->instance_key = std::string(instance_key);
    return init;
}

void free_device_init(PWDFDEVICE_INIT init) { delete init; }

NTSTATUS add_device(WDFDRIVER driver, std::string_view instance_key, WDFDEVICE *device) {
    return add_device(driver, instance_key, nullptr, device);
}

NTSTATUS add_device(WDFDRIVER driver, std::string_view instance_key, std::shared_ptr<sim::bus::Function> bus,
                    WDFDEVICE *device) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "add_device");
    const sim::kernel::lock_check::CallbackScope callbacks(sim::kernel::lock_check::kPnpCallback);
    auto *d = as<DriverObject>(driver, Kind::Driver);
    if (device) *device = nullptr;
    if (!d->config.EvtDriverDeviceAdd) return STATUS_NOT_SUPPORTED;
    PWDFDEVICE_INIT init = create_device_init(driver, instance_key);
    init->bus = std::move(bus);
    WDFDEVICE created = nullptr;
    init->created = &created;
    NTSTATUS s = d->config.EvtDriverDeviceAdd(driver, init);
    if (!created) {
        free_device_init(init);
    } else if (!NT_SUCCESS(s)) {
        WdfObjectDelete(created);
        created = nullptr;
    }
    if (device) *device = created;
    return s;
}

std::string device_instance_key(WDFDEVICE device) { return as<DeviceObject>(device, Kind::Device)->instance_key; }

namespace {
std::string key_below_instance(const std::string &instance, ULONG type) {
    return instance + (type == PLUGPLAY_REGKEY_DRIVER ? "\\Driver" : "\\Device Parameters");
}
}  // namespace

}  // namespace sim::wdf

using namespace sim::wdf;

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT *DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE *Device) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "WdfDeviceCreate");
    if (!DeviceInit || !*DeviceInit || !Device) return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = sim::kernel::take_failure("WdfDeviceCreate"); !NT_SUCCESS(s)) return s;
    auto *d = new DeviceObject();
    NTSTATUS s = init_object(d, DeviceAttributes, object_of((*DeviceInit)->driver));
    if (!NT_SUCCESS(s)) {
        discard(d);
        return s;
    }
    d->instance_key = (*DeviceInit)->instance_key;
    d->settings = (*DeviceInit)->io;
    d->pnp.callbacks = (*DeviceInit)->pnp_callbacks;
    d->pnp.bus = (*DeviceInit)->bus;
    d->wdm.Type = IO_TYPE_DEVICE;
    d->wdm.Size = sizeof(DEVICE_OBJECT);
    d->wdm.DeviceExtension = d;
    d->wdm.DriverObject = current_driver() ? current_driver()->wdm : nullptr;
    d->wdm.DeviceType = d->settings.type;
    d->wdm.Characteristics = d->settings.characteristics;
    if (!d->settings.name.empty()) {
        s = sim::io::register_device_name(d, d->settings.name);
        if (!NT_SUCCESS(s)) {
            discard(d);
            return s;
        }
    }
    publish(d);
    if ((*DeviceInit)->created) *(*DeviceInit)->created = reinterpret_cast<WDFDEVICE>(d->handle());
    delete *DeviceInit;
    *DeviceInit = nullptr;
    *Device = reinterpret_cast<WDFDEVICE>(d->handle());
    return STATUS_SUCCESS;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device) {
    as<DeviceObject>(Device, Kind::Device);
    return WdfGetDriver();
}

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE Device, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key) {
    auto *d = as<DeviceObject>(Device, Kind::Device);
    if (NTSTATUS s = sim::kernel::take_failure("WdfDeviceOpenRegistryKey"); !NT_SUCCESS(s)) return s;
    return open_key(key_below_instance(d->instance_key, DeviceInstanceKeyType), DesiredAccess, true, KeyAttributes, Key);
}

NTSTATUS WdfFdoInitOpenRegistryKey(PWDFDEVICE_INIT DeviceInit, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                   PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key) {
    if (!DeviceInit) return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = sim::kernel::take_failure("WdfFdoInitOpenRegistryKey"); !NT_SUCCESS(s)) return s;
    return open_key(key_below_instance(DeviceInit->instance_key, DeviceInstanceKeyType), DesiredAccess, true,
                    KeyAttributes, Key);
}
