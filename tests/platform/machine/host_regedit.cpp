// A program of the machine host's tests: the platform's registry editor as a user meets it.
//
//   host_regedit remember PATH   stores PATH ("Computer\...") as the editor's last key through the
//                                registry API
//   host_regedit [KEY...]        starts the editor, presses the keys ("left", "right") in its tree
//                                and prints the path of the selected key
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstring>

#include "k719sim/ui_control.h"

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "remember") == 0) {
        HKEY key = nullptr;
        LSTATUS s = RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Applets\\Regedit", 0,
                                  KEY_SET_VALUE, &key);
        if (s == ERROR_SUCCESS) {
            s = RegSetValueExA(key, "LastKey", 0, REG_SZ, reinterpret_cast<const BYTE *>(argv[2]),
                               static_cast<DWORD>(std::strlen(argv[2]) + 1));
            RegCloseKey(key);
        }
        std::printf("%ld\n", static_cast<long>(s));
        return s == ERROR_SUCCESS ? 0 : 1;
    }
    if (reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", "regedit.exe", nullptr, nullptr, SW_SHOWNORMAL)) <= 32)
        return 1;
    HWND tree = FindWindowExA(FindWindowA("RegEdit_RegEdit", nullptr), nullptr, "SysTreeView32", nullptr);
    if (!tree) return 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "left") == 0)
            SendMessageA(tree, WM_KEYDOWN, VK_LEFT, 0);
        else if (std::strcmp(argv[i], "right") == 0)
            SendMessageA(tree, WM_KEYDOWN, VK_RIGHT, 0);
        else
            return 2;
    }
    std::printf("%s\n", sim::ui::regedit_selection().c_str());
    return 0;
}
