// Framework interrupt objects: the service routine at the interrupt's level under its lock, its
// DPC, the enable and disable callbacks, and the lock that a driver shares with the routine.
#include "wdf_interrupt.h"

#include <algorithm>
#include "k719sim/mutex.h"

namespace sim::wdf {

namespace lock_check = sim::kernel::lock_check;
using lock_check::here;

void InterruptLock::acquire(KIRQL level, const void *site) K719_NO_THREAD_SAFETY_ANALYSIS {
    if (KeGetCurrentIrql() > level)
        sim::kernel::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "interrupt lock taken above the interrupt's level",
                              KeGetCurrentIrql(), level);
    KIRQL old;
    KeRaiseIrql(level, &old);
    lock_check::acquire(this, lock_class, lock_check::Kind::interrupt_lock, site);
    while (held_.exchange(true, std::memory_order_acquire)) {
        while (held_.load(std::memory_order_relaxed)) YieldProcessor();
    }
    saved_irql_ = old;
}

void InterruptLock::release(const void *site) K719_NO_THREAD_SAFETY_ANALYSIS {
    lock_check::release(this, lock_check::Kind::interrupt_lock, site);
    KIRQL old = saved_irql_;  // read while still held
    if (!held_.exchange(false, std::memory_order_release))
        sim::kernel::bugcheck(SPIN_LOCK_NOT_OWNED, "interrupt lock released that is not held");
    KeLowerIrql(old);
}

namespace {

bool deliver(const std::shared_ptr<InterruptCore> &core, unsigned message) {
    // The routine interrupts whatever the delivering thread holds.
    const lock_check::CallbackScope scope(lock_check::kInterruptRoutine);
    core->acquire(here());
    bool claimed = false;
    if (core->connected) {
        const KIRQL level = KeGetCurrentIrql();
        InterruptObject *i = core->owner;
        claimed = i->config.EvtInterruptIsr(i->interrupt_handle(), message) != FALSE;
        if (KeGetCurrentIrql() != level)
            sim::kernel::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "interrupt service routine returned at another level",
                                  KeGetCurrentIrql(), level);
    }
    core->release(here());
    return claimed;
}

void set_connected(InterruptObject *i, bool connected) {
    i->core->acquire(here());
    i->core->connected = connected;
    i->core->release(here());
}

}  // namespace

void InterruptObject::IsrDpc::run() {
    owner->config.EvtInterruptDpc(owner->interrupt_handle(), owner->device->handle());
}
void InterruptObject::IsrDpc::hold() { reference(owner); }
void InterruptObject::IsrDpc::release() { dereference(owner); }

NTSTATUS interrupt_connect(InterruptObject *i) {
    i->core->owner = i;
    set_connected(i, true);
    if (i->device->pnp.bus) {
        std::shared_ptr<InterruptCore> core = i->core;
        i->device->pnp.bus->connect_interrupt(i->index, [core](unsigned message) { return deliver(core, message); });
    }
    if (!i->config.EvtInterruptEnable) return STATUS_SUCCESS;
    i->core->acquire(here());
    NTSTATUS status = i->config.EvtInterruptEnable(i->interrupt_handle(), reinterpret_cast<WDFDEVICE>(i->device->handle()));
    i->core->release(here());
    return status;
}

void interrupt_disconnect(InterruptObject *i, bool enabled) {
    if (enabled && i->config.EvtInterruptDisable) {
        i->core->acquire(here());
        i->config.EvtInterruptDisable(i->interrupt_handle(), reinterpret_cast<WDFDEVICE>(i->device->handle()));
        i->core->release(here());
    }
    set_connected(i, false);
    if (i->device->pnp.bus) i->device->pnp.bus->connect_interrupt(i->index, {});
}

void InterruptObject::on_delete() {
    bool connected;
    core->acquire(here());
    connected = core->connected;
    core->release(here());
    if (connected) interrupt_disconnect(this, false);
    dpc.cancel(KeGetCurrentIrql() == PASSIVE_LEVEL);
    sim::LockGuard<sim::Mutex> guard(device->pnp.interrupts_lock);
    auto &list = device->pnp.interrupts;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

}  // namespace sim::wdf

