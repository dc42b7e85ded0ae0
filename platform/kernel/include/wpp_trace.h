// Software tracing of the driver's platform: a driver registers its trace provider at entry and
// unregisters it at unload.
#pragma once

#include "ntddk.h"

void WppInitTracing(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
void WppCleanupTracing(PDRIVER_OBJECT DriverObject);

#define WPP_INIT_TRACING(DriverObject, RegistryPath) WppInitTracing((DriverObject), (RegistryPath))
#define WPP_CLEANUP(DriverObject) WppCleanupTracing((DriverObject))
