// Framework timers. One service thread keeps the due times; an expired timer's routine runs in
// a passive worker, or at dispatch level in the service thread, according to the timer's
// execution level.
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "k719sim/thread_priority.h"
#include "wdf_internal.h"
#include "k719sim/mutex.h"
#include "lock_check.h"

namespace sim::wdf {
namespace {

using Clock = std::chrono::steady_clock;

struct TimerObject;
using Queue = std::multimap<Clock::time_point, TimerObject *>;

// The service thread runs until the process ends, so its objects are never destroyed: a
// condition variable destroyed at exit would wait for that thread forever.
struct Service {
    sim::Mutex lock;  // guards every timer's state and the queue
    std::condition_variable changed;
    std::condition_variable idle;
    Queue queue K719_GUARDED_BY(lock);  // each waiting timer once; the entry holds a reference
    bool started K719_GUARDED_BY(lock) = false;
};
// Made on first use, since a library's entry point may arm a timer before this file's
// initialisers ran.
Service &service_state() {
    static auto *s = new Service;
    return *s;
}

struct TimerObject : Object {
    TimerObject() : Object(Kind::Timer) {}
    WDF_TIMER_CONFIG config{};
    bool passive = false;
    bool armed = false;  // waiting in the queue
    Queue::iterator entry;
    // The queue entry while the timer waits in no queue: made with the timer and kept for its
    // life, so arming it again (a routine that re-arms its own timer every period) takes no heap
    // block, as a platform timer does not.
    Queue::node_type spare;
    uint64_t generation = 0;
    int running = 0;
    std::thread::id runner;

    void on_delete() override;
};

// With the service lock held. The entry's reference is not the object's last while a caller holds it.
void unqueue(TimerObject *t) K719_REQUIRES(service_state().lock) {
    if (!t->armed) return;
    t->spare = service_state().queue.extract(t->entry);
    t->armed = false;
    dereference(t);
}

void enqueue(TimerObject *t, Clock::time_point due) K719_REQUIRES(service_state().lock) {
    reference(t);
    t->spare.key() = due;
    t->entry = service_state().queue.insert(std::move(t->spare));
    t->armed = true;
    service_state().changed.notify_all();
}

void run_routine(TimerObject *t, uint64_t generation) {
    {
        sim::LockGuard<sim::Mutex> guard(service_state().lock);
        if (t->generation != generation || t->deleting.load()) return;
        ++t->running;
        t->runner = std::this_thread::get_id();
    }
    {
        const sim::kernel::lock_check::CallbackScope routine(sim::kernel::lock_check::kTimerRoutine);
        t->config.EvtTimerFunc(reinterpret_cast<WDFTIMER>(t->handle()));
    }
    sim::LockGuard<sim::Mutex> guard(service_state().lock);
    --t->running;
    t->runner = {};
    service_state().idle.notify_all();
}

void service() {
    sim::UniqueLock<sim::Mutex> guard(service_state().lock);
    for (;;) {
        if (service_state().queue.empty()) {
            service_state().changed.wait(guard.native());
            continue;
        }
        auto top = service_state().queue.begin();
        Clock::time_point due = top->first;
        if (due > Clock::now()) {
            service_state().changed.wait_until(guard.native(), due);
            continue;
        }
        TimerObject *t = top->second;
        t->spare = service_state().queue.extract(top);
        t->armed = false;  // the queue's reference now belongs to the work item
        if (t->config.Period) enqueue(t, due + std::chrono::milliseconds(t->config.Period));
        auto work = [t, g = t->generation] {
            run_routine(t, g);
            dereference(t);
        };
        guard.unlock();
        if (t->passive) {
            sim::kernel::passive_worker_queue(work);
        } else {
            // A timer's DPC runs in the timer's own thread, at dispatch level.
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            work();
            KeLowerIrql(old);
        }
        guard.lock();
    }
}

Clock::time_point due_time(LONGLONG due) {
    if (due > 0) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        due = now.QuadPart - due;
        if (due > 0) due = 0;
    }
    return Clock::now() + std::chrono::nanoseconds(-due * 100);
}

BOOLEAN stop(TimerObject *t, bool wait) {
    sim::UniqueLock<sim::Mutex> guard(service_state().lock);
    BOOLEAN was = t->armed;
    unqueue(t);
    ++t->generation;
    if (wait) {
        if (t->runner == std::this_thread::get_id())
            sim::kernel::bugcheck(WDF_VIOLATION, "timer routine waits for itself to finish");
        service_state().idle.wait(guard.native(), [t] { return t->running == 0; });
    }
    return was;
}

void TimerObject::on_delete() { stop(this, KeGetCurrentIrql() == PASSIVE_LEVEL && runner != std::this_thread::get_id()); }

}  // namespace
}  // namespace sim::wdf

using namespace sim::wdf;

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER *Timer) {
    sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "WdfTimerCreate");
    if (!Config || Config->Size != sizeof(WDF_TIMER_CONFIG) || !Config->EvtTimerFunc || !Timer)
        return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = sim::kernel::take_failure("WdfTimerCreate"); !NT_SUCCESS(s)) return s;
    auto *t = new TimerObject();
    NTSTATUS s = init_object(t, Attributes, nullptr, true);
    if (!NT_SUCCESS(s)) {
        discard(t);
        return s;
    }
    t->config = *Config;
    {
        Queue made;
        t->spare = made.extract(made.emplace(Clock::time_point{}, t));
    }
    t->passive = execution_level_of(t) == WdfExecutionLevelPassive;
    publish(t);
    {
        sim::LockGuard<sim::Mutex> guard(service_state().lock);
        if (!service_state().started) {
            service_state().started = true;
            // Timer DPCs run there: it runs ahead of ordinary threads, as a processor's DPCs do.
            std::thread([] {
                sim::run_thread_ahead(0, true);
                service();
            }).detach();
        }
    }
    *Timer = reinterpret_cast<WDFTIMER>(t->handle());
    return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime) {
    auto *t = as<TimerObject>(Timer, Kind::Timer);
    sim::LockGuard<sim::Mutex> guard(service_state().lock);
    if (t->deleting.load()) return FALSE;
    BOOLEAN was = t->armed;
    unqueue(t);
    ++t->generation;
    enqueue(t, due_time(DueTime));
    return was;
}

BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait) {
    if (Wait) sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "WdfTimerStop with wait");
    return stop(as<TimerObject>(Timer, Kind::Timer), Wait != 0);
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer) {
    Object *p = as<TimerObject>(Timer, Kind::Timer)->parent;
    return p ? p->handle() : nullptr;
}
