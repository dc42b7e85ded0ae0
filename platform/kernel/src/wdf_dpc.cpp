// Framework DPC objects: queued once until they run, run at dispatch level in the DPC processor.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "wdf_internal.h"

namespace sim::wdf {
namespace {

struct DpcObject : Object {
    DpcObject() : Object(Kind::Dpc) {}
    WDF_DPC_CONFIG config{};
    std::mutex lock;
    std::condition_variable idle;
    bool queued = false;
    int running = 0;
    std::thread::id runner;

    void run() {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!queued) return;
            queued = false;
            ++running;
            runner = std::this_thread::get_id();
        }
        config.EvtDpcFunc(reinterpret_cast<WDFDPC>(handle()));
        std::lock_guard<std::mutex> guard(lock);
        --running;
        runner = {};
        idle.notify_all();
    }

    BOOLEAN cancel(bool wait) {
        std::unique_lock<std::mutex> guard(lock);
        BOOLEAN was = queued;
        queued = false;
        if (wait) {
            if (runner == std::this_thread::get_id())
                sim::kernel::bugcheck(WDF_VIOLATION, "DPC waits for itself to finish");
            idle.wait(guard, [this] { return running == 0; });
        }
        return was;
    }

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
    {
        std::lock_guard<std::mutex> guard(d->lock);
        if (d->queued || d->deleting.load()) return FALSE;
        d->queued = true;
    }
    reference(d);
    sim::kernel::dpc_processor_queue([d] {
        d->run();
        dereference(d);
    });
    return TRUE;
}

BOOLEAN WdfDpcCancel(WDFDPC Dpc, BOOLEAN Wait) {
    if (Wait) sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "WdfDpcCancel with wait");
    return as<DpcObject>(Dpc, Kind::Dpc)->cancel(Wait != 0);
}

WDFOBJECT WdfDpcGetParentObject(WDFDPC Dpc) {
    Object *p = as<DpcObject>(Dpc, Kind::Dpc)->parent;
    return p ? p->handle() : nullptr;
}
