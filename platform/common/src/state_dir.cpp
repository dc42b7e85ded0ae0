#include "k719sim/state_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "k719sim/mutex.h"

namespace sim {
namespace {
sim::Mutex g_lock;
// The state directory as it was opened last, and whether the process keeps it for good.
struct Opened {
    std::shared_ptr<const files::TrustedDir> dir;
    bool kept = false;
};
Opened &opened() K719_REQUIRES(g_lock) {
    static auto *o = new Opened();
    return *o;
}
// Made on first use: a library's entry point may read the registry before this file's
// initialisers ran.
std::filesystem::path &override_dir() K719_REQUIRES(g_lock) {
    static auto *p = new std::filesystem::path();
    return *p;
}

std::filesystem::path environment(const char *name) {
    const char *value = std::getenv(name);
    return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

// The home directory the user database gives the user, when it exists.
std::filesystem::path database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/')
        return {};
    struct stat st {};
    if (::stat(found->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return found->pw_dir;
}

std::filesystem::path chosen_dir() {
    {
        sim::LockGuard<sim::Mutex> guard(g_lock);
        if (!override_dir().empty()) return override_dir();
    }
    if (auto dir = environment("K719_STATE_DIR"); !dir.empty()) return dir;
    if (auto xdg = environment("XDG_STATE_HOME"); !xdg.empty()) return xdg / "k719";
    if (auto home = environment("HOME"); !home.empty()) return home / ".local" / "state" / "k719";
    if (auto home = database_home(); !home.empty()) return home / ".local" / "state" / "k719";
    if (auto runtime = environment("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime / "k719";
    return {};
}
}  // namespace

std::filesystem::path state_dir() {
    std::filesystem::path dir = chosen_dir();
    if (!dir.empty()) files::make_directories(dir);
    return dir;
}

void set_state_dir(const std::filesystem::path &dir) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    override_dir() = dir;
}

bool named_by_its_path(const files::TrustedDir &dir) {
    struct stat named {}, open {};
    return dir && ::stat(dir.path().c_str(), &named) == 0 && ::fstat(dir.fd(), &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::shared_ptr<const files::TrustedDir> open_state_dir() {
    const std::filesystem::path chosen = chosen_dir();
    {
        sim::LockGuard<sim::Mutex> guard(g_lock);
        const Opened &o = opened();
        if (o.dir && o.dir->path() == chosen && (o.kept || named_by_its_path(*o.dir))) return o.dir;
    }
    auto dir = std::make_shared<const files::TrustedDir>(chosen, true);
    if (*dir) {
        sim::LockGuard<sim::Mutex> guard(g_lock);
        Opened &o = opened();
        if (!o.kept) o = Opened{dir, false};
    }
    return dir;
}

bool keep_state_dir() {
    const std::shared_ptr<const files::TrustedDir> dir = open_state_dir();
    sim::LockGuard<sim::Mutex> guard(g_lock);
    Opened &o = opened();
    if (!*dir || o.dir != dir) return false;
    o.kept = true;
    return true;
}

std::string state_dir_refusal(const files::TrustedDir &dir) {
    if (dir.path().empty())
        return "no state directory: none of K719_STATE_DIR, XDG_STATE_HOME, HOME or XDG_RUNTIME_DIR is set and the "
               "user has no home directory";
    return "cannot use the state directory " + dir.problem();
}

}  // namespace sim
