#include "api_library.h"

#include <windows.h>

#include <filesystem>

#include "k719sim/win32_control.h"

namespace devmgr {

std::string provide_api_library() {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Beside the program in the build tree; in an installed tree in the library directory's
    // private place, which no application links by mistake.
    std::filesystem::path file = program.parent_path() / K719_DEVMGR_TELVO;
    if (!std::filesystem::exists(file, ec))
        file = (program.parent_path() / K719_DEVMGR_TELVO_INSTALLED / K719_DEVMGR_TELVO).lexically_normal();
    HMODULE library = LoadLibraryA(file.c_str());
    if (!library) return "cannot load the API library " + file.string();
    std::vector<sim::win32::ProvidedExport> exports;
    for (const char *name : {"canOpen", "canClose", "canStatus", "canIoctl"}) {
        FARPROC f = GetProcAddress(library, name);
        if (!f) return std::string("the API library has no ") + name;
        exports.push_back({name, reinterpret_cast<sim::win32::ProcAddress>(f)});
    }
    // Kept loaded for the life of the process, as the provider keeps it after a query.
    sim::win32::provide_module("telvo.dll", exports);
    return {};
}

}  // namespace devmgr
