#include "host_program.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "k719sim/mutex.h"

// Set by the build: K719_BUILD_TREE (the build directory), K719_BUILD_TREE_HOST (the host
// program that the tree builds or was given, may be empty) and K719_LIBDIR_TO_BINDIR (the
// installed bin/ directory seen from the installed lib/ directory).
#if !defined(K719_BUILD_TREE) || !defined(K719_BUILD_TREE_HOST) || !defined(K719_LIBDIR_TO_BINDIR)
#error "the build defines K719_BUILD_TREE, K719_BUILD_TREE_HOST and K719_LIBDIR_TO_BINDIR"
#endif

namespace sim::win32::host_program {
namespace {

namespace fs = std::filesystem;
constexpr const char *kHostName = "k719-machine";

bool runnable(const fs::path &program) {
    std::error_code ec;
    return fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0;
}

fs::path running_program() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

// The file of the library (or program) that carries this code, symbolic links resolved.
fs::path own_file() {
    Dl_info info{};
    link_map *map = nullptr;
    if (::dladdr1(reinterpret_cast<void *>(&own_file), &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0 ||
        !map)
        return {};
    // The loader names the program itself with an empty name.
    if (!map->l_name || !*map->l_name) return running_program();
    std::error_code ec;
    const fs::path file = fs::weakly_canonical(map->l_name, ec);
    return ec ? fs::path(map->l_name) : file;
}

bool inside(const fs::path &file, const fs::path &dir) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(dir, ec);
    if (ec || base.empty()) return false;
    return std::mismatch(base.begin(), base.end(), file.begin(), file.end()).first == base.end();
}

fs::path in_path() {
    const char *path = std::getenv("PATH");
    if (!path) return {};
    std::string_view rest(path);
    for (;;) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / kHostName;
        if (runnable(candidate)) return candidate;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

std::string joined(const std::vector<std::string> &places) {
    std::string text;
    for (size_t i = 0; i < places.size(); ++i) text += (i == 0 ? "" : i + 1 == places.size() ? " or " : ", ") + places[i];
    return text;
}

}  // namespace

fs::path find(const fs::path &setting, const fs::path &state_dir) {
    const std::string where = "k719: no machine host to start for " + state_dir.string() + ": ";
    if (const char *env = std::getenv("K719_MACHINE_PROGRAM"); env && *env) {
        if (runnable(env)) return env;
        report(where + "K719_MACHINE_PROGRAM names " + env + ", which is no program");
        return {};
    }
    if (!setting.empty()) {
        if (runnable(setting)) return setting;
        report(where + "the program's host setting names " + setting.string() + ", which is no program");
        return {};
    }
    std::vector<std::string> looked;
    auto tried = [&](const fs::path &candidate) {
        if (candidate.empty()) return false;
        looked.push_back(candidate.string());
        return runnable(candidate);
    };
    if (const fs::path program = running_program(); !program.empty()) {
        if (const fs::path beside = program.parent_path() / kHostName; tried(beside)) return beside;
    }
    if (const fs::path library = own_file(); !library.empty()) {
        const fs::path host = inside(library, K719_BUILD_TREE)
                                  ? fs::path(K719_BUILD_TREE_HOST)
                                  : (library.parent_path() / K719_LIBDIR_TO_BINDIR / kHostName).lexically_normal();
        if (tried(host)) return host;
    }
    if (fs::path found = in_path(); !found.empty()) return found;
    report(where + (looked.empty() ? "" : "no program at " + joined(looked) + ", and ") + "no " + kHostName +
           " in the PATH (K719_MACHINE_PROGRAM names the host program to start)");
    return {};
}

void report(const std::string &text) {
    static sim::Mutex lock;  // guards `told`; taken alone
    static auto *told = new std::set<std::string>();  // lives past static destructors
    sim::LockGuard<sim::Mutex> guard(lock);
    if (told->insert(text).second) std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace sim::win32::host_program
