#include <atomic>
#include <string>

#include "k719sim/wdf_control.h"
#include "wdf_internal.h"

namespace sim::wdf {
namespace {
std::atomic<DriverObject *> g_driver{nullptr};
}

void unload_driver(WDFDRIVER driver) {
    auto *d = as<DriverObject>(driver, Kind::Driver);
    if (d->config.EvtDriverUnload) d->config.EvtDriverUnload(driver);
    g_driver.compare_exchange_strong(d, nullptr);
    delete_object(d);
}

DriverObject *current_driver() { return g_driver.load(); }

}  // namespace sim::wdf

using namespace sim::wdf;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER *Driver) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "WdfDriverCreate");
    if (NTSTATUS s = sim::kernel::take_failure("WdfDriverCreate"); !NT_SUCCESS(s)) return s;
    if (!DriverObject || !RegistryPath || !DriverConfig || DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG))
        return STATUS_INVALID_PARAMETER;
    if (g_driver.load()) return STATUS_OBJECT_NAME_COLLISION;
    auto *d = new sim::wdf::DriverObject();
    NTSTATUS s = init_object(d, DriverAttributes, nullptr);
    if (!NT_SUCCESS(s)) {
        discard(d);
        return s;
    }
    d->wdm = DriverObject;
    d->config = *DriverConfig;
    d->registry_path.assign(reinterpret_cast<const char16_t *>(RegistryPath->Buffer), RegistryPath->Length / 2);
    publish(d);
    g_driver.store(d);
    if (Driver) *Driver = reinterpret_cast<WDFDRIVER>(d->handle());
    return STATUS_SUCCESS;
}

WDFDRIVER WdfGetDriver(void) { return reinterpret_cast<WDFDRIVER>(current_driver() ? current_driver()->handle() : nullptr); }

PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver) {
    return const_cast<PWSTR>(as<DriverObject>(Driver, Kind::Driver)->registry_path.c_str());
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver) { return as<DriverObject>(Driver, Kind::Driver)->wdm; }

NTSTATUS WdfDriverRetrieveVersionString(WDFDRIVER Driver, WDFSTRING String) {
    as<DriverObject>(Driver, Kind::Driver);
    if (NTSTATUS s = sim::kernel::take_failure("WdfDriverRetrieveVersionString"); !NT_SUCCESS(s)) return s;
    as<StringObject>(String, Kind::String)->text = u"Kernel Mode Driver Framework version 1.9";
    return STATUS_SUCCESS;
}

NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER Driver, ACCESS_MASK DesiredAccess,
                                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key) {
    auto *d = as<DriverObject>(Driver, Kind::Driver);
    std::string path = sim::registry::narrow(d->registry_path);
    std::string folded = sim::registry::fold(path);
    if (!folded.starts_with("\\registry\\")) return STATUS_OBJECT_NAME_NOT_FOUND;
    return open_key(path.substr(10) + "\\Parameters", DesiredAccess, true, KeyAttributes, Key);
}
