// System threads. A thread's priority is recorded so that it can be read back; the host runs a
// thread given a real-time priority ahead of ordinary threads where it allows that and the
// thread's placement lets it, since such threads stand in for the work a real machine does at or
// near dispatch level. A thread runs where the placement of its start says (a device's driver
// starts its threads on its board's processor).
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "k719sim/access_count.h"
#include "k719sim/handed_work.h"
#include "k719sim/kernel_control.h"
#include "k719sim/thread_priority.h"
#include "kernel_internal.h"
#include "lock_check.h"
#include "k719sim/mutex.h"

struct _OBJECT_TYPE {
    const char *name;
};

struct _KTHREAD {
    DISPATCHER_HEADER Header;  // signalled when the thread has ended
    std::atomic<long> refs{1};
    std::atomic<KPRIORITY> priority{8};
    bool system = false;
    // Where the thread runs, and whether a real-time priority puts it ahead of ordinary threads.
    sim::ThreadPlacement placement;
    PKSTART_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    NTSTATUS exit_status = STATUS_SUCCESS;
    // The host thread while it runs (0 once it has ended, as its number may be reused).
    sim::Mutex host_lock;
    pid_t host_tid K719_GUARDED_BY(host_lock) = 0;
};

namespace {
_OBJECT_TYPE g_thread_type{"Thread"};
POBJECT_TYPE g_thread_type_ptr = &g_thread_type;

// Threads may still run at exit; their synchronisation objects are never destroyed. They are
// made on first use, since a library's entry point may start a thread before this file's
// initialisers ran.
sim::Mutex &live_lock() {
    static auto *m = new sim::Mutex;
    return *m;
}
std::condition_variable &live_cv() {
    static auto *cv = new std::condition_variable;
    return *cv;
}
size_t g_live K719_GUARDED_BY(live_lock()) = 0;

void set_host_thread(_KTHREAD *t, pid_t tid) {
    sim::LockGuard<sim::Mutex> guard(t->host_lock);
    t->host_tid = tid;
}

// Threads the stand-in did not start get their object on first use; it goes with the thread.
struct ForeignThread {
    _KTHREAD *object = nullptr;
    ~ForeignThread() {
        if (!object) return;
        set_host_thread(object, 0);
        sim::kernel::thread_object_release(object);
    }
};
thread_local _KTHREAD *t_current = nullptr;
thread_local ForeignThread t_foreign;

_KTHREAD *new_thread_object() {
    auto *t = new _KTHREAD();
    t->Header.Type = 6;
    t->Header.SignalState = 0;
    t->Header.WaitListHead = nullptr;
    t->Header.WaitListTail = nullptr;
    return t;
}

void thread_main(_KTHREAD *t) {
    t_current = t;
    set_host_thread(t, gettid());
    pthread_setname_np(pthread_self(), "k719 system");
    sim::place_thread(0, t->placement, false);
    // The thread's access counter is taken here, not by its first register access on the frame path.
    sim::AccessCount::prepare_thread();
    {
        // The simulated hardware's work that this thread causes (a frame it commits) runs here
        // before the thread waits, instead of waking a thread of the hardware for it.
        sim::TakesHandedWork takes;
        const sim::kernel::lock_check::CallbackScope routine(sim::kernel::lock_check::kSystemThread);
        t->routine(t->context);
    }
    set_host_thread(t, 0);
    sim::kernel::signal_dispatcher_object(&t->Header);
    t_current = nullptr;
    sim::kernel::thread_object_release(t);
    sim::LockGuard<sim::Mutex> guard(live_lock());
    --g_live;
    live_cv().notify_all();
}
}  // namespace

POBJECT_TYPE *PsThreadType = &g_thread_type_ptr;

namespace sim::kernel {

void thread_object_release(void *thread) {
    auto *t = static_cast<_KTHREAD *>(thread);
    if (t->refs.fetch_sub(1) == 1) delete t;
}

size_t live_system_threads() {
    sim::LockGuard<sim::Mutex> guard(live_lock());
    return g_live;
}

void join_finished_system_threads() {
    sim::UniqueLock<sim::Mutex> guard(live_lock());
    live_cv().wait(guard.native(), []() K719_REQUIRES(live_lock()) { return g_live == 0; });
}

void join_system_threads_after_unload() {
    constexpr auto kGrace = std::chrono::seconds(60);
    sim::UniqueLock<sim::Mutex> guard(live_lock());
    if (!live_cv().wait_for(guard.native(), kGrace, []() K719_REQUIRES(live_lock()) { return g_live == 0; }))
        bugcheck(DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS, "system threads still run after the driver's unload",
                 g_live);
}

}  // namespace sim::kernel

using namespace sim::kernel;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
    require_irql_at_most(PASSIVE_LEVEL, "PsCreateSystemThread");
    if (NTSTATUS s = take_failure("PsCreateSystemThread"); !NT_SUCCESS(s)) return s;
    _KTHREAD *t = new_thread_object();
    t->system = true;
    t->routine = StartRoutine;
    t->context = StartContext;
    t->placement = sim::placement_for_new_threads();
    t->refs.store(2);  // the handle's and the running thread's
    *ThreadHandle = handle_insert(HandleKind::Thread, t);
    {
        sim::LockGuard<sim::Mutex> guard(live_lock());
        ++g_live;
    }
    std::thread(thread_main, t).detach();
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    if (!t_current || !t_current->system) return STATUS_INVALID_PARAMETER;
    t_current->exit_status = ExitStatus;
    return STATUS_SUCCESS;
}

PKTHREAD KeGetCurrentThread(void) {
    if (t_current) return t_current;
    if (!t_foreign.object) {
        t_foreign.object = new_thread_object();
        set_host_thread(t_foreign.object, gettid());
    }
    return t_foreign.object;
}

PETHREAD PsGetCurrentThread(void) { return KeGetCurrentThread(); }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    if (Priority < 0 || Priority > HIGH_PRIORITY) bugcheck(0x0000000C, "thread priority out of range", Priority);
    sim::LockGuard<sim::Mutex> guard(Thread->host_lock);
    const KPRIORITY old = Thread->priority.exchange(Priority);
    const bool ahead = Priority >= LOW_REALTIME_PRIORITY;
    if (Thread->host_tid != 0 && ahead != (old >= LOW_REALTIME_PRIORITY) && Thread->placement.ahead)
        sim::run_thread_ahead(Thread->host_tid, ahead);
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) { return Thread->priority.load(); }

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE,
                                   PVOID *Object, PVOID) {
    if (NTSTATUS s = take_failure("ObReferenceObjectByHandle"); !NT_SUCCESS(s)) return s;
    if (ObjectType != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
    auto *t = static_cast<_KTHREAD *>(handle_lookup(Handle, HandleKind::Thread));
    if (!t) return STATUS_INVALID_HANDLE;
    t->refs.fetch_add(1);
    *Object = t;
    return STATUS_SUCCESS;
}

void ObfReferenceObject(PVOID Object) { static_cast<_KTHREAD *>(Object)->refs.fetch_add(1); }
void ObfDereferenceObject(PVOID Object) { thread_object_release(Object); }
