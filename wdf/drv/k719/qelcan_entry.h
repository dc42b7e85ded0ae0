// Driver start and end, and the registry functions that device add calls.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "qelcan_base_net.h"

// Version of the driver as the banner prints it and as the version word reports it.
#define QELCAN_VERSION_MAJOR 4
#define QELCAN_VERSION_MINOR 2
#define QELCAN_VERSION_PATCH 1
#define QELCAN_VERSION_WORD 0x4201u
#define QELCAN_FAMILY_NAME "K719"

// Capabilities written to DevCapabilities at every device add.
#define QELCAN_DEV_CAPABILITIES 0x780000A0u

extern "C" DRIVER_INITIALIZE DriverEntry;
void qelcan_read_parameters(PCUNICODE_STRING registry_path);
EVT_WDF_OBJECT_CONTEXT_CLEANUP QelcanEvtDriverContextCleanup;
// The device add of the driver frame.
EVT_WDF_DRIVER_DEVICE_ADD QelcanEvtDeviceAdd;

NTSTATUS qelcan_set_fail_reason(WDFDEVICE device, PWDFDEVICE_INIT device_init, ULONG value);
NTSTATUS qelcan_read_device_caps(WDFDEVICE device);
ULONG qelcan_get_base_net(PWDFDEVICE_INIT device_init, LONG card_index);
