#include <cstdio>
#include <cstdlib>

#include "deferred_call.h"
#include "kernel_internal.h"
#include "lock_check.h"

namespace sim::kernel {
namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
}

[[noreturn]] void bugcheck(ULONG code, const char *what, ULONG_PTR p1, ULONG_PTR p2) {
    std::fprintf(stderr, "*** STOP 0x%08X (0x%zX, 0x%zX): %s\n", code, static_cast<size_t>(p1),
                 static_cast<size_t>(p2), what);
    std::fflush(stderr);
    std::abort();
}

void require_irql_at_most(KIRQL level, const char *routine) {
    if (t_irql > level) lock_check::level_violation(routine, t_irql, level);
}

}  // namespace sim::kernel

using sim::kernel::t_irql;

KIRQL KeGetCurrentIrql(void) { return t_irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    if (NewIrql < t_irql) sim::kernel::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "KeRaiseIrql to a lower level", t_irql, NewIrql);
    *OldIrql = t_irql;
    t_irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
    sim::kernel::lock_check::lowering(NewIrql, __builtin_return_address(0));
    if (NewIrql > t_irql) sim::kernel::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "KeLowerIrql to a higher level", t_irql, NewIrql);
    if (NewIrql < DISPATCH_LEVEL && t_irql >= DISPATCH_LEVEL && sim::kernel::deferred_calls_pending()) {
        // The DPCs queued on this processor run before it goes below dispatch level.
        t_irql = DISPATCH_LEVEL;
        sim::kernel::run_deferred_calls();
    }
    t_irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

[[noreturn]] void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR, ULONG_PTR) {
    sim::kernel::bugcheck(BugCheckCode, "KeBugCheckEx", P1, P2);
}
