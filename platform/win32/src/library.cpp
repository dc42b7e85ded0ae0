// Libraries loaded at run time over the platform's dynamic loader. A module handle is the
// address the library is mapped at, as on the platform; the loader's own handle is kept beside
// it, with a count of the loads.
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "k719sim/state_dir.h"
#include "k719sim/win32_control.h"
#include "windows.h"
#include "modules.h"

namespace sim::win32 {
namespace {

struct Loaded {
    void *dl;
    int loads;
};

std::mutex g_lock;
std::map<HMODULE, Loaded> g_loaded;
std::filesystem::path g_system_dir;

HMODULE load(const std::string &file) {
    begin_dynamic_load();
    void *dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    const bool refused = end_dynamic_load();
    if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (refused) {
        dlclose(dl);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    struct link_map *map = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        dlclose(dl);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The main program is mapped at 0 when it is not position independent: use the map itself.
    HMODULE module = reinterpret_cast<HMODULE>(map->l_addr ? map->l_addr : reinterpret_cast<uintptr_t>(map));
    std::lock_guard<std::mutex> guard(g_lock);
    auto [it, fresh] = g_loaded.try_emplace(module, Loaded{dl, 0});
    if (!fresh) dlclose(dl);  // the loader counts its own loads: keep one handle per module
    ++it->second.loads;
    return module;
}

}  // namespace

void set_system_directory(const std::filesystem::path &dir) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_system_dir = dir;
}

std::filesystem::path system_directory() {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_system_dir.empty()) return g_system_dir;
    }
    return sim::state_dir() / "system32";
}

}  // namespace sim::win32

using namespace sim::win32;

HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    if (!lpLibFileName || !*lpLibFileName || hFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name(lpLibFileName);
    for (char &c : name)
        if (c == '\\') c = '/';
    if (dwFlags & LOAD_LIBRARY_SEARCH_SYSTEM32) {
        // Only the system directory is searched: a name that leads elsewhere finds nothing there.
        if (name.find('/') != std::string::npos) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        return load((system_directory() / name).string());
    }
    return load(name);
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) { return LoadLibraryExA(lpLibFileName, nullptr, 0); }

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    void *dl = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_loaded.find(hModule);
        if (it != g_loaded.end()) dl = it->second.dl;
    }
    if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (!lpProcName) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void *symbol = dlsym(dl, lpProcName);
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    void *dl = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_loaded.find(hLibModule);
        if (it == g_loaded.end()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        if (--it->second.loads == 0) {
            dl = it->second.dl;
            g_loaded.erase(it);
        }
    }
    if (dl) dlclose(dl);
    return TRUE;
}

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    const std::string dir = system_directory().string();
    if (dir.size() + 1 > uSize || !lpBuffer) return static_cast<UINT>(dir.size() + 1);
    std::memcpy(lpBuffer, dir.c_str(), dir.size() + 1);
    return static_cast<UINT>(dir.size());
}
