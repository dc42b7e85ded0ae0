#include <algorithm>

#include "k719sim/failure_table.h"
#include "k719sim/kernel_control.h"
#include "kernel_internal.h"

namespace sim::kernel {
namespace {
// Made on first use: a library's entry point may reach it before this file's initialisers ran.
FailureTable<NTSTATUS> &failures() {
    static auto *t = new FailureTable<NTSTATUS>();
    return *t;
}
}  // namespace

// A count of 0 or less still fails the next call.
void inject_failure(std::string_view routine, NTSTATUS status, int count) {
    failures().set(routine, status, std::max(count, 1));
}

void clear_failures() { failures().clear(); }

NTSTATUS take_failure(std::string_view routine) { return failures().take(routine).value_or(STATUS_SUCCESS); }

}  // namespace sim::kernel
