// System power-state registrations: a driver keeps the system from sleeping while it has work.
#include <map>

#include "k719sim/io_control.h"
#include "kernel_internal.h"
#include "k719sim/mutex.h"

namespace sim::kernel {
namespace {
struct Registration {
    EXECUTION_STATE flags;
};
sim::Mutex &registrations_lock() {
    static auto *m = new sim::Mutex();
    return *m;
}
std::map<const Registration *, Registration *> &registrations() K719_REQUIRES(registrations_lock()) {
    static auto *m = new std::map<const Registration *, Registration *>();
    return *m;
}
}  // namespace

size_t system_state_registrations() {
    sim::LockGuard<sim::Mutex> guard(registrations_lock());
    return registrations().size();
}

ULONG system_state_flags() {
    sim::LockGuard<sim::Mutex> guard(registrations_lock());
    ULONG flags = 0;
    for (auto &entry : registrations()) flags |= entry.second->flags;
    return flags;
}

}  // namespace sim::kernel

using namespace sim::kernel;

PVOID PoRegisterSystemState(PVOID StateHandle, EXECUTION_STATE Flags) {
    require_irql_at_most(APC_LEVEL, "PoRegisterSystemState");
    if (NTSTATUS s = take_failure("PoRegisterSystemState"); !NT_SUCCESS(s)) return nullptr;
    sim::LockGuard<sim::Mutex> guard(registrations_lock());
    if (StateHandle) {
        auto it = registrations().find(static_cast<const Registration *>(StateHandle));
        if (it == registrations().end()) bugcheck(WDF_VIOLATION, "unknown system state handle", reinterpret_cast<ULONG_PTR>(StateHandle));
        it->second->flags = Flags;
        return StateHandle;
    }
    auto *r = new Registration{Flags};
    registrations().emplace(r, r);
    return r;
}

void PoUnregisterSystemState(PVOID StateHandle) {
    require_irql_at_most(APC_LEVEL, "PoUnregisterSystemState");
    sim::LockGuard<sim::Mutex> guard(registrations_lock());
    auto it = registrations().find(static_cast<const Registration *>(StateHandle));
    if (it == registrations().end()) bugcheck(WDF_VIOLATION, "unregistering an unknown system state", reinterpret_cast<ULONG_PTR>(StateHandle));
    delete it->second;
    registrations().erase(it);
}
