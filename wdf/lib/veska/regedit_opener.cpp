// Opens the registry editor at a key: a running editor is driven through its tree with the
// keyboard, otherwise the editor starts at the key it remembers as the last one.
#include <cctype>
#include <string>

#include "veska.h"

#include <shellapi.h>

namespace {

void key_down(HWND tree, WPARAM key) { SendMessageA(tree, WM_KEYDOWN, key, 0); }

}  // namespace

int OpenRegEditAtKey(const char *key_path) {
    if (!key_path) return -1;
    if (HWND editor = FindWindowA("RegEdit_RegEdit", nullptr)) {
        ShowWindow(editor, SW_SHOW);
        SetForegroundWindow(editor);
        HWND tree = FindWindowExA(editor, nullptr, "SysTreeView32", nullptr);
        if (!tree) return -1;
        SetForegroundWindow(tree);
        SetFocus(tree);
        DWORD process_id = 0;
        GetWindowThreadProcessId(editor, &process_id);
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
        if (!process) return -1;

        // Collapse to the root and open it; then walk the path by type-ahead.
        for (int i = 0; i < 20; ++i) key_down(tree, VK_LEFT);
        key_down(tree, VK_RIGHT);
        WaitForInputIdle(process, INFINITE);
        for (const char *c = key_path; *c; ++c) {
            if (*c == '\\')
                key_down(tree, VK_RIGHT);
            else
                SendMessageA(tree, WM_CHAR, static_cast<WPARAM>(std::toupper(static_cast<unsigned char>(*c))), 0);
            WaitForInputIdle(process, INFINITE);
            Sleep(10);
        }
        key_down(tree, VK_RIGHT);
        SetForegroundWindow(editor);
        SetFocus(editor);
        CloseHandle(process);
        return 0;
    }

    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Applets\\Regedit", 0,
                      KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        const std::string last = std::string("Computer\\") + key_path;
        RegSetValueExA(key, "LastKey", 0, REG_SZ, reinterpret_cast<const BYTE *>(last.c_str()),
                       static_cast<DWORD>(last.size() + 1));
        RegCloseKey(key);
    }
    if (reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", "regedit.exe", nullptr, nullptr, SW_SHOWNORMAL)) <= 32)
        return -1;
    if (HWND editor = FindWindowA("RegEdit_RegEdit", nullptr)) {
        ShowWindow(editor, SW_SHOW);
        SetForegroundWindow(editor);
    }
    return 0;
}
