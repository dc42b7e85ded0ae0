// The registry API over the registry of the program's machine (k719sim/registry_access.h: the
// machine host's, or the store of the state directory that the kernel stand-in reads). An open key
// is the registry path it names; keys of the 32-bit view below HKEY_LOCAL_MACHINE\Software are
// redirected to Software\WOW6432Node, as on a 64-bit machine.
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "k719sim/registry_store.h"
#include "k719sim/registry_access.h"
#include "registry_keys.h"
#include "windows.h"
#include "k719sim/mutex.h"

namespace {

struct OpenKey {
    std::string path;  // store path, redirected
    REGSAM access = KEY_ALL_ACCESS;
};

sim::Mutex g_lock;
// Made on first use: a library's entry point reads the registry before this file's initialisers
// may have run.
std::map<uintptr_t, OpenKey> &open_keys() K719_REQUIRES(g_lock) {
    static auto *m = new std::map<uintptr_t, OpenKey>();
    return *m;
}
uintptr_t g_next K719_GUARDED_BY(g_lock) = 0x1000;

bool is_root(HKEY key) { return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT; }

REGSAM access_of(HKEY key) {
    if (is_root(key)) return KEY_ALL_ACCESS;
    sim::LockGuard<sim::Mutex> guard(g_lock);
    auto it = open_keys().find(reinterpret_cast<uintptr_t>(key));
    return it == open_keys().end() ? 0 : it->second.access;
}

std::optional<std::string> root_path(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) return std::string("Machine");
    if (key == HKEY_CURRENT_USER) return std::string("User");
    if (key == HKEY_CLASSES_ROOT) return std::string("Machine\\Software\\Classes");
    sim::LockGuard<sim::Mutex> guard(g_lock);
    auto it = open_keys().find(reinterpret_cast<uintptr_t>(key));
    if (it == open_keys().end()) return std::nullopt;
    return it->second.path;
}

bool starts_with_folded(const std::string &path, const std::string &prefix) {
    const std::string p = sim::registry::fold(path), f = sim::registry::fold(prefix);
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '\\');
}

std::string redirect_32(const std::string &path) {
    static const std::string software = "Machine\\Software";
    if (!starts_with_folded(path, software)) return path;
    std::string rest = path.substr(software.size());
    if (starts_with_folded(path, software + "\\WOW6432Node")) return path;
    if (starts_with_folded(path, software + "\\Classes")) return path;  // shared between the views
    return software + "\\WOW6432Node" + rest;
}

// ANSI text of a UTF-16LE string value with its terminator.
std::string narrow_value(const std::vector<uint8_t> &data) {
    std::u16string wide;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        wide.push_back(c);
    }
    while (!wide.empty() && wide.back() == 0) wide.pop_back();
    std::string text = sim::registry::narrow(wide);
    text.push_back('\0');
    return text;
}

}  // namespace

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    auto base = root_path(hKey);
    if (!base) return ERROR_INVALID_HANDLE;
    std::string path = *base;
    if (lpSubKey && *lpSubKey) path += "\\" + std::string(lpSubKey);
    path = sim::registry::normalise_path(path);
    if (path.empty()) return ERROR_FILE_NOT_FOUND;
    if (samDesired & KEY_WOW64_32KEY) path = redirect_32(path);
    if (const LSTATUS s = sim::win32::registry_access().key_exists(path); s != ERROR_SUCCESS) return s;
    *phkResult = sim::win32::open_store_key(path, samDesired);
    return ERROR_SUCCESS;
}

namespace sim::win32 {
HKEY open_store_key(const std::string &path, REGSAM access) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    g_next += 4;
    // Generic rights as the platform maps them for keys.
    if (access & GENERIC_ALL) access |= KEY_ALL_ACCESS;
    if (access & GENERIC_READ) access |= KEY_READ;
    if (access & GENERIC_WRITE) access |= KEY_WRITE;
    open_keys().emplace(g_next, OpenKey{path, access});
    return reinterpret_cast<HKEY>(g_next);
}
}  // namespace sim::win32

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                             LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    auto path = root_path(hKey);
    if (!path) return ERROR_INVALID_HANDLE;
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    std::vector<std::string> names;
    if (const LSTATUS s = sim::win32::registry_access().subkeys(*path, &names); s != ERROR_SUCCESS) return s;
    if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
    const std::string &name = names[dwIndex];
    if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
    std::memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    if (lpClass && lpcchClass && *lpcchClass) {
        lpClass[0] = '\0';
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{};
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
    auto path = root_path(hKey);
    if (!path) return ERROR_INVALID_HANDLE;
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    sim::registry::Value value;
    if (const LSTATUS s = sim::win32::registry_access().get_value(*path, lpValueName ? lpValueName : "", &value);
        s != ERROR_SUCCESS)
        return s;
    std::vector<uint8_t> bytes = value.data;
    if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
        std::string text = narrow_value(value.data);
        bytes.assign(text.begin(), text.end());
    }
    if (lpType) *lpType = value.type;
    if (!lpcbData) return ERROR_SUCCESS;
    const DWORD available = *lpcbData;
    *lpcbData = static_cast<DWORD>(bytes.size());
    if (!lpData) return ERROR_SUCCESS;
    if (bytes.size() > available) return ERROR_MORE_DATA;
    if (!bytes.empty()) std::memcpy(lpData, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE *lpData, DWORD cbData) {
    auto path = root_path(hKey);
    if (!path) return ERROR_INVALID_HANDLE;
    if (!(access_of(hKey) & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    sim::registry::Value value;
    value.type = dwType;
    if (dwType == REG_SZ || dwType == REG_EXPAND_SZ) {
        const char *text = reinterpret_cast<const char *>(lpData);
        size_t n = 0;
        while (n < cbData && text[n]) ++n;
        value = sim::registry::Value::sz(sim::registry::widen(std::string_view(text ? text : "", n)));
        value.type = dwType;
    } else if (cbData) {
        value.data.assign(lpData, lpData + cbData);
    }
    return sim::win32::registry_access().set_value(*path, lpValueName ? lpValueName : "", value);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    return open_keys().erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
