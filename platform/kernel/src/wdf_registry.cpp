#include "wdf_internal.h"

namespace sim::wdf {

NTSTATUS open_key(const std::string &path, ACCESS_MASK access, bool create, PWDF_OBJECT_ATTRIBUTES attributes,
                  WDFKEY *key) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "open registry key");
    if (!key) return STATUS_INVALID_PARAMETER;
    HANDLE h = nullptr;
    const NTSTATUS opened = sim::kernel::registry_open_path(path, access, create, &h);
    if (opened == STATUS_REGISTRY_IO_FAILED) return opened;
    if (!NT_SUCCESS(opened)) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto *k = new KeyObject();
    k->key = h;
    NTSTATUS s = init_object(k, attributes, current_driver());
    if (!NT_SUCCESS(s)) {
        discard(k);
        return s;
    }
    publish(k);
    *key = reinterpret_cast<WDFKEY>(k->handle());
    return STATUS_SUCCESS;
}

}  // namespace sim::wdf

using namespace sim::wdf;

void WdfRegistryClose(WDFKEY Key) { delete_object(as<KeyObject>(Key, Kind::Key)); }

HANDLE WdfRegistryWdmGetHandle(WDFKEY Key) { return as<KeyObject>(Key, Kind::Key)->key; }

NTSTATUS WdfRegistryQueryValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueLength, PVOID Value,
                               PULONG ValueLengthQueried, PULONG ValueType) {
    HANDLE h = as<KeyObject>(Key, Kind::Key)->key;
    alignas(8) UCHAR small[64];
    ULONG needed = 0;
    NTSTATUS s = ZwQueryValueKey(h, const_cast<PUNICODE_STRING>(ValueName), KeyValuePartialInformation, small,
                                 sizeof small, &needed);
    UCHAR *buf = small;
    std::vector<UCHAR> big;
    if (s == STATUS_BUFFER_OVERFLOW) {
        big.resize(needed);
        buf = big.data();
        s = ZwQueryValueKey(h, const_cast<PUNICODE_STRING>(ValueName), KeyValuePartialInformation, buf, needed, &needed);
    }
    if (!NT_SUCCESS(s)) return s;
    auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf);
    if (ValueLengthQueried) *ValueLengthQueried = info->DataLength;
    if (ValueType) *ValueType = info->Type;
    if (!Value) return STATUS_SUCCESS;
    if (ValueLength < info->DataLength) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(Value, info->Data, info->DataLength);
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value) {
    ULONG data = 0, length = 0, type = 0;
    NTSTATUS s = WdfRegistryQueryValue(Key, ValueName, 0, nullptr, &length, &type);
    if (!NT_SUCCESS(s)) return s;
    if (type != REG_DWORD) return STATUS_OBJECT_TYPE_MISMATCH;
    if (length != sizeof data) return STATUS_BUFFER_TOO_SMALL;
    s = WdfRegistryQueryValue(Key, ValueName, sizeof data, &data, &length, &type);
    if (NT_SUCCESS(s)) *Value = data;
    return s;
}

NTSTATUS WdfRegistryAssignValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueType, ULONG ValueLength,
                                PVOID Value) {
    return ZwSetValueKey(as<KeyObject>(Key, Kind::Key)->key, const_cast<PUNICODE_STRING>(ValueName), 0, ValueType,
                         Value, ValueLength);
}

NTSTATUS WdfRegistryAssignULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG Value) {
    return WdfRegistryAssignValue(Key, ValueName, REG_DWORD, sizeof Value, &Value);
}

NTSTATUS WdfRegistryAssignUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, PCUNICODE_STRING Value) {
    std::vector<WCHAR> data(Value->Buffer, Value->Buffer + Value->Length / sizeof(WCHAR));
    data.push_back(0);
    return WdfRegistryAssignValue(Key, ValueName, REG_SZ, static_cast<ULONG>(data.size() * sizeof(WCHAR)), data.data());
}
