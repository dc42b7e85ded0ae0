// Queues: parallel presentation of device-control requests, start, stop and purge, and the
// holding of requests while a power-managed queue's device is outside the working state.
#include <algorithm>

#include "io_internal.h"
#include "k719sim/io_control.h"
#include "k719sim/mutex.h"
#include "lock_check.h"

namespace sim::io {
namespace {

// The queue whose request callback runs in this thread, if any.
thread_local Queue *t_presenting = nullptr;

void present(Queue *q, Request *r) {
    Queue *outer = t_presenting;
    t_presenting = q;
    {
        const sim::kernel::lock_check::CallbackScope dispatch(sim::kernel::lock_check::kRequestDispatch);
        q->config.EvtIoDeviceControl(q->queue_handle(), r->request_handle(), r->output_length, r->input_length, r->code);
    }
    t_presenting = outer;
}

void present_waiting(Queue *q) {
    DeviceObject *d = q->device;
    for (;;) {
        Request *r;
        {
            sim::LockGuard<sim::Mutex> guard(d->io.lock);
            if (!can_present(q) || q->waiting.empty()) {
                q->presenter_queued = false;
                return;
            }
            r = q->waiting.front();
            q->waiting.pop_front();
            r->state = RequestState::Owned;
            q->owned.push_back(r);
        }
        present(q, r);
    }
}

Queue *queue_of(WDFQUEUE handle) { return wdf::as<Queue>(handle, wdf::Kind::Queue); }
DeviceObject *device_of(WDFDEVICE handle) { return wdf::as<DeviceObject>(handle, wdf::Kind::Device); }

// Stop (purge false) or purge, then wait for the driver's requests or register the callback.
void stop_queue(Queue *q, bool purge, bool wait, PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context) {
    if (wait) {
        sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "WdfIoQueueStopSynchronously");
        if (t_presenting == q)
            sim::kernel::bugcheck(WDF_VIOLATION, "queue waits for its own requests in its request callback",
                                  reinterpret_cast<ULONG_PTR>(q));
    } else {
        sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "WdfIoQueueStop");
    }
    DeviceObject *d = q->device;
    CancelWork work;
    std::vector<std::pair<Queue *, Queue::StateCallback>> due;
    {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        q->dispatching = false;
        if (purge) {
            q->accepting = false;
            std::vector<Request *> all(q->waiting.begin(), q->waiting.end());
            all.insert(all.end(), q->owned.begin(), q->owned.end());
            for (Request *r : all) cancel_request_locked(r, work);
        }
        if (!wait && callback) q->idle_callbacks.push_back({callback, context});
        due = take_due_idle_callbacks(d);
    }
    work.run();
    run_idle_callbacks(std::move(due));
    if (wait) {
        sim::UniqueLock<sim::Mutex> guard(d->io.lock);
        d->io.finish_waiters.fetch_add(1);
        d->io.changed.wait(guard.native(), [q, d] { return q->owned.empty() && d->io.finishing.load() == 0; });
        d->io.finish_waiters.fetch_sub(1);
    }
}

}  // namespace

bool can_present(const Queue *q) {
    return !q->deleting.load() && q->dispatching && (!q->power_managed || q->device->io.working);
}

void schedule_presentation(Queue *q) {
    if (q->presenter_queued || q->waiting.empty() || !can_present(q)) return;
    q->presenter_queued = true;
    wdf::reference(q);
    sim::kernel::passive_worker_queue([q] {
        present_waiting(q);
        wdf::dereference(q);
    });
}

void submit_device_control(Request *r) {
    DeviceObject *d = r->file->device;
    Queue *q = nullptr;
    NTSTATUS refusal = STATUS_SUCCESS;
    bool present_now = false;
    {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        q = d->io.default_queue;
        if (d->io.removed)
            refusal = STATUS_INVALID_DEVICE_STATE;
        else if (!q || !q->config.EvtIoDeviceControl)
            refusal = STATUS_INVALID_DEVICE_REQUEST;
        else if (!q->accepting)
            refusal = STATUS_INVALID_DEVICE_STATE;
        if (!NT_SUCCESS(refusal)) {
            r->state = RequestState::Completed;
        } else {
            wdf::reference(q);
            r->queue = q;
            r->file->requests.push_back(r);
            if (can_present(q) && q->waiting.empty()) {
                r->state = RequestState::Owned;
                q->owned.push_back(r);
                present_now = true;
            } else {
                r->state = RequestState::Waiting;
                q->waiting.push_back(r);
            }
        }
    }
    if (!NT_SUCCESS(refusal))
        finish_request(r, refusal, 0);
    else if (present_now)
        present(q, r);
}

std::vector<std::pair<Queue *, Queue::StateCallback>> take_due_idle_callbacks(DeviceObject *d) {
    std::vector<std::pair<Queue *, Queue::StateCallback>> due;
    for (Queue *q : d->io.queues) {
        if (!q->owned.empty() || q->idle_callbacks.empty()) continue;
        for (auto &c : q->idle_callbacks) {
            wdf::reference(q);
            due.emplace_back(q, c);
        }
        q->idle_callbacks.clear();
    }
    return due;
}

void run_idle_callbacks(std::vector<std::pair<Queue *, Queue::StateCallback>> callbacks) {
    for (auto &[q, c] : callbacks) {
        sim::kernel::passive_worker_queue([q = q, c = c] {
            c.routine(q->queue_handle(), c.context);
            wdf::dereference(q);
        });
    }
}

