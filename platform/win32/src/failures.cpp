#include "failures.h"

#include <map>
#include <string>

#include "k719sim/win32_control.h"
#include "k719sim/mutex.h"

namespace sim::win32 {
namespace {
struct Pending {
    DWORD error;
    int count;
};
sim::Mutex g_lock;
// Asked by routines that a library's DllMain calls while the libraries are being initialised.
std::map<std::string, Pending, std::less<>> &failures() K719_REQUIRES(g_lock) {
    static auto *m = new std::map<std::string, Pending, std::less<>>();
    return *m;
}
}  // namespace

void inject_failure(std::string_view routine, uint32_t error, int count) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    failures()[std::string(routine)] = Pending{error, count};
}

void clear_failures() {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    failures().clear();
}

bool take_failure(std::string_view routine, DWORD *error) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    auto it = failures().find(routine);
    if (it == failures().end() || it->second.count <= 0) return false;
    *error = it->second.error;
    if (--it->second.count == 0) failures().erase(it);
    return true;
}

}  // namespace sim::win32
