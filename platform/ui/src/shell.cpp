// The shell: programs it starts (recorded; the registry editor runs as a program of the
// stand-in), special folders, the keyboard state and the processes of started programs.
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "k719sim/private_files.h"
#include "k719sim/state_dir.h"
#include "k719sim/win32_control.h"
#include "ui_state.h"

#include <shellapi.h>
#include <shlobj.h>

namespace sim::ui {
namespace {

// Made on first use: a library's entry point may reach them before this file's initialisers ran.
std::vector<Launch> &started() {
    // The heap object is never deleted, so it also stays usable for code that runs while static
    // objects are being destroyed at exit.
    static auto *v = new std::vector<Launch>();
    return *v;
}
std::set<int> &held_keys() {
    static auto *s = new std::set<int>();
    return *s;
}
// Each folder number has three states: no entry means the default path, an entry without a value
// makes the lookup fail, and an entry with a path replaces the default.
std::map<int, std::optional<std::string>> &folders() {
    static auto *m = new std::map<int, std::optional<std::string>>();
    return *m;
}

std::string lower(std::string s) {
    // The cast to unsigned char matters because tolower is undefined for negative values, which
    // bytes from 0x80 up become where char is signed.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Returns a copy made under the lock, so the caller can walk it while further programs are
// started.
std::vector<Launch> launches() {
    Guard guard(ui_lock());
    return started();
}

void clear_launches() {
    Guard guard(ui_lock());
    started().clear();
}

void reset_shell() {
    started().clear();
    folders().clear();
}

// Replaces the whole set instead of adding to it, so an empty list releases every key.
void hold_keys(std::vector<int> virtual_keys) {
    Guard guard(ui_lock());
    held_keys() = std::set<int>(virtual_keys.begin(), virtual_keys.end());
}

void reset_keys() { held_keys().clear(); }

void set_special_folder(int csidl, std::optional<std::string> path) {
    Guard guard(ui_lock());
    folders()[csidl] = std::move(path);
}

}  // namespace sim::ui

using namespace sim::ui;

HINSTANCE WINAPI ShellExecuteA(HWND, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory,
                               INT nShowCmd) {
    Guard guard(ui_lock());
    if (!lpFile || !*lpFile) return reinterpret_cast<HINSTANCE>(SE_ERR_FNF);
    const std::string file = lpFile;
    // Built before the checks but stored only after they pass, so a failed start leaves no record.
    // Null strings are recorded as empty ones.
    Launch launch{lpOperation ? lpOperation : "", file, lpParameters ? lpParameters : "", lpDirectory ? lpDirectory : "",
                  nShowCmd};
    const bool has_path = file.find_first_of("\\/") != std::string::npos;
    // Only the branches for a bare name use this: "RegEdit.exe" becomes "regedit.exe" and matches.
    // A file given with a path only has to exist.
    const std::string name = lower(has_path ? file.substr(file.find_last_of("\\/") + 1) : file);
    if (has_path) {
        if (GetFileAttributesA(lpFile) == INVALID_FILE_ATTRIBUTES) return reinterpret_cast<HINSTANCE>(SE_ERR_FNF);
    } else if (name == "regedit.exe") {
        if (!launch_regedit()) return reinterpret_cast<HINSTANCE>(SE_ERR_FNF);
    } else if (name != "eventvwr.exe") {
        return reinterpret_cast<HINSTANCE>(SE_ERR_FNF);
    }
    started().push_back(std::move(launch));
    // Callers of ShellExecute take any value above 32 as success; SE_ERR_FNF is below that limit.
    return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
}

BOOL WINAPI SHGetSpecialFolderPathA(HWND, LPSTR pszPath, int csidl, BOOL fCreate) {
    Guard guard(ui_lock());
    if (!pszPath) return FALSE;
    std::string path;
    auto it = folders().find(csidl);
    if (it != folders().end()) {
        if (!it->second) return FALSE;
        path = *it->second;
    } else {
        const std::filesystem::path root = sim::state_dir();
        switch (csidl) {
            case CSIDL_WINDOWS: path = sim::win32::windows_directory().string(); break;
            case CSIDL_SYSTEM: path = sim::win32::system_directory().string(); break;
            case CSIDL_PROGRAM_FILES: path = (root / "Program Files").string(); break;
            case CSIDL_PROGRAM_FILES_COMMON: path = (root / "Program Files" / "Common Files").string(); break;
            case CSIDL_PROGRAM_FILES_COMMONX86: path = (root / "Program Files (x86)" / "Common Files").string(); break;
            default: return FALSE;
        }
    }
    // The caller's buffer is taken to hold MAX_PATH (260) characters with the terminator, so 259
    // is the longest path that fits. The check comes before any directory is made.
    if (path.size() >= MAX_PATH) return FALSE;
    if (fCreate) sim::files::make_directories(sim::win32::host_path(path));  // the user's alone, as the machine's
    std::memcpy(pszPath, path.c_str(), path.size() + 1);
    return TRUE;
}

SHORT WINAPI GetAsyncKeyState(int vKey) {
    Guard guard(ui_lock());
    auto held = [](int k) { return held_keys().count(k) != 0; };
    bool down = held(vKey);
    // The general codes are down when either side is held. Holding VK_LSHIFT also reports
    // VK_SHIFT, but holding only VK_SHIFT does not report VK_LSHIFT.
    if (vKey == VK_MENU) down = held(VK_LMENU) || held(VK_RMENU) || held(VK_MENU);
    if (vKey == VK_SHIFT) down = held(VK_LSHIFT) || held(VK_RSHIFT) || held(VK_SHIFT);
    if (vKey == VK_CONTROL) down = held(VK_LCONTROL) || held(VK_RCONTROL) || held(VK_CONTROL);
    // The top bit means down and makes the SHORT negative, so tests for "< 0" and for "& 0x8000"
    // both work. The low bit stays clear.
    return down ? static_cast<SHORT>(0x8000) : 0;
}

// Answers from the same held set, so the toggle state of keys such as Caps Lock is not reported.
SHORT WINAPI GetKeyState(int nVirtKey) { return GetAsyncKeyState(nVirtKey); }
