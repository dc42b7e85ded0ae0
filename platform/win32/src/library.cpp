// Libraries loaded at run time over the platform's dynamic loader. A module handle is the
// address the library is mapped at, as on the platform; the loader's own handle is kept beside
// it, with a count of the loads.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // A library loaded through its open file (from a directory of the machine): the descriptor,
    // whose name the loader knows it by, and the file's path as the program sees it.
    int fd = -1;
    std::string path;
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
    auto [entry, fresh] = loaded_table().try_emplace(module, Loaded{nullptr, file, 0, -1, {}});
    (void)fresh;
    ++entry->second.loads;
    return module;
}

// A directory of the machine that libraries are loaded from (the system or the Windows
// directory), opened when it can be trusted: a directory of the state directory is reached
// through the state directory as the process opened it. Whoever else may write such a directory,
// or the state directory, would choose the code that runs in this process.
sim::files::TrustedDir machine_directory(const std::filesystem::path &dir) {
    const std::shared_ptr<const sim::files::TrustedDir> state = sim::open_state_dir();
    if (*state && dir.parent_path() == state->path()) return sim::files::TrustedDir(*state, dir.filename().c_str());
    return sim::files::TrustedDir(dir);
}

// The library `file` of a trusted directory, opened through it (not through a symbolic link)
// when it is a file of the user's (or root's) that nobody else may write; -1 when it is not, or
// not there. The library is then loaded from this open file, never by its name again.
int open_machine_library(const sim::files::TrustedDir &dir, const std::string &file) {
    const int fd = ::openat(dir.fd(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
        !(st.st_mode & (S_IWGRP | S_IWOTH)))
        return fd;
    ::close(fd);
    return -1;
}

// The name the loader knows a library by when it was loaded through its open file.
std::string descriptor_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A library's descriptor, once the program has let go of the library: closed, unless the loader
// keeps the library mapped (one it may not unload), in which case it stays open for good, so that
// no other file opened under its number is taken for that library.
void release_descriptor(int fd) {
    if (fd < 0) return;
    if (void *still = dlopen(descriptor_name(fd).c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
        dlclose(still);
        return;
    }
    ::close(fd);
}

// The directories a bare library name is searched in, in the platform's order; the machine's own
// are marked.
struct SearchDirectory {
    std::filesystem::path path;
    bool machine = false;
};
std::vector<SearchDirectory> search_directories() {
    std::vector<SearchDirectory> dirs;
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) dirs.push_back({program.parent_path()});
    for (const std::filesystem::path &dir : {system_directory(), windows_directory()}) dirs.push_back({dir, true});
    if (const auto cwd = std::filesystem::current_path(ec); !ec) dirs.push_back({cwd});
    if (const char *path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (!entry.empty()) dirs.push_back({std::string(entry)});
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return dirs;
}

// Loads the library by its path, or from its open file `fd` (which the module keeps) with `path`
// the file's path as the program sees it.
HMODULE load(const std::string &file, int fd = -1, const std::string &path = {}) {
    begin_dynamic_load();
    void *dl = dlopen(fd >= 0 ? descriptor_name(fd).c_str() : file.c_str(), RTLD_NOW | RTLD_LOCAL);
    const bool refused = end_dynamic_load();
    struct link_map *map = nullptr;
    const DWORD error = !dl ? ERROR_MOD_NOT_FOUND
                        : refused ? ERROR_DLL_INIT_FAILED
                        : dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map ? ERROR_MOD_NOT_FOUND
                                                                          : ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) {
        if (dl) dlclose(dl);
        release_descriptor(fd);
        SetLastError(error);
        return nullptr;
    }
    // The main program is mapped at 0 when it is not position independent: use the map itself.
    HMODULE module = reinterpret_cast<HMODULE>(map->l_addr ? map->l_addr : reinterpret_cast<uintptr_t>(map));
    bool fresh;
    {
        sim::LockGuard<sim::Mutex> guard(g_lock);
        auto [it, added] = loaded_table().try_emplace(module, Loaded{dl, std::string(), 0, fd, path});
        ++it->second.loads;
        fresh = added;
    }
    if (!fresh) {
        dlclose(dl);  // the loader counts its own loads: keep one handle per module
        release_descriptor(fd);
    }
    return module;
}

// Loads the library `file` of a directory of the machine through its open file; null with
// ERROR_MOD_NOT_FOUND when the directory or the file may not be used.
HMODULE load_machine_library(const std::filesystem::path &dir, const std::string &file) {
    const sim::files::TrustedDir trusted = machine_directory(dir);
    const int fd = trusted ? open_machine_library(trusted, file) : -1;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    {
        // A file loaded already is that module once more: the loader would know it under this
        // descriptor's name too, which would then have to stay open as long as the module.
        sim::LockGuard<sim::Mutex> guard(g_lock);
        for (auto &[module, loaded] : loaded_table()) {
            struct stat kept {};
            if (loaded.fd >= 0 && ::fstat(loaded.fd, &kept) == 0 && kept.st_dev == st.st_dev &&
                kept.st_ino == st.st_ino) {
                ++loaded.loads;
                ::close(fd);
                return module;
            }
        }
    }
    return load(file, fd, (trusted.path() / file).string());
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
        if (name.find('/') != std::string::npos || name == "." || name == "..") {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        return load_machine_library(system_directory(), name);
    }
    // A bare name is searched where the platform searches: the program's directory, the system
    // directory, the Windows directory, the current directory, then the directories of PATH;
    // after those the loader's own path, for names that carry an extension.
    if (name.find('/') == std::string::npos) {
        const std::string file = module_file_name(name);
        std::error_code ec;
        for (const SearchDirectory &dir : search_directories()) {
            if (dir.machine) {
                if (HMODULE module = load_machine_library(dir.path, file)) return module;
                continue;
            }
            const std::filesystem::path candidate = dir.path / file;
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
    int fd = -1;
    {
        sim::LockGuard<sim::Mutex> guard(g_lock);
        auto it = loaded_table().find(hLibModule);
        if (it == loaded_table().end()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        if (--it->second.loads == 0) {
            dl = it->second.dl;  // null for a provided module, which has nothing to unmap
            fd = it->second.fd;
            loaded_table().erase(it);
        }
    }
    if (dl) dlclose(dl);
    release_descriptor(fd);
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
            if (it != loaded_table().end()) path = it->second.path;
        }
        Dl_info info{};
        if (path.empty() && dladdr(hModule, &info) != 0 && info.dli_fbase == hModule && info.dli_fname &&
            *info.dli_fname)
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
