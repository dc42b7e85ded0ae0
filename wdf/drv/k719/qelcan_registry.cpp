// Driver settings of the service key and the device-key values that device add reads and writes.
#include "osif.h"
#include "qelcan_entry.h"

// Reads a 32-bit value. A value of another type, or with fewer than four bytes, counts as absent.
static bool qelcan_query_dword(HANDLE key, PCWSTR name, PULONG value) {
    // An array of ULONG gives the header its alignment. A value with more than 8 data bytes does
    // not fit: the query then returns an overflow status, which fails NT_SUCCESS, and the value
    // counts as absent.
    ULONG buffer[5];  // 12-byte header and 8 data bytes
    static_assert(sizeof buffer == 20);
    static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    ULONG length = 0;
    if (!NT_SUCCESS(ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer, sizeof buffer, &length)))
        return false;
    auto info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    // On each false return the caller's variable is left unwritten, so it may be read only after
    // true.
    if (info->Type != REG_DWORD || info->DataLength < sizeof(ULONG)) return false;
    RtlCopyMemory(value, info->Data, sizeof(ULONG));
    return true;
}

// Returns nothing because each setting is optional: when a key or value is missing, the global
// concerned keeps the value it had.
void qelcan_read_parameters(PCUNICODE_STRING registry_path) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(registry_path),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE service_key;
    if (!NT_SUCCESS(ZwOpenKey(&service_key, KEY_READ, &attributes))) return;

    UNICODE_STRING parameters = RTL_CONSTANT_STRING(u"Parameters");
    // The name is relative to the service key given as root directory, so that key must stay open
    // until the second open is done.
    InitializeObjectAttributes(&attributes, &parameters, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, service_key,
                               nullptr);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
        ZwClose(service_key);
        return;
    }

    ULONG value;
    if (qelcan_query_dword(key, u"TraceMask", &value)) {
        WriteULongNoFence(&osif_trace_mask, value);
        osif_print(0x1, "%s - Debug Trace Mask configured to: %08x\n", QELCAN_FAMILY_NAME, value);
    }
    if (qelcan_query_dword(key, u"SystemThreadPrio", &value)) {
        // Priorities 0 to 31 are taken as they are, anything larger becomes 16: 31 stays 31, 40
        // gives 16. The test is unsigned, so a stored 0xFFFFFFFF also ends at 16 and not at -1.
        osif_thread_priority = value < 32 ? static_cast<LONG>(value) : 16;
        osif_print(0x1, "%s - Backend priority configured to: %d\n", QELCAN_FAMILY_NAME, osif_thread_priority);
    }
    if (qelcan_query_dword(key, u"LowLatencyTimer", &value)) {
        qelcan_timer_resolution = value;
        osif_print(0x1, "%s - SysTick configured to: %d\n", QELCAN_FAMILY_NAME, value);
    }

    ZwClose(key);
    ZwClose(service_key);
}

// Works before and after the device object exists: during device add the key is opened through the
// init structure, later through the device. The init structure wins when both are given; with
// neither, the call ends with STATUS_INVALID_PARAMETER.
NTSTATUS qelcan_set_fail_reason(WDFDEVICE device, PWDFDEVICE_INIT device_init, ULONG value) {
    WDFKEY key = nullptr;
    NTSTATUS status;
    if (device_init)
        status = WdfFdoInitOpenRegistryKey(device_init, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                           WDF_NO_OBJECT_ATTRIBUTES, &key);
    else if (device)
        status = WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL, WDF_NO_OBJECT_ATTRIBUTES,
                                          &key);
    else
        status = STATUS_INVALID_PARAMETER;

    if (!NT_SUCCESS(status)) {
        osif_print(0x20, "%s - Error opening registry key %d\n", QELCAN_FAMILY_NAME, status);
        return status;
    }
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"FailReasonCode");
    status = WdfRegistryAssignULong(key, &name, value);
    // The key is closed whether or not the write succeeded, and the caller gets the status of the
    // write.
    WdfRegistryClose(key);
    return status;
}

// Reads a device-key value that sets a mode bit; prints the value when it could be read.
static void qelcan_read_mode_value(WDFKEY key, PCWSTR name, ULONG bit, PCSTR label) {
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    ULONG value;
    if (!NT_SUCCESS(WdfRegistryQueryULong(key, &value_name, &value))) return;
    // A value of zero does not clear the bit. The flags are one global for the driver, so a bit
    // set from one device's key stays set when the next device is read.
    if (value) qelcan_mode_flags |= bit;
    osif_print(0x1, "%s - %s: %08x\n", QELCAN_FAMILY_NAME, label, value);
}

// Only a failure to open the key is reported. Each value is optional, and a missing one leaves its
// mode bit unchanged.
NTSTATUS qelcan_read_device_caps(WDFDEVICE device) {
    WDFKEY key;
    NTSTATUS status =
        WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) return status;

    UNICODE_STRING caps = RTL_CONSTANT_STRING(u"DevCapabilities");
    // Written at each call, replacing whatever the key held; the result is not checked, so a
    // failed write does not stop the reads below.
    WdfRegistryAssignULong(key, &caps, QELCAN_DEV_CAPABILITIES);
    osif_print(0x1, "%s - Capabilities: %08x\n", QELCAN_FAMILY_NAME, QELCAN_DEV_CAPABILITIES);

    qelcan_read_mode_value(key, u"SmartDisconnect", QELCAN_MODE_SMART_DISCONNECT, "Smart Disconnect");
    qelcan_read_mode_value(key, u"SmartSuspend", QELCAN_MODE_SMART_SUSPEND, "Smart Suspend");
    qelcan_read_mode_value(key, u"ModeTimestamp", QELCAN_MODE_TIMESTAMP_SOF, "Mode Timestamp");

    UNICODE_STRING mode_flags = RTL_CONSTANT_STRING(u"ModeFlags");
    ULONG value;
    // Ored in whole after the single switches, so it can add bits but cannot take back one that
    // they set.
    if (NT_SUCCESS(WdfRegistryQueryULong(key, &mode_flags, &value))) qelcan_mode_flags |= value;

    WdfRegistryClose(key);
    return STATUS_SUCCESS;
}

// Each card gets a block of eight net numbers by default: index 0 starts at 0, index 3 at 24. A
// number stored in the device key takes precedence over the index, and either one is limited to
// QELCAN_BASE_NET_MAX.
ULONG qelcan_get_base_net(PWDFDEVICE_INIT device_init, LONG card_index) {
    ULONG base = static_cast<ULONG>(card_index) * 8;
    WDFKEY key;
    if (!NT_SUCCESS(WdfFdoInitOpenRegistryKey(device_init, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                              WDF_NO_OBJECT_ATTRIBUTES, &key)))
        return base > QELCAN_BASE_NET_MAX ? QELCAN_BASE_NET_MAX : base;

    UNICODE_STRING name = RTL_CONSTANT_STRING(u"BaseNet");
    ULONG stored;
    bool read = NT_SUCCESS(WdfRegistryQueryULong(key, &name, &stored));
    if (read) base = stored;
    bool limited = base > QELCAN_BASE_NET_MAX;
    if (limited) base = QELCAN_BASE_NET_MAX;
    // Written back only when absent or limited. The device then keeps its number at the next add
    // even if its card index has changed.
    if (!read || limited) WdfRegistryAssignULong(key, &name, base);
    WdfRegistryClose(key);
    return base;
}
