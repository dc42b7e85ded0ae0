#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "k719_test/effective_priority.h"
#include "k719sim/handed_work.h"
#include "k719sim/kernel_control.h"
#include "k719sim/thread_priority.h"
#include "ntddk.h"

namespace {
LARGE_INTEGER ms(LONGLONG n) {
    LARGE_INTEGER t;
    t.QuadPart = -n * 10000;
    return t;
}
}  // namespace

TEST(Events, SynchronizationEventReleasesOneWaiterAndResets) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeSetEvent(&e, 0, FALSE);
    KeSetEvent(&e, 0, FALSE);  // a second signal folds into the first
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST(Events, NotificationEventReleasesAllWaitersAndStaysSet) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    std::atomic<int> woken{0};
    std::thread a([&] { KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), ++woken; });
    std::thread b([&] { KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), ++woken; });
    KeSetEvent(&e, 0, FALSE);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(KeReadStateEvent(&e), 1);
    KeClearEvent(&e);
    EXPECT_EQ(KeReadStateEvent(&e), 0);
}

TEST(Events, WaitForAnyReportsTheFirstSignalledAndTimesOut) {
    KEVENT stop, trigger;
    KeInitializeEvent(&stop, SynchronizationEvent, FALSE);
    KeInitializeEvent(&trigger, SynchronizationEvent, FALSE);
    PVOID objects[2] = {&stop, &trigger};
    LARGE_INTEGER t = ms(20);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &t, nullptr), STATUS_TIMEOUT);
    std::thread setter([&] { KeSetEvent(&trigger, 0, FALSE); });
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_1);
    setter.join();
    KeSetEvent(&stop, 0, FALSE);
    KeSetEvent(&trigger, 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0);  // the first object wins when both are set
}

// Signals pass back and forth between two threads, one of them waiting for any of two events:
// a lost wake-up would leave a wait to its limit.
TEST(Events, SignalsPassBetweenThreadsWithoutALostWakeUp) {
    KEVENT stop, ping, pong;
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    constexpr int kRounds = 20000;
    std::atomic<int> limits_reached{0};
    std::thread echo([&] {
        PVOID objects[2] = {&stop, &ping};
        for (;;) {
            LARGE_INTEGER t = ms(10000);
            const NTSTATUS s = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &t, nullptr);
            if (s == STATUS_WAIT_0) return;
            if (s == STATUS_TIMEOUT) ++limits_reached;
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        KeSetEvent(&ping, 0, FALSE);
        LARGE_INTEGER t = ms(10000);
        if (KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, &t) == STATUS_TIMEOUT) ++limits_reached;
    }
    KeSetEvent(&stop, 0, FALSE);
    echo.join();
    EXPECT_EQ(limits_reached.load(), 0);
}

// A waiter may free its event as soon as its wait returns, while the thread that set it is
// still returning from the set.
TEST(Events, AnEventMayGoAsSoonAsTheWaitForItReturns) {
    for (int i = 0; i < 2000; ++i) {
        auto *e = new KEVENT;
        KeInitializeEvent(e, i % 2 ? NotificationEvent : SynchronizationEvent, FALSE);
        std::atomic<PKEVENT> shared{e};
        std::thread setter([&] { KeSetEvent(shared.load(), 0, FALSE); });
        EXPECT_EQ(KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        delete e;
        setter.join();
    }
}

TEST(FastMutex, ExcludesAndRaisesToApcLevel) {
    FAST_MUTEX m;
    ExInitializeFastMutex(&m);
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            ExAcquireFastMutex(&m);
            EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
            ++counter;
            ExReleaseFastMutex(&m);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 4000);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ExAcquireFastMutex(&m);
    EXPECT_FALSE(std::async(std::launch::async, [&] { return ExTryToAcquireFastMutex(&m); }).get());
    ExReleaseFastMutex(&m);
}

constexpr ULONG kWaitedFor = 0x80000000u;  // the mark of waiters in a fast mutex's word

