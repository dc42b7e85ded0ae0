// Events and waits. One dispatcher lock guards every object's signal state and wait list, as on
// the platform; a waiter blocks on its own condition variable until an object satisfies it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel_internal.h"

struct KWAIT_LINK {
    KWAIT_LINK *next;
    KWAIT_LINK *prev;
    DISPATCHER_HEADER *object;
    struct Waiter *waiter;
    ULONG index;
};

struct Waiter {
    std::condition_variable cv;
    long satisfied = -1;
    KWAIT_LINK links[MAXIMUM_WAIT_OBJECTS];
    ULONG count = 0;
};

namespace sim::kernel {
namespace {

constexpr LONG kThreadObject = 6;
std::mutex g_dispatcher;

void link(DISPATCHER_HEADER *h, KWAIT_LINK *l) {
    l->next = nullptr;
    l->prev = h->WaitListTail;
    if (h->WaitListTail)
        h->WaitListTail->next = l;
    else
        h->WaitListHead = l;
    h->WaitListTail = l;
}

void unlink(KWAIT_LINK *l) {
    DISPATCHER_HEADER *h = l->object;
    if (l->prev)
        l->prev->next = l->next;
    else
        h->WaitListHead = l->next;
    if (l->next)
        l->next->prev = l->prev;
    else
        h->WaitListTail = l->prev;
    l->next = l->prev = nullptr;
}

void satisfy(Waiter *w, ULONG index) {
    w->satisfied = static_cast<long>(index);
    for (ULONG i = 0; i < w->count; ++i) unlink(&w->links[i]);
    w->cv.notify_one();
}

// Signals a notification-type object: every waiter is released and the state stays set.
void release_all(DISPATCHER_HEADER *h) {
    h->SignalState = 1;
    while (h->WaitListHead) satisfy(h->WaitListHead->waiter, h->WaitListHead->index);
}

bool try_consume(DISPATCHER_HEADER *h) {
    if (h->SignalState <= 0) return false;
    if (h->Type == SynchronizationEvent) h->SignalState = 0;
    return true;
}

// Deadline of a platform timeout; false when the wait has no limit.
bool deadline_of(PLARGE_INTEGER timeout, std::chrono::steady_clock::time_point &deadline) {
    if (!timeout) return false;
    LONGLONG t = timeout->QuadPart;
    if (t > 0) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        t = now.QuadPart - t;  // absolute time: make it relative (negative)
        if (t > 0) t = 0;
    }
    deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(-t * 100);
    return true;
}

NTSTATUS wait_any(ULONG count, DISPATCHER_HEADER *const *objects, PLARGE_INTEGER timeout) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) bugcheck(0x0000000C, "too many wait objects", count);
    const bool poll = timeout && timeout->QuadPart == 0;
    require_irql_at_most(poll ? DISPATCH_LEVEL : APC_LEVEL, "KeWaitForSingleObject");
    std::unique_lock<std::mutex> lock(g_dispatcher);
    for (ULONG i = 0; i < count; ++i)
        if (try_consume(objects[i])) return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
    if (poll) return STATUS_TIMEOUT;
    Waiter w;
    w.count = count;
    for (ULONG i = 0; i < count; ++i) {
        w.links[i].object = objects[i];
        w.links[i].waiter = &w;
        w.links[i].index = i;
        link(objects[i], &w.links[i]);
    }
    std::chrono::steady_clock::time_point deadline;
    const bool limited = deadline_of(timeout, deadline);
    while (w.satisfied < 0) {
        if (!limited) {
            w.cv.wait(lock);
        } else if (w.cv.wait_until(lock, deadline) == std::cv_status::timeout && w.satisfied < 0) {
            for (ULONG i = 0; i < count; ++i) unlink(&w.links[i]);
            return STATUS_TIMEOUT;
        }
    }
    return STATUS_WAIT_0 + static_cast<NTSTATUS>(w.satisfied);
}

}  // namespace

void signal_dispatcher_object(DISPATCHER_HEADER *header) {
    std::lock_guard<std::mutex> lock(g_dispatcher);
    release_all(header);
}

}  // namespace sim::kernel

using namespace sim::kernel;

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Event->Header.Type = Type;
    Event->Header.SignalState = State ? 1 : 0;
    Event->Header.WaitListHead = nullptr;
    Event->Header.WaitListTail = nullptr;
}

LONG KeSetEvent(PRKEVENT Event, LONG, BOOLEAN) {
    require_irql_at_most(DISPATCH_LEVEL, "KeSetEvent");
    std::lock_guard<std::mutex> lock(g_dispatcher);
    DISPATCHER_HEADER *h = &Event->Header;
    LONG previous = h->SignalState;
    if (h->Type == SynchronizationEvent) {
        if (h->WaitListHead)
            satisfy(h->WaitListHead->waiter, h->WaitListHead->index);
        else
            h->SignalState = 1;
    } else {
        release_all(h);
    }
    return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
    std::lock_guard<std::mutex> lock(g_dispatcher);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event) {
    std::lock_guard<std::mutex> lock(g_dispatcher);
    return Event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
    DISPATCHER_HEADER *h = static_cast<DISPATCHER_HEADER *>(Object);
    return wait_any(1, &h, Timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray) {
    if (WaitType != WaitAny) bugcheck(0x0000000C, "only waits for any object are supported");
    if (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray) bugcheck(0x0000000C, "wait blocks missing", Count);
    DISPATCHER_HEADER *objects[MAXIMUM_WAIT_OBJECTS];
    if (Count > MAXIMUM_WAIT_OBJECTS) bugcheck(0x0000000C, "too many wait objects", Count);
    for (ULONG i = 0; i < Count; ++i) objects[i] = static_cast<DISPATCHER_HEADER *>(Object[i]);
    return wait_any(Count, objects, Timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    require_irql_at_most(APC_LEVEL, "KeDelayExecutionThread");
    LONGLONG t = Interval ? Interval->QuadPart : 0;
    if (t < 0) std::this_thread::sleep_for(std::chrono::nanoseconds(-t * 100));
    return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG MicroSeconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
    while (std::chrono::steady_clock::now() < end) {
    }
}
