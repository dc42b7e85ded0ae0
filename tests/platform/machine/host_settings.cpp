// A program of the machine host's tests: a settings tool as a user runs one, which reads or writes
// a value of the first board's device key through the device installation and registry API of
// its platform (the machine's registry, wherever the program's machine runs).
//
//   host_settings NAME           prints "NAME 0xVALUE" (the 32-bit value) or "NAME absent"
//   host_settings NAME VALUE     sets the 32-bit value and prints it as above
#include <windows.h>

#include <setupapi.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) return 2;
    const char *name = argv[1];
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        std::printf("no device list: %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(set, 0, &device)) {
        std::printf("no device: %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_ALL_ACCESS);
    SetupDiDestroyDeviceInfoList(set);
    if (key == static_cast<HKEY>(INVALID_HANDLE_VALUE)) {
        std::printf("no device key: %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    if (argc == 3) {
        const DWORD value = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0));
        const LSTATUS s = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
        if (s != ERROR_SUCCESS) {
            std::printf("RegSetValueExA failed: %ld\n", static_cast<long>(s));
            return 1;
        }
    }
    DWORD value = 0, type = 0, size = sizeof value;
    const LSTATUS s = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
    RegCloseKey(key);
    if (s == ERROR_FILE_NOT_FOUND) {
        std::printf("%s absent\n", name);
    } else if (s != ERROR_SUCCESS || type != REG_DWORD) {
        std::printf("RegQueryValueExA failed: %ld (type %lu)\n", static_cast<long>(s), static_cast<unsigned long>(type));
        return 1;
    } else {
        std::printf("%s 0x%lx\n", name, static_cast<unsigned long>(value));
    }
    return 0;
}