// A thread parked on a held mutex is woken by its release, also when another thread failed to
// take the mutex meanwhile (the failed try must not hide the waiter from the release).
TEST(FastMutex, AWaiterIsWokenAfterAFailedTry) {
    auto *m = new FAST_MUTEX;
    ExInitializeFastMutex(m);
    ExAcquireFastMutex(m);
    std::promise<void> taken;
    std::future<void> done = taken.get_future();
    std::thread([m, &taken] {
        ExAcquireFastMutex(m);
        ExReleaseFastMutex(m);
        taken.set_value();
    }).detach();
    // The holder's record shows when the other thread waits for it.
    const auto waited_for = [m] { return (static_cast<ULONG>(std::atomic_ref<LONG>(m->Count).load()) & kWaitedFor) != 0; };
    ASSERT_TRUE(k719_test::eventually(waited_for));
    EXPECT_FALSE(std::async(std::launch::async, [m] { return ExTryToAcquireFastMutex(m); }).get());
    ExReleaseFastMutex(m);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the waiter was not woken";
    delete m;  // kept when the waiter still sleeps on it
}

// An application thread that holds a mutex which a thread running ahead of ordinary threads
// waits for runs at the waiter's priority until it releases the mutex, so that ordinary threads
// cannot keep it, and so the waiter, off the processor.
TEST(FastMutex, TheHolderRunsAtThePriorityOfAWaiterAheadOfIt) {
    FAST_MUTEX m;
    ExInitializeFastMutex(&m);
    k719_test::expect_the_holder_runs_at_a_waiters_priority([&] { ExAcquireFastMutex(&m); },
                                                            [&] { ExReleaseFastMutex(&m); });
}

// Many threads contend, some parking, one only trying: every increment is counted once.
TEST(FastMutex, ContendedAndTriedCountsEveryTurn) {
    FAST_MUTEX m;
    ExInitializeFastMutex(&m);
    long counter = 0;
    long taken_by_trier = 0;
    std::atomic<bool> done{false};
    std::thread trier([&] {
        while (!done.load())
            if (ExTryToAcquireFastMutex(&m)) {
                ++counter;
                ++taken_by_trier;
                ExReleaseFastMutex(&m);
            }
    });
    auto work = [&] {
        for (int i = 0; i < 3000; ++i) {
            ExAcquireFastMutex(&m);
            ++counter;
            if (i % 100 == 0) std::this_thread::yield();  // others park meanwhile
            ExReleaseFastMutex(&m);
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back(work);
    for (auto &w : workers) w.join();
    done = true;
    trier.join();
    EXPECT_EQ(counter, 9000 + taken_by_trier);
}

TEST(SpinLock, RaisesToDispatchAndRestores) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SyncDeathTest, LevelRulesAreEnforced) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FAST_MUTEX m;
    ExInitializeFastMutex(&m);
    EXPECT_DEATH(
        {
            ExAcquireFastMutex(&m);
            ExAcquireFastMutex(&m);
        },
        "acquired twice");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExAcquireFastMutex(&m);
        },
        "STOP");
    EXPECT_DEATH(
        {
            KEVENT e;
            KeInitializeEvent(&e, NotificationEvent, FALSE);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
        },
        "STOP");
}

namespace {
void thread_body(PVOID ctx) {
    auto *e = static_cast<KEVENT *>(ctx);
    KeSetPriorityThread(KeGetCurrentThread(), 20);
    KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
}  // namespace

TEST(SystemThreads, HandleReferenceAndTermination) {
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, thread_body, &go), STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
    KeSetEvent(&go, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeQueryPriorityThread(static_cast<PKTHREAD>(thread)), 20);
    ObDereferenceObject(thread);
    sim::kernel::join_finished_system_threads();
    EXPECT_EQ(sim::kernel::live_system_threads(), 0u);

    sim::kernel::inject_failure("PsCreateSystemThread", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, thread_body, &go),
              STATUS_INSUFFICIENT_RESOURCES);
}

namespace {
// Work handed to a system thread that sets the event the thread then waits for: the thread
// waits for ever unless the work runs before it sleeps.
struct SetsEvent final : sim::HandedWork {
    KEVENT event;
    std::atomic<int> runs{0};
    std::atomic<bool> handed{false};
    std::thread::id ran_in, thread;
    SetsEvent() { KeInitializeEvent(&event, NotificationEvent, FALSE); }
    ~SetsEvent() { wait_until_not_handed(); }
    void run_handed() override {
        ran_in = std::this_thread::get_id();
        ++runs;
        KeSetEvent(&event, 0, FALSE);
    }
};

void hand_work_then_wait(PVOID ctx) {
    auto *w = static_cast<SetsEvent *>(ctx);
    w->thread = std::this_thread::get_id();
    w->handed = sim::hand_to_this_thread(*w) && sim::hand_to_this_thread(*w);  // runs once however often
    KeWaitForSingleObject(&w->event, Executive, KernelMode, FALSE, nullptr);
}
}  // namespace

