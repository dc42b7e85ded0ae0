#include "k719sim/state_dir.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace sim {
namespace {
std::mutex g_lock;
// Made on first use: a library's entry point may read the registry before this file's
// initialisers ran.
std::filesystem::path &override_dir() {
    static auto *p = new std::filesystem::path();
    return *p;
}
}  // namespace

std::filesystem::path state_dir() {
    std::filesystem::path dir;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        dir = override_dir();
    }
    if (dir.empty()) {
        if (const char *env = std::getenv("K719_STATE_DIR"); env && *env) {
            dir = env;
        } else if (const char *xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
            dir = std::filesystem::path(xdg) / "k719";
        } else if (const char *home = std::getenv("HOME"); home && *home) {
            dir = std::filesystem::path(home) / ".local" / "state" / "k719";
        } else {
            dir = std::filesystem::temp_directory_path() / "k719-state";
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

void set_state_dir(const std::filesystem::path &dir) {
    std::lock_guard<std::mutex> guard(g_lock);
    override_dir() = dir;
}

}  // namespace sim
