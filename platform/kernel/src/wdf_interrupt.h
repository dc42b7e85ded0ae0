// Interrupt objects of the framework stand-in and what the plug-and-play side does with them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "deferred_call.h"
#include "k719sim/thread_safety.h"
#include "lock_check.h"
#include "wdf_internal.h"

namespace sim::wdf {

// The interrupt lock: a spin lock at the interrupt's level that the service routine runs under
// and that a driver shares with it (WdfInterruptAcquireLock, WdfInterruptSynchronize, the enable
// and disable callbacks). The lock checker sees it as it sees a spin lock; its class is the line
// that created the interrupt.
class K719_CAPABILITY("interrupt lock") InterruptLock {
public:
    // Raises to `level` first; `site` is the driver's call into the platform.
    void acquire(KIRQL level, const void *site) K719_ACQUIRE();
    // Lowers to the level the acquisition found.
    void release(const void *site) K719_RELEASE();
    sim::kernel::lock_check::ClassId lock_class = 0;

private:
    std::atomic<bool> held_{false};
    // The holder's level before the acquisition: written by acquire once the flag is set and
    // read by release before it clears it, so the flag guards it; the analysis does not see a
    // flag as a lock, and only these two functions touch it.
    KIRQL saved_irql_ = PASSIVE_LEVEL;
};

// The part of an interrupt that the delivering thread holds: it outlives the object, so that an
// interrupt arriving while the object goes away finds it disconnected.
struct InterruptCore {
    InterruptLock lock;
    std::atomic<KIRQL> irql{DISPATCH_LEVEL};
    bool connected K719_GUARDED_BY(lock) = false;
    struct InterruptObject *owner = nullptr;

    // `site` is the driver's call, or the platform's own (lock_check::here()).
    void acquire(const void *site) K719_ACQUIRE(lock) { lock.acquire(irql.load(std::memory_order_acquire), site); }
    void release(const void *site) K719_RELEASE(lock) { lock.release(site); }
};

struct InterruptObject : Object {
    InterruptObject() : Object(Kind::Interrupt) { dpc.owner = this; }
    WDF_INTERRUPT_CONFIG config{};
    DeviceObject *device = nullptr;
    std::shared_ptr<InterruptCore> core = std::make_shared<InterruptCore>();
    // The resource it is connected to (set by the plug-and-play side at start).
    bool assigned = false;
    unsigned index = 0;  // among the device's interrupt resources
    bool message = false;
    ULONG vector = 0;
    bool shared = false;
    bool enabled = false;  // its enable callback succeeded and it is connected
    // The DPC of the service routine.
    struct IsrDpc final : sim::kernel::DeferredCall {
        InterruptObject *owner = nullptr;
        void run() override;
        void hold() override;
        void release() override;
    } dpc;

    WDFINTERRUPT interrupt_handle() { return reinterpret_cast<WDFINTERRUPT>(handle()); }
    void on_delete() override;
};

// Connects the interrupt to its resource and calls its enable callback.
NTSTATUS interrupt_connect(InterruptObject *interrupt);
// Calls the disable callback (when enabled is true) and disconnects the interrupt.
void interrupt_disconnect(InterruptObject *interrupt, bool enabled);

}  // namespace sim::wdf
