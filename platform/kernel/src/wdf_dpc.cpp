// Framework DPC objects: queued once until they run, run at dispatch level by the thread that
// queued them (see deferred_call.h), one run at a time.
#include "deferred_call.h"
#include "wdf_internal.h"

namespace sim::wdf {
namespace {

struct DpcObject : Object, sim::kernel::DeferredCall {
    DpcObject() : Object(Kind::Dpc) {}
    WDF_DPC_CONFIG config{};

    void run() override { config.EvtDpcFunc(reinterpret_cast<WDFDPC>(handle())); }
    void hold() override { reference(this); }
    void release() override { dereference(this); }
    void on_delete() override { cancel(KeGetCurrentIrql() == PASSIVE_LEVEL); }
};

}  // namespace
}  // namespace sim::wdf

using namespace sim::wdf;

NTSTATUS WdfDpcCreate(PWDF_DPC_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFDPC *Dpc) {
    sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "WdfDpcCreate");
    if (!Config || Config->Size != sizeof(WDF_DPC_CONFIG) || !Config->EvtDpcFunc || !Dpc)
        return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = sim::kernel::take_failure("WdfDpcCreate"); !NT_SUCCESS(s)) return s;
    auto *d = new DpcObject();
    NTSTATUS s = init_object(d, Attributes, nullptr, true);
    if (!NT_SUCCESS(s)) {
        discard(d);
        return s;
    }
    d->config = *Config;
    publish(d);
    *Dpc = reinterpret_cast<WDFDPC>(d->handle());
    return STATUS_SUCCESS;
}

BOOLEAN WdfDpcEnqueue(WDFDPC Dpc) {
    auto *d = as<DpcObject>(Dpc, Kind::Dpc);
    if (d->deleting.load()) return FALSE;
    return d->queue() ? TRUE : FALSE;
}

BOOLEAN WdfDpcCancel(WDFDPC Dpc, BOOLEAN Wait) {
    if (Wait) sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "WdfDpcCancel with wait");
    return as<DpcObject>(Dpc, Kind::Dpc)->cancel(Wait != 0) ? TRUE : FALSE;
}

WDFOBJECT WdfDpcGetParentObject(WDFDPC Dpc) {
    Object *p = as<DpcObject>(Dpc, Kind::Dpc)->parent;
    return p ? p->handle() : nullptr;
}