void Queue::on_delete() {
    DeviceObject *d = device;
    CancelWork work;
    {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        accepting = false;
        dispatching = false;
        std::vector<Request *> all(waiting.begin(), waiting.end());
        all.insert(all.end(), owned.begin(), owned.end());
        for (Request *r : all) cancel_request_locked(r, work);
        idle_callbacks.clear();
        auto &qs = d->io.queues;
        qs.erase(std::remove(qs.begin(), qs.end(), this), qs.end());
        if (d->io.default_queue == this) d->io.default_queue = nullptr;
    }
    work.run();
}

void device_enter_working(WDFDEVICE device) {
    DeviceObject *d = device_of(device);
    sim::LockGuard<sim::Mutex> guard(d->io.lock);
    d->io.working = true;
    for (Queue *q : d->io.queues) schedule_presentation(q);
}

void device_leave_working(WDFDEVICE device, ULONG action) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "device_leave_working");
    DeviceObject *d = device_of(device);
    struct Held {
        Queue *queue;
        Request *request;
        ULONG flags;
    };
    std::vector<Held> held;
    {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        d->io.working = false;
        for (Queue *q : d->io.queues) {
            if (!q->power_managed) continue;
            for (Request *r : q->owned) {
                r->stopping = true;
                wdf::reference(r);
                ULONG flags = action | (r->cancel_routine ? WdfRequestStopRequestCancelable : 0);
                held.push_back({q, r, flags});
            }
        }
    }
    for (auto &h : held)
        if (h.queue->config.EvtIoStop) h.queue->config.EvtIoStop(h.queue->queue_handle(), h.request->request_handle(), h.flags);
    {
        sim::UniqueLock<sim::Mutex> guard(d->io.lock);
        d->io.changed.wait(guard.native(), [&] {
            return std::all_of(held.begin(), held.end(), [](const Held &h) { return !h.request->stopping; });
        });
    }
    for (auto &h : held) wdf::dereference(h.request);
}

bool device_working(WDFDEVICE device) {
    DeviceObject *d = device_of(device);
    sim::LockGuard<sim::Mutex> guard(d->io.lock);
    return d->io.working;
}

}  // namespace sim::io

using namespace sim::io;

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE *Queue) {
    sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "WdfIoQueueCreate");
    DeviceObject *d = device_of(Device);
    if (!Config || Config->Size != sizeof(WDF_IO_QUEUE_CONFIG) || !Queue) return STATUS_INVALID_PARAMETER;
    // The stand-in offers parallel dispatch without a limit on presented requests.
    if (Config->DispatchType != WdfIoQueueDispatchParallel ||
        Config->Settings.Parallel.NumberOfPresentedRequests != static_cast<ULONG>(-1))
        return STATUS_NOT_SUPPORTED;
    if (NTSTATUS s = sim::kernel::take_failure("WdfIoQueueCreate"); !NT_SUCCESS(s)) return s;
    auto *q = new sim::io::Queue();
    WDF_OBJECT_ATTRIBUTES attributes;
    if (QueueAttributes) {
        attributes = *QueueAttributes;
        attributes.ParentObject = nullptr;  // a queue belongs to its device
    }
    NTSTATUS s = sim::wdf::init_object(q, QueueAttributes ? &attributes : nullptr, d);
    if (!NT_SUCCESS(s)) {
        sim::wdf::discard(q);
        return s;
    }
    q->device = d;
    q->config = *Config;
    q->power_managed = Config->PowerManaged != WdfFalse;
    {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        if (Config->DefaultQueue && d->io.default_queue) {
            s = STATUS_INVALID_DEVICE_STATE;
        } else {
            d->io.queues.push_back(q);
            if (Config->DefaultQueue) d->io.default_queue = q;
        }
    }
    if (!NT_SUCCESS(s)) {
        sim::wdf::discard(q);
        return s;
    }
    sim::wdf::publish(q);
    *Queue = q->queue_handle();
    return STATUS_SUCCESS;
}

WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device) {
    DeviceObject *d = device_of(Device);
    sim::LockGuard<sim::Mutex> guard(d->io.lock);
    return d->io.default_queue ? d->io.default_queue->queue_handle() : nullptr;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) { return reinterpret_cast<WDFDEVICE>(queue_of(Queue)->device->handle()); }

void WdfIoQueueStart(WDFQUEUE Queue) {
    sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "WdfIoQueueStart");
    sim::io::Queue *q = queue_of(Queue);
    sim::LockGuard<sim::Mutex> guard(q->device->io.lock);
    q->accepting = true;
    q->dispatching = true;
    schedule_presentation(q);
}

void WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context) {
    stop_queue(queue_of(Queue), false, false, StopComplete, Context);
}

void WdfIoQueueStopSynchronously(WDFQUEUE Queue) { stop_queue(queue_of(Queue), false, true, nullptr, nullptr); }

void WdfIoQueuePurge(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE PurgeComplete, WDFCONTEXT Context) {
    stop_queue(queue_of(Queue), true, false, PurgeComplete, Context);
}

void WdfIoQueuePurgeSynchronously(WDFQUEUE Queue) { stop_queue(queue_of(Queue), true, true, nullptr, nullptr); }
