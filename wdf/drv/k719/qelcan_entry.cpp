// Start and end of the driver.
#include <wpp_trace.h>

#include "osif.h"
#include "qelcan_entry.h"

#define QELCAN_BUILD_KIND "Release"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    RTL_OSVERSIONINFOW version;
    RtlZeroMemory(&version, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (NT_SUCCESS(RtlGetVersion(&version)) &&
        (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2)))
        qelcan_pool_type = NonPagedPoolNx;

    WPP_INIT_TRACING(DriverObject, RegistryPath);

    qelcan_read_parameters(RegistryPath);

    osif_print(0x2, "%s - QEL GmbH CAN Device Driver V%d.%d.%d (%s)\n", QELCAN_FAMILY_NAME, QELCAN_VERSION_MAJOR,
               QELCAN_VERSION_MINOR, QELCAN_VERSION_PATCH, QELCAN_BUILD_KIND);
    osif_print(0x2, "%s - Built @ %s %s\n", QELCAN_FAMILY_NAME, __DATE__, __TIME__);

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, QelcanEvtDeviceAdd);
    config.EvtDriverUnload = nullptr;
    config.DriverInitFlags = 0;
    config.DriverPoolTag = 0;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = QelcanEvtDriverContextCleanup;

    WDFDRIVER driver;
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status)) {
        osif_print(0x20, "WdfDriverCreate failed with status %x", status);
        WPP_CLEANUP(DriverObject);
        return status;
    }

    WDFSTRING framework_version;
    if (NT_SUCCESS(WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &framework_version))) {
        if (NT_SUCCESS(WdfDriverRetrieveVersionString(driver, framework_version))) {
            UNICODE_STRING text;
            WdfStringGetUnicodeString(framework_version, &text);
            osif_print(0x2, "%s - Based on %wZ\n", QELCAN_FAMILY_NAME, &text);
        }
        WdfObjectDelete(framework_version);
    }

    // Timestamp arithmetic divides 32-bit quantities: count the shifts that bring the
    // performance-counter frequency below 2^32.
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    ULONG64 f = static_cast<ULONG64>(frequency.QuadPart);
    LONG shift = 0;
    while (f >> 32) {
        f >>= 1;
        ++shift;
    }
    if (shift > qelcan_perf_shift) qelcan_perf_shift = shift;

    qelcan_timer_resolution *= 10;
    if (qelcan_timer_resolution != 0) {
        ULONG granted = ExSetTimerResolution(qelcan_timer_resolution, TRUE);
        osif_print(0x20, "%s - System Tick set to %d (%d) ns\n", QELCAN_FAMILY_NAME, granted, qelcan_timer_resolution);
    }

    osif_print(0x1, "%s - %s: Exit (%x)\n", QELCAN_FAMILY_NAME, "DriverEntry", 0);
    return STATUS_SUCCESS;
}

void QelcanEvtDriverContextCleanup(WDFOBJECT driver) {
    if (qelcan_timer_resolution != 0) {
        ExSetTimerResolution(qelcan_timer_resolution, FALSE);
        osif_print(0x20, "%s: Systick back to normal\n", QELCAN_FAMILY_NAME);
    }
    WPP_CLEANUP(WdfDriverWdmGetDriverObject(static_cast<WDFDRIVER>(driver)));
}
