#include "failures.h"

#include "k719sim/failure_table.h"
#include "k719sim/win32_control.h"

namespace sim::win32 {
namespace {
// Asked by routines that a library's DllMain calls while the libraries are being initialised.
FailureTable<DWORD> &failures() {
    static auto *t = new FailureTable<DWORD>();
    return *t;
}
}  // namespace

void inject_failure(std::string_view routine, uint32_t error, int count) { failures().set(routine, error, count); }

void clear_failures() { failures().clear(); }

bool take_failure(std::string_view routine, DWORD *error) {
    const std::optional<DWORD> failure = failures().take(routine);
    if (failure) *error = *failure;
    return failure.has_value();
}

}  // namespace sim::win32