using namespace sim::wdf;

NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration, PWDF_OBJECT_ATTRIBUTES Attributes,
                            WDFINTERRUPT *Interrupt) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "WdfInterruptCreate");
    auto *d = as<DeviceObject>(Device, Kind::Device);
    if (!Configuration || Configuration->Size != sizeof(WDF_INTERRUPT_CONFIG) || !Configuration->EvtInterruptIsr ||
        !Interrupt)
        return STATUS_INVALID_PARAMETER;
    if (Configuration->SpinLock) return STATUS_NOT_SUPPORTED;
    if (NTSTATUS s = sim::kernel::take_failure("WdfInterruptCreate"); !NT_SUCCESS(s)) return s;
    auto *i = new InterruptObject();
    NTSTATUS s = init_object(i, Attributes, d);
    if (NT_SUCCESS(s) && i->parent != d) s = STATUS_WDF_PARENT_NOT_SPECIFIED;  // the device is its parent
    if (!NT_SUCCESS(s)) {
        discard(i);
        return s;
    }
    i->config = *Configuration;
    i->device = d;
    i->core->owner = i;
    i->core->lock.lock_class =
        lock_check::class_of(lock_check::Kind::interrupt_lock, __builtin_return_address(0));
    publish(i);
    {
        sim::LockGuard<sim::Mutex> guard(d->pnp.interrupts_lock);
        d->pnp.interrupts.push_back(i);
    }
    *Interrupt = i->interrupt_handle();
    return STATUS_SUCCESS;
}

void WdfInterruptGetInfo(WDFINTERRUPT Interrupt, PWDF_INTERRUPT_INFO Info) {
    auto *i = as<InterruptObject>(Interrupt, Kind::Interrupt);
    if (!Info || Info->Size != sizeof(WDF_INTERRUPT_INFO))
        sim::kernel::bugcheck(WDF_VIOLATION, "WdfInterruptGetInfo with a record of another size");
    WDF_INTERRUPT_INFO_INIT(Info);
    if (!i->assigned) return;
    Info->TargetProcessorSet = 1;
    Info->MessageNumber = i->message ? i->index : 0;
    Info->Vector = i->vector;
    Info->Irql = i->core->irql.load();
    Info->Polarity = i->message ? InterruptActiveHigh : InterruptActiveLow;
    Info->Policy = WdfIrqPolicyMachineDefault;
    Info->Priority = WdfIrqPriorityUndefined;
    Info->Mode = i->message ? Latched : LevelSensitive;
    Info->ShareVector = i->shared ? TRUE : FALSE;
    Info->MessageSignaled = i->message ? TRUE : FALSE;
}

WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt) {
    return reinterpret_cast<WDFDEVICE>(as<InterruptObject>(Interrupt, Kind::Interrupt)->device->handle());
}

BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt) {
    auto *i = as<InterruptObject>(Interrupt, Kind::Interrupt);
    if (!i->config.EvtInterruptDpc || i->deleting.load()) return FALSE;
    return i->dpc.queue() ? TRUE : FALSE;
}

// The driver holds the lock from the one call to the other.
void WdfInterruptAcquireLock(WDFINTERRUPT Interrupt) K719_NO_THREAD_SAFETY_ANALYSIS {
    as<InterruptObject>(Interrupt, Kind::Interrupt)->core->acquire(__builtin_return_address(0));
}
void WdfInterruptReleaseLock(WDFINTERRUPT Interrupt) K719_NO_THREAD_SAFETY_ANALYSIS {
    as<InterruptObject>(Interrupt, Kind::Interrupt)->core->release(__builtin_return_address(0));
}

BOOLEAN WdfInterruptSynchronize(WDFINTERRUPT Interrupt, PFN_WDF_INTERRUPT_SYNCHRONIZE Callback, WDFCONTEXT Context) {
    auto *i = as<InterruptObject>(Interrupt, Kind::Interrupt);
    i->core->acquire(__builtin_return_address(0));
    BOOLEAN result = Callback(Interrupt, Context);
    i->core->release(__builtin_return_address(0));
    return result;
}
