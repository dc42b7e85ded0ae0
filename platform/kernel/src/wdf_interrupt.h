// Interrupt objects of the framework stand-in and what the plug-and-play side does with them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "deferred_call.h"
#include "wdf_internal.h"

namespace sim::wdf {

// The part of an interrupt that the delivering thread holds: it outlives the object, so that an
// interrupt arriving while the object goes away finds it disconnected.
struct InterruptCore {
    std::atomic<bool> held{false};  // the interrupt lock
    std::atomic<KIRQL> irql{DISPATCH_LEVEL};
    KIRQL saved_irql = PASSIVE_LEVEL;  // of the holder of the lock
    bool connected = false;            // under the lock
    struct InterruptObject *owner = nullptr;

    void acquire();  // raises to irql first
    void release();  // lowers to the level saved by acquire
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
