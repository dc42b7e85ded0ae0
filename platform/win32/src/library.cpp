// Libraries loaded at run time over the platform's dynamic loader. A module handle is the
// address the library is mapped at, as on the platform; the loader's own handle is kept beside
// it, with a count of the loads.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "k719sim/private_files.h"
#include "k719sim/state_dir.h"
#include "k719sim/win32_control.h"
#include "windows.h"
#include "modules.h"
#include "k719sim/mutex.h"

namespace sim::win32 {
namespace {

struct Loaded {
    void *dl;          // null for a provided module
    std::string name;  // folded file name of a provided module
    int loads;
};

// A module without a file: its handle is the address of its record, which lives as long as the
// process (a withdrawn module keeps its record, so that its handle stays unique).
struct Provided {
    std::map<std::string, FARPROC> exports;
    bool available = true;
};

// A library's DllMain may load libraries while the library that holds this stand-in is still
// being initialised: the tables are made on first use.
sim::Mutex g_lock;
std::map<HMODULE, Loaded> &loaded_table() K719_REQUIRES(g_lock) {
    static auto *m = new std::map<HMODULE, Loaded>();
    return *m;
}
std::filesystem::path &system_dir_setting() K719_REQUIRES(g_lock) {
    static auto *p = new std::filesystem::path();
    return *p;
}

// By folded file name; the platform's own modules are there from the start.
std::map<std::string, Provided *> &provided() {
    static auto *m = [] {
        auto *map = new std::map<std::string, Provided *>();
        for (const PlatformModule &pm : platform_modules()) {
            auto *p = new Provided();
            for (const ProvidedExport &e : pm.exports) p->exports[e.name] = reinterpret_cast<FARPROC>(e.address);
            (*map)[pm.file_name] = p;
        }
        return map;
    }();
    return *m;
}

std::string folded(std::string_view name) {
    std::string out(name);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The file name the platform looks for: the last path element, with ".dll" when it has no
// extension.
std::string module_file_name(const std::string &name) {
    const size_t slash = name.find_last_of("/\\");
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base.find('.') == std::string::npos) base += ".dll";
    return folded(base);
}

HMODULE load_provided(const std::string &file) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    auto it = provided().find(file);
    if (it == provided().end() || !it->second->available) return nullptr;
    HMODULE module = reinterpret_cast<HMODULE>(it->second);
    auto [entry, fresh] = loaded_table().try_emplace(module, Loaded{nullptr, file, 0});
    (void)fresh;
    ++entry->second.loads;
    return module;
}

// Whether libraries may be loaded from a directory of the machine: only while it, and the state
// directory it lies in, are the user's alone; else whoever else may write them would choose the
// code that runs in this process.
bool trusted_machine_directory(const std::filesystem::path &dir) {
    if (!sim::files::TrustedDir(dir)) return false;
    const std::filesystem::path state = sim::state_dir();
    return dir.parent_path() != state || sim::files::TrustedDir(state);
}

// The directories a bare library name is searched in, in the platform's order.
std::vector<std::filesystem::path> search_directories() {
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) dirs.push_back(program.parent_path());
    for (const std::filesystem::path &dir : {system_directory(), windows_directory()})
        if (trusted_machine_directory(dir)) dirs.push_back(dir);
    if (const auto cwd = std::filesystem::current_path(ec); !ec) dirs.push_back(cwd);
    if (const char *path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (!entry.empty()) dirs.emplace_back(std::string(entry));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return dirs;
}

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
    sim::LockGuard<sim::Mutex> guard(g_lock);
    auto [it, fresh] = loaded_table().try_emplace(module, Loaded{dl, std::string(), 0});
    if (!fresh) dlclose(dl);  // the loader counts its own loads: keep one handle per module
    ++it->second.loads;
    return module;
}

}  // namespace

void provide_module(std::string_view file_name, std::vector<ProvidedExport> exports) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    Provided *&p = provided()[folded(file_name)];
    if (!p) p = new Provided();
    p->exports.clear();
    for (const ProvidedExport &e : exports) p->exports[e.name] = reinterpret_cast<FARPROC>(e.address);
    p->available = true;
}