// The simulated hardware hands a system thread the work the thread caused (a frame it committed);
// the thread runs it before it waits, in its own thread, once. A thread the kernel did not start
// takes no such work.
TEST(SystemThreads, RunTheWorkHandedToThemBeforeTheyWait) {
    SetsEvent work;
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, hand_work_then_wait, &work),
              STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(h);
    LARGE_INTEGER limit = ms(30000);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    if (work.runs == 0) KeSetEvent(&work.event, 0, FALSE);  // lets a failing thread end
    sim::kernel::join_finished_system_threads();
    EXPECT_TRUE(work.handed.load());
    EXPECT_EQ(work.runs.load(), 1);
    EXPECT_EQ(work.ran_in, work.thread);
    EXPECT_FALSE(sim::hand_to_this_thread(work));
}

namespace {
// The host's scheduling of a thread: its policy and nice value.
std::pair<int, int> host_scheduling(pid_t tid) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return {sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK, errno == 0 ? nice : INT_MIN};
}

struct PriorityProbe {
    KEVENT step, done;
    std::pair<int, int> seen[3];
};

void report_scheduling(PVOID context) {
    auto *p = static_cast<PriorityProbe *>(context);
    for (auto &seen : p->seen) {
        seen = host_scheduling(gettid());
        KeSetEvent(&p->done, 0, FALSE);
        KeWaitForSingleObject(&p->step, Executive, KernelMode, FALSE, nullptr);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}
}  // namespace

TEST(SystemThreads, ARealTimePriorityRunsTheHostThreadAheadWhereTheHostAllows) {
    bool allowed = false;  // whether this run may raise a thread at all
    std::thread([&] { allowed = sim::run_thread_ahead(0, true); }).join();

    PriorityProbe probe;
    KeInitializeEvent(&probe.step, SynchronizationEvent, FALSE);
    KeInitializeEvent(&probe.done, SynchronizationEvent, FALSE);
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, report_scheduling, &probe),
              STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(h);
    auto *t = static_cast<PKTHREAD>(thread);
    KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
    KeSetPriorityThread(t, LOW_REALTIME_PRIORITY);
    KeSetEvent(&probe.step, 0, FALSE);
    KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
    KeSetPriorityThread(t, 8);
    KeSetEvent(&probe.step, 0, FALSE);
    KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(&probe.step, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The priority of a thread that has ended is only recorded: its number may name another.
    EXPECT_EQ(KeSetPriorityThread(t, LOW_REALTIME_PRIORITY), 8);
    EXPECT_EQ(KeQueryPriorityThread(t), LOW_REALTIME_PRIORITY);
    ObDereferenceObject(thread);

    const auto [ordinary, raised, lowered] = probe.seen;
    EXPECT_EQ(raised != ordinary, allowed);
    if (allowed) {
        EXPECT_TRUE(raised.first == SCHED_RR || raised.second < ordinary.second);
    }
    EXPECT_EQ(lowered, ordinary);
}

TEST(Time, PerformanceCounterAndTimerResolution) {
    sim::kernel::reset();
    LARGE_INTEGER f;
    LARGE_INTEGER a = KeQueryPerformanceCounter(&f);
    EXPECT_EQ(f.QuadPart, 10000000);
    LARGE_INTEGER b = KeQueryPerformanceCounter(nullptr);
    EXPECT_GE(b.QuadPart, a.QuadPart);
    sim::kernel::set_performance_frequency(1ull << 34);
    KeQueryPerformanceCounter(&f);
    EXPECT_EQ(f.QuadPart, 1ll << 34);
    EXPECT_EQ(ExSetTimerResolution(100000, TRUE), 100000u);
    EXPECT_EQ(sim::kernel::timer_resolution_held(), 100000u);
    ExSetTimerResolution(100000, FALSE);
    EXPECT_EQ(sim::kernel::timer_resolution_held(), 0u);
    sim::kernel::reset();
}
