#include <map>
#include <mutex>
#include <string>

#include "k719sim/kernel_control.h"
#include "kernel_internal.h"

namespace sim::kernel {
namespace {
struct Failure {
    NTSTATUS status;
    int count;
};
std::mutex g_lock;
std::map<std::string, Failure, std::less<>> g_failures;
}  // namespace

void inject_failure(std::string_view routine, NTSTATUS status, int count) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_failures[std::string(routine)] = Failure{status, count};
}

void clear_failures() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_failures.clear();
}

NTSTATUS take_failure(std::string_view routine) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_failures.find(routine);
    if (it == g_failures.end()) return STATUS_SUCCESS;
    NTSTATUS status = it->second.status;
    if (--it->second.count <= 0) g_failures.erase(it);
    return status;
}

}  // namespace sim::kernel