void restore_platform_modules() {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    for (const PlatformModule &pm : platform_modules()) {
        Provided *&p = provided()[pm.file_name];
        if (!p) p = new Provided();
        p->exports.clear();
        for (const ProvidedExport &e : pm.exports) p->exports[e.name] = reinterpret_cast<FARPROC>(e.address);
        p->available = true;
    }
}

void withdraw_module(std::string_view file_name) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    auto it = provided().find(folded(file_name));
    if (it != provided().end()) it->second->available = false;
}

int module_loads(std::string_view file_name) {
    const std::string name = folded(file_name);
    sim::LockGuard<sim::Mutex> guard(g_lock);
    for (const auto &[module, loaded] : loaded_table())
        if (loaded.name == name) return loaded.loads;
    return 0;
}

void *module_of(const void *address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

void set_system_directory(const std::filesystem::path &dir) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    system_dir_setting() = dir;
}

std::filesystem::path system_directory() {
    {
        sim::LockGuard<sim::Mutex> guard(g_lock);
        if (!system_dir_setting().empty()) return system_dir_setting();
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
    // A module the process has without a file is found first, as a loaded module is.
    if (HMODULE provided = load_provided(module_file_name(name))) return provided;
    if (dwFlags & LOAD_LIBRARY_SEARCH_SYSTEM32) {
        // Only the system directory is searched: a name that leads elsewhere finds nothing there.
        const std::filesystem::path dir = system_directory();
        if (name.find('/') != std::string::npos || !trusted_machine_directory(dir)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        return load((dir / name).string());
    }
    // A bare name is searched where the platform searches: the program's directory, the system
    // directory, the Windows directory, the current directory, then the directories of PATH;
    // after those the loader's own path, for names that carry an extension.
    if (name.find('/') == std::string::npos) {
        const std::string file = module_file_name(name);
        std::error_code ec;
        for (const std::filesystem::path &dir : search_directories()) {
            const std::filesystem::path candidate = dir / file;
            if (std::filesystem::is_regular_file(candidate, ec)) return load(candidate.string());
        }
        if (name.find('.') == std::string::npos) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
    }
    return load(name);
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) { return LoadLibraryExA(lpLibFileName, nullptr, 0); }

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    void *dl = nullptr;
    {
        sim::LockGuard<sim::Mutex> guard(g_lock);
        auto it = loaded_table().find(hModule);
        if (it != loaded_table().end() && !it->second.dl) {
            const Provided *p = reinterpret_cast<const Provided *>(hModule);
            auto e = lpProcName ? p->exports.find(lpProcName) : p->exports.end();
            if (e == p->exports.end() || !e->second) {
                SetLastError(ERROR_PROC_NOT_FOUND);
                return nullptr;
            }
            return e->second;
        }
        if (it != loaded_table().end()) dl = it->second.dl;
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
        sim::LockGuard<sim::Mutex> guard(g_lock);
        auto it = loaded_table().find(hLibModule);
        if (it == loaded_table().end()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        if (--it->second.loads == 0) {
            dl = it->second.dl;  // null for a provided module, which has nothing to unmap
            loaded_table().erase(it);
        }
    }
    if (dl) dlclose(dl);
    return TRUE;
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    std::string path;
    std::error_code ec;
    if (!hModule) {
        path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    } else {
        {
            sim::LockGuard<sim::Mutex> guard(g_lock);
            auto it = loaded_table().find(hModule);
            if (it != loaded_table().end() && !it->second.dl) {
                SetLastError(ERROR_MOD_NOT_FOUND);  // a module without a file
                return 0;
            }
        }
        Dl_info info{};
        if (dladdr(hModule, &info) != 0 && info.dli_fbase == hModule && info.dli_fname && *info.dli_fname)
            path = std::filesystem::absolute(info.dli_fname, ec).string();
    }
    if (path.empty() || ec) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // As the platform: a path that does not fit is cut and terminated, and the size is returned.
    const size_t n = std::min<size_t>(path.size(), nSize - 1);
    std::memcpy(lpFilename, path.data(), n);
    lpFilename[n] = '\0';
    if (path.size() >= nSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    return static_cast<DWORD>(n);
}

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    const std::string dir = system_directory().string();
    if (dir.size() + 1 > uSize || !lpBuffer) return static_cast<UINT>(dir.size() + 1);
    std::memcpy(lpBuffer, dir.c_str(), dir.size() + 1);
    return static_cast<UINT>(dir.size());
}
