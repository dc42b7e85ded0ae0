// The installation scripts' export: gives a new board a numbered friendly name and records, for
// a PCI board, its index under a value named after its PCI bus and device numbers.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "veska.h"

namespace {

// Arguments of the command line: quoted texts (without their quotes) or runs of other
// characters, separated by blanks or tabs.
std::vector<std::string> split(const char *line) {
    std::vector<std::string> args;
    const char *p = line ? line : "";
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        std::string arg;
        if (*p == '"') {
            ++p;
            while (*p && *p != '"') arg.push_back(*p++);
            if (*p == '"') ++p;
        } else {
            while (*p && *p != ' ' && *p != '\t') arg.push_back(*p++);
        }
        args.push_back(std::move(arg));
    }
    return args;
}

bool same_text(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

template <size_t N>
bool property(HDEVINFO set, SP_DEVINFO_DATA *data, DWORD which, char (&out)[N]) {
    out[0] = '\0';
    if (!SetupDiGetDeviceRegistryPropertyA(set, data, which, nullptr, reinterpret_cast<PBYTE>(out), N, nullptr))
        return false;
    out[N - 1] = '\0';
    return true;
}

// The first "%d" becomes the number and "%%" a single "%"; everything else is taken as it is.
std::string friendly_name(const std::string &templ, int number) {
    std::string out;
    bool numbered = false;
    for (size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] == '%' && i + 1 < templ.size()) {
            if (templ[i + 1] == '%') {
                out.push_back('%');
                ++i;
                continue;
            }
            if (templ[i + 1] == 'd' && !numbered) {
                out += std::to_string(number);
                numbered = true;
                ++i;
                continue;
            }
        }
        out.push_back(templ[i]);
    }
    return out;
}

void record_index(const char *service, const char *value_name, DWORD index) {
    // A service name is one key name: one that would lead elsewhere in the registry is not followed.
    if (!*service || std::strchr(service, '\\')) return;
    const std::string path = std::string("System\\CurrentControlSet\\Services\\") + service + "\\Parameters";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    RegSetValueExA(key, value_name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&index), sizeof(index));
    RegCloseKey(key);
}

constexpr const char kInvalidArguments[] = "MakeName - invalid arguments\n";
constexpr const char kNamingFailed[] = "MakeName - error trying to define new friendly name\n";

}  // namespace

int GetPciLocationValueName(HDEVINFO set, PSP_DEVINFO_DATA data, char *service_name, size_t service_size,
                            char *value_name, size_t value_size) {
    if (service_name && service_size) service_name[0] = '\0';
    if (value_name && value_size) value_name[0] = '\0';
    if (!service_name || !value_name || service_size == 0 || value_size == 0) return 0;

    HKEY key = SetupDiOpenDevRegKey(set, data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == static_cast<HKEY>(INVALID_HANDLE_VALUE)) return 0;
    DWORD type = 0, bus_type = 0, size = sizeof(bus_type);
    const bool pci = RegQueryValueExA(key, "BusTypeID", nullptr, &type, reinterpret_cast<BYTE *>(&bus_type), &size) ==
                         ERROR_SUCCESS &&
                     type == REG_DWORD && size == sizeof(bus_type) && bus_type == 0;
    RegCloseKey(key);
    if (!pci) return 0;

    char location[256];
    int bus = 0, device = 0, function = 0;
    if (!property(set, data, SPDRP_LOCATION_INFORMATION, location) ||
        std::sscanf(location, "PCI bus %d, device %d, function %d", &bus, &device, &function) != 3)
        return 0;
    char service[256];
    if (!property(set, data, SPDRP_SERVICE, service) || std::strlen(service) >= service_size) return 0;
    char name[32];
    std::snprintf(name, sizeof(name), "BUS%02XDEV%02X", static_cast<unsigned>(bus), static_cast<unsigned>(device));
    if (std::strlen(name) >= value_size) return 0;
    std::memcpy(service_name, service, std::strlen(service) + 1);
    std::memcpy(value_name, name, std::strlen(name) + 1);
    return 1;
}

void WINAPI CreateCanDeviceName(HWND window, HINSTANCE, LPSTR command_line, int) {
    const std::vector<std::string> args = split(command_line);
    if (args.size() != 2) {
        OutputDebugStringA(kInvalidArguments);
        return;
    }
    const std::string &description = args[0], &templ = args[1];

    HDEVINFO devices = SetupDiGetClassDevsA(nullptr, nullptr, window, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (devices == INVALID_HANDLE_VALUE) {
        OutputDebugStringA(kNamingFailed);
        return;
    }

    int number = 1;
    bool found = false;
    SP_DEVINFO_DATA target{};
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &data); ++i) {
        char desc[256], friendly[256];
        if (!property(devices, &data, SPDRP_DEVICEDESC, desc) || !same_text(desc, description.c_str())) continue;
        if (property(devices, &data, SPDRP_FRIENDLYNAME, friendly) && !same_text(friendly, desc)) {
            ++number;  // a board named before
        } else {
            target = data;  // the last one found is named
            found = true;
        }
    }

    if (found) {
        const std::string name = friendly_name(templ, number);
        SetupDiSetDeviceRegistryPropertyA(devices, &target, SPDRP_FRIENDLYNAME, reinterpret_cast<const BYTE *>(name.c_str()),
                                          static_cast<DWORD>(name.size() + 1));
        char service[256], value_name[32];
        if (GetPciLocationValueName(devices, &target, service, sizeof(service), value_name, sizeof(value_name)))
            record_index(service, value_name, static_cast<DWORD>(number - 1));
    }
    SetupDiDestroyDeviceInfoList(devices);
}
