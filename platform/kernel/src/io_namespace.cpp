// The object namespace of the I/O manager: device names and symbolic links. Names compare
// without regard to case; "\DosDevices" and "\GLOBAL??" are the directory "\??".
#include <map>

#include "io_internal.h"
#include "k719sim/io_control.h"
#include "k719sim/mutex.h"

namespace sim::io {
namespace {

struct Entry {
    DeviceObject *device = nullptr;  // a device's name, else a symbolic link
    std::u16string target;
};

sim::Mutex &names_lock() {
    static auto *m = new sim::Mutex();
    return *m;
}
std::map<std::u16string, Entry> &names() K719_REQUIRES(names_lock()) {
    static auto *m = new std::map<std::u16string, Entry>();
    return *m;
}

constexpr int kMaxReparse = 32;

char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

std::u16string folded(std::u16string_view s) {
    std::u16string out(s);
    for (auto &c : out) c = fold(c);
    return out;
}

bool starts_with_folded(std::u16string_view s, std::u16string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (fold(s[i]) != fold(prefix[i])) return false;
    return true;
}

// The name with its directory written as "\??"; the case of the rest is kept.
std::u16string normalized(std::u16string_view name) {
    for (std::u16string_view dir : {std::u16string_view(u"\\DosDevices"), std::u16string_view(u"\\GLOBAL??")}) {
        if (starts_with_folded(name, dir) && (name.size() == dir.size() || name[dir.size()] == u'\\'))
            return u"\\??" + std::u16string(name.substr(dir.size()));
    }
    return std::u16string(name);
}

std::u16string key_of(std::u16string_view name) { return folded(normalized(name)); }

std::u16string_view view_of(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return std::u16string_view(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / sizeof(WCHAR));
}

bool valid_name(std::u16string_view name) { return name.size() > 1 && name[0] == u'\\' && name.back() != u'\\'; }

}  // namespace

NTSTATUS register_device_name(DeviceObject *device, const std::u16string &name) {
    if (!valid_name(name)) return STATUS_OBJECT_NAME_INVALID;
    sim::LockGuard<sim::Mutex> guard(names_lock());
    auto [it, inserted] = names().try_emplace(key_of(name));
    if (!inserted) return STATUS_OBJECT_NAME_COLLISION;
    it->second.device = device;
    return STATUS_SUCCESS;
}

void unregister_device_name(DeviceObject *device) {
    sim::LockGuard<sim::Mutex> guard(names_lock());
    for (auto it = names().begin(); it != names().end();) {
        if (it->second.device == device)
            it = names().erase(it);
        else
            ++it;
    }
}

NTSTATUS resolve_path(std::u16string_view path, DeviceObject **device, std::u16string *file_name) {
    std::u16string current = normalized(path);
    if (current.empty() || current[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    sim::LockGuard<sim::Mutex> guard(names_lock());
    for (int reparse = 0; reparse < kMaxReparse; ++reparse) {
        const std::u16string key = folded(current);
        // Longest prefix that ends at a component boundary first.
        bool reparsed = false;
        for (size_t end = key.size(); end > 0 && !reparsed; end = key.rfind(u'\\', end - 1)) {
            auto it = names().find(key.substr(0, end));
            if (it == names().end()) continue;
            std::u16string rest = current.substr(end);
            if (it->second.device) {
                wdf::reference(it->second.device);
                *device = it->second.device;
                *file_name = std::move(rest);
                return STATUS_SUCCESS;
            }
            current = normalized(it->second.target) + rest;
            reparsed = true;
        }
        if (reparsed) continue;
        // Nothing of the path exists below its directory: a missing last name is "not found",
        // a missing name with more path after it is "path not found".
        size_t components = 0;
        for (size_t i = 0; i < current.size(); ++i)
            if (current[i] == u'\\' && i + 1 < current.size()) ++components;
        return components > 2 ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return STATUS_OBJECT_PATH_INVALID;  // links that lead in a circle
}

std::u16string link_target(std::u16string_view link) {
    sim::LockGuard<sim::Mutex> guard(names_lock());
    auto it = names().find(key_of(link));
    if (it == names().end() || it->second.device) return {};
    return it->second.target;
}

}  // namespace sim::io

using namespace sim::io;

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "IoCreateSymbolicLink");
    std::u16string_view link = view_of(SymbolicLinkName), target = view_of(DeviceName);
    if (!valid_name(link) || !valid_name(target)) return STATUS_OBJECT_NAME_INVALID;
    if (NTSTATUS s = sim::kernel::take_failure("IoCreateSymbolicLink"); !NT_SUCCESS(s)) return s;
    sim::LockGuard<sim::Mutex> guard(names_lock());
    auto [it, inserted] = names().try_emplace(key_of(link));
    if (!inserted) return STATUS_OBJECT_NAME_COLLISION;
    it->second.target = std::u16string(target);
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
    sim::LockGuard<sim::Mutex> guard(names_lock());
    auto it = names().find(key_of(view_of(SymbolicLinkName)));
    if (it == names().end() || it->second.device) return STATUS_OBJECT_NAME_NOT_FOUND;
    names().erase(it);
    return STATUS_SUCCESS;
}
