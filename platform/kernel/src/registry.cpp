// Registry keys of the kernel over the machine's registry store. "\Registry\Machine\..." is the
// store's "Machine\..." tree. Kernel-mode callers are not access-checked, as on the platform.
#include <string>

#include "k719sim/registry_store.h"
#include "kernel_internal.h"
#include "registry_internal.h"

namespace sim::kernel {
namespace {

struct KeyObject {
    std::string path;
    ACCESS_MASK access;
};

std::string narrow_counted(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return sim::registry::narrow(std::u16string_view(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / 2));
}

// Store path of an object name, or empty when it names nothing in the registry.
std::string resolve(POBJECT_ATTRIBUTES oa) {
    std::string name = narrow_counted(oa->ObjectName);
    if (oa->RootDirectory) {
        auto *root = static_cast<KeyObject *>(handle_lookup(oa->RootDirectory, HandleKind::Key));
        if (!root) return {};
        return name.empty() ? root->path : root->path + "\\" + name;
    }
    std::string folded = sim::registry::fold(name);
    const std::string prefix = "\\registry\\";
    if (!folded.starts_with(prefix)) return {};
    return name.substr(prefix.size());
}

KeyObject *key_of(HANDLE h) { return static_cast<KeyObject *>(handle_lookup(h, HandleKind::Key)); }

NTSTATUS status_of(sim::registry::Outcome outcome, NTSTATUS refused) {
    return outcome.pick<NTSTATUS>(STATUS_SUCCESS, refused, STATUS_REGISTRY_IO_FAILED);
}


}  // namespace

void registry_key_close(void *key) { delete static_cast<KeyObject *>(key); }

NTSTATUS registry_open_path(const std::string &path, ACCESS_MASK access, bool create, HANDLE *key) {
    auto &store = sim::registry::machine_store();
    if (create) {
        if (NTSTATUS s = status_of(store.create_key(path), STATUS_OBJECT_NAME_INVALID); !NT_SUCCESS(s)) return s;
    } else if (!store.key_exists(path)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *key = handle_insert(HandleKind::Key, new KeyObject{sim::registry::normalise_path(path), access});
    return STATUS_SUCCESS;
}

std::string registry_path_of(HANDLE key) {
    KeyObject *k = key_of(key);
    return k ? k->path : std::string();
}

}  // namespace sim::kernel

using namespace sim::kernel;

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    require_irql_at_most(PASSIVE_LEVEL, "ZwOpenKey");
    if (NTSTATUS s = take_failure("ZwOpenKey"); !NT_SUCCESS(s)) return s;
    if (!KeyHandle || !ObjectAttributes) return STATUS_INVALID_PARAMETER;
    std::string path = resolve(ObjectAttributes);
    if (path.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    return registry_open_path(path, DesiredAccess, false, KeyHandle);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG,
                     PUNICODE_STRING, ULONG, PULONG Disposition) {
    require_irql_at_most(PASSIVE_LEVEL, "ZwCreateKey");
    if (NTSTATUS s = take_failure("ZwCreateKey"); !NT_SUCCESS(s)) return s;
    if (!KeyHandle || !ObjectAttributes) return STATUS_INVALID_PARAMETER;
    std::string path = resolve(ObjectAttributes);
    if (path.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    bool existed = sim::registry::machine_store().key_exists(path);
    HANDLE h = nullptr;
    if (NTSTATUS s = registry_open_path(path, DesiredAccess, true, &h); !NT_SUCCESS(s)) return s;
    if (Disposition) *Disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *KeyHandle = h;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS Class,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    require_irql_at_most(PASSIVE_LEVEL, "ZwQueryValueKey");
    KeyObject *k = key_of(KeyHandle);
    if (!k) return STATUS_INVALID_HANDLE;
    if (Class != KeyValuePartialInformation || !ResultLength) return STATUS_INVALID_PARAMETER;
    auto v = sim::registry::machine_store().get_value(k->path, narrow_counted(ValueName));
    if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    const ULONG needed = header + static_cast<ULONG>(v->data.size());
    *ResultLength = needed;
    if (Length < header) return STATUS_BUFFER_TOO_SMALL;
    auto *info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
    info->TitleIndex = 0;
    info->Type = v->type;
    info->DataLength = static_cast<ULONG>(v->data.size());
    if (Length < needed) return STATUS_BUFFER_OVERFLOW;
    if (!v->data.empty()) std::memcpy(info->Data, v->data.data(), v->data.size());
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data, ULONG DataSize) {
    require_irql_at_most(PASSIVE_LEVEL, "ZwSetValueKey");
    if (NTSTATUS s = take_failure("ZwSetValueKey"); !NT_SUCCESS(s)) return s;
    KeyObject *k = key_of(KeyHandle);
    if (!k) return STATUS_INVALID_HANDLE;
    sim::registry::Value v;
    v.type = Type;
    auto *bytes = static_cast<const uint8_t *>(Data);
    if (DataSize) v.data.assign(bytes, bytes + DataSize);
    return status_of(sim::registry::machine_store().set_value(k->path, narrow_counted(ValueName), v), STATUS_KEY_DELETED);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    require_irql_at_most(PASSIVE_LEVEL, "ZwDeleteValueKey");
    KeyObject *k = key_of(KeyHandle);
    if (!k) return STATUS_INVALID_HANDLE;
    return status_of(sim::registry::machine_store().delete_value(k->path, narrow_counted(ValueName)),
                     STATUS_OBJECT_NAME_NOT_FOUND);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS Class, PVOID KeyInformation,
                        ULONG Length, PULONG ResultLength) {
    require_irql_at_most(PASSIVE_LEVEL, "ZwEnumerateKey");
    KeyObject *k = key_of(KeyHandle);
    if (!k) return STATUS_INVALID_HANDLE;
    if (Class != KeyBasicInformation || !ResultLength) return STATUS_INVALID_PARAMETER;
    auto names = sim::registry::machine_store().subkeys(k->path);
    if (Index >= names.size()) return STATUS_NO_MORE_ENTRIES;
    std::u16string name = sim::registry::widen(names[Index]);
    const ULONG header = offsetof(KEY_BASIC_INFORMATION, Name);
    const ULONG needed = header + static_cast<ULONG>(name.size() * sizeof(WCHAR));
    *ResultLength = needed;
    if (Length < header) return STATUS_BUFFER_TOO_SMALL;
    auto *info = static_cast<PKEY_BASIC_INFORMATION>(KeyInformation);
    info->LastWriteTime.QuadPart = 0;
    info->TitleIndex = 0;
    info->NameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    if (Length < needed) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(info->Name, name.data(), name.size() * sizeof(WCHAR));
    return STATUS_SUCCESS;
}
