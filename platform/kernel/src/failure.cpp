#include <map>
#include <string>

#include "k719sim/kernel_control.h"
#include "kernel_internal.h"
#include "k719sim/mutex.h"

namespace sim::kernel {
namespace {
struct Failure {
    NTSTATUS status;
    int count;
};
sim::Mutex g_lock;
// Made on first use: a library's entry point may reach it before this file's initialisers ran.
std::map<std::string, Failure, std::less<>> &failures() K719_REQUIRES(g_lock) {
    static auto *m = new std::map<std::string, Failure, std::less<>>();
    return *m;
}
}  // namespace

void inject_failure(std::string_view routine, NTSTATUS status, int count) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    failures()[std::string(routine)] = Failure{status, count};
}

void clear_failures() {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    failures().clear();
}

NTSTATUS take_failure(std::string_view routine) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    auto it = failures().find(routine);
    if (it == failures().end()) return STATUS_SUCCESS;
    NTSTATUS status = it->second.status;
    if (--it->second.count <= 0) failures().erase(it);
    return status;
}

}  // namespace sim::kernel
