// The lock checker of the kernel stand-in: each fault planted below stops the machine with a
// report that names the sites that took the locks; the orders and hand-overs a driver may use do
// not.
#include <gtest/gtest.h>

#include <thread>

#include "deferred_call.h"
#include "k719sim/kernel_control.h"
#include "ntddk.h"

namespace {

// Locks of one class come from one line: each ExInitializeFastMutex and KeInitializeSpinLock
// call below makes a class of its own, and the calls in a loop make one class for all.
struct Card {
    FAST_MUTEX mutex;
    FAST_MUTEX nets[2];
    KSPIN_LOCK spin;
};

void make_card(Card &c) {
    ExInitializeFastMutex(&c.mutex);
    for (FAST_MUTEX &n : c.nets) ExInitializeFastMutex(&n);
    KeInitializeSpinLock(&c.spin);
}

void take_card_then_net(Card &c, int net) {
    ExAcquireFastMutex(&c.mutex);
    ExAcquireFastMutex(&c.nets[net]);
    ExReleaseFastMutex(&c.nets[net]);
    ExReleaseFastMutex(&c.mutex);
}

void take_net_then_card(Card &c, int net) {
    ExAcquireFastMutex(&c.nets[net]);
    ExAcquireFastMutex(&c.mutex);
    ExReleaseFastMutex(&c.mutex);
    ExReleaseFastMutex(&c.nets[net]);
}

// One thread takes the card mutex, then a net's; later another takes a net's mutex, then the card
// mutex. Nothing deadlocks in this run: the order alone is reported.
void inversion_across_threads() {
    static Card c;
    make_card(c);
    std::thread(take_card_then_net, std::ref(c), 0).join();
    take_net_then_card(c, 0);
}

// The order seen on one card holds for another: the classes are the same lines.
void inversion_across_instances() {
    static Card one, two;
    make_card(one);
    make_card(two);
    take_card_then_net(one, 1);
    take_net_then_card(two, 0);
}

void take_net_then_spin(Card &c) {
    KIRQL old;
    ExAcquireFastMutex(&c.nets[0]);
    KeAcquireSpinLock(&c.spin, &old);
    KeReleaseSpinLock(&c.spin, old);
    ExReleaseFastMutex(&c.nets[0]);
}

void inversion_through_a_chain_of_mutexes() {
    static FAST_MUTEX first, second, third;
    ExInitializeFastMutex(&first);
    ExInitializeFastMutex(&second);
    ExInitializeFastMutex(&third);
    ExAcquireFastMutex(&first);
    ExAcquireFastMutex(&second);
    ExReleaseFastMutex(&second);
    ExReleaseFastMutex(&first);
    ExAcquireFastMutex(&second);
    ExAcquireFastMutex(&third);
    ExReleaseFastMutex(&third);
    ExReleaseFastMutex(&second);
    ExAcquireFastMutex(&third);
    ExAcquireFastMutex(&first);
}

void two_nets_at_once() {
    static Card c;
    make_card(c);
    ExAcquireFastMutex(&c.nets[0]);
    ExAcquireFastMutex(&c.nets[1]);
}

void release_of_another_threads_mutex() {
    static Card c;
    make_card(c);
    std::thread([] { ExAcquireFastMutex(&c.mutex); }).join();
    ExReleaseFastMutex(&c.mutex);
}

void release_of_a_spin_lock_not_held() {
    static Card c;
    make_card(c);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLockFromDpcLevel(&c.spin);
}

void fast_mutexes_released_out_of_order() {
    static Card c;
    make_card(c);
    ExAcquireFastMutex(&c.mutex);
    ExAcquireFastMutex(&c.nets[0]);
    ExReleaseFastMutex(&c.mutex);
}

void wait_holding_a_spin_lock() {
    static Card c;
    make_card(c);
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    KIRQL old;
    KeAcquireSpinLock(&c.spin, &old);
    KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
}

void fast_mutex_inside_a_spin_lock() {
    static Card c;
    make_card(c);
    KIRQL old;
    KeAcquireSpinLock(&c.spin, &old);
    ExAcquireFastMutex(&c.mutex);
}

void level_lowered_under_a_spin_lock() {
    static Card c;
    make_card(c);
    KIRQL old;
    KeAcquireSpinLock(&c.spin, &old);
    KeLowerIrql(PASSIVE_LEVEL);
}

void thread_routine_keeping_a_mutex(PVOID context) { ExAcquireFastMutex(static_cast<PFAST_MUTEX>(context)); }

void system_thread_returning_with_a_mutex() {
    static Card c;
    make_card(c);
    HANDLE h;
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, thread_routine_keeping_a_mutex, &c.mutex);
    sim::kernel::join_finished_system_threads();
}

void keep_a_spin_lock(PKSPIN_LOCK lock) { KeAcquireSpinLockAtDpcLevel(lock); }

struct DpcKeepingASpinLock final : sim::kernel::DeferredCall {
    PKSPIN_LOCK lock = nullptr;
    void run() override { keep_a_spin_lock(lock); }
    void hold() override {}
    void release() override {}
};

void dpc_returning_with_a_spin_lock() {
    static Card c;
    make_card(c);
    static DpcKeepingASpinLock dpc;
    dpc.lock = &c.spin;
    dpc.queue();  // runs here, at once
}

struct Planted {
    const char *fault;
    void (*plant)();
    const char *report;  // what the report must hold: the rule and the sites that took the locks
};

// Sites are checked by the functions that took the locks, which the report names where the
// build can name functions.
const Planted kPlanted[] = {
    {"inversion across threads", inversion_across_threads,
     "lock order inverted.*taken at .*take_net_then_card.*this thread holds.*taken at .*take_net_then_card"
     ".*opposite order was seen before.*take_card_then_net.*take_card_then_net"},
    {"inversion across instances of the classes", inversion_across_instances,
     "lock order inverted.*take_net_then_card.*opposite order.*take_card_then_net"},
    {"inversion through a chain of three classes", inversion_through_a_chain_of_mutexes,
     "lock order inverted.*opposite order was seen before.*held a lock of.*took a lock of.*held a lock of"},
    {"two locks of one class", two_nets_at_once, "two locks of one class held at once.*two_nets_at_once"},
    {"fast mutex released by another thread", release_of_another_threads_mutex,
     "released by a thread that does not hold it.*release_of_another_threads_mutex.*held by another thread"},
    {"spin lock released that is not held", release_of_a_spin_lock_not_held,
     "released by a thread that does not hold it.*release_of_a_spin_lock_not_held"},
    {"fast mutexes released out of order", fast_mutexes_released_out_of_order,
     "fast mutex released before one taken after it.*fast_mutexes_released_out_of_order"},
    {"wait while a spin lock is held", wait_holding_a_spin_lock,
     "KeWaitForSingleObject is called at level 2.*spin locks this thread holds.*wait_holding_a_spin_lock"},
    {"fast mutex inside a spin lock", fast_mutex_inside_a_spin_lock,
     "ExAcquireFastMutex is called at level 2.*spin locks this thread holds.*fast_mutex_inside_a_spin_lock"},
    {"level lowered under a spin lock", level_lowered_under_a_spin_lock,
     "level lowered below that of a held spin lock.*level_lowered_under_a_spin_lock"},
    {"system thread's routine returns holding a mutex", system_thread_returning_with_a_mutex,
     "still held when a callback returns.*the system thread's routine.*thread_routine_keeping_a_mutex"},
    {"DPC returns holding a spin lock", dpc_returning_with_a_spin_lock,
     "still held when a callback returns.*a DPC returns.*keep_a_spin_lock"},
};

}  // namespace

TEST(LockCheckDeathTest, EachPlantedFaultStopsTheMachineWithItsSites) {
    if (!sim::kernel::lock_checker_on()) GTEST_SKIP() << "the lock checker is off in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Planted &p : kPlanted) {
        SCOPED_TRACE(p.fault);
        EXPECT_DEATH(p.plant(), p.report);
    }
}

namespace {
// A callee lets go of its caller's net mutex for a wait and takes it back.
void let_go_for_a_wait(PFAST_MUTEX net) {
    ExReleaseFastMutex(net);
    LARGE_INTEGER moment;
    moment.QuadPart = -1;
    KeDelayExecutionThread(KernelMode, FALSE, &moment);
    ExAcquireFastMutex(net);
}

// ...while its caller still holds a lock that comes after the net mutex: letting go of the net
// mutex first leaves the later one held below the level it needs, and taking the net mutex back
// would invert their order.
void let_go_under_a_later_lock() {
    static Card c;
    static FAST_MUTEX card_level;
    make_card(c);
    ExInitializeFastMutex(&card_level);
    ExAcquireFastMutex(&c.nets[0]);
    ExAcquireFastMutex(&card_level);
    let_go_for_a_wait(&c.nets[0]);
}
}  // namespace

// What the driver does and the checker must let pass: the same order again, a try against the
// order (a try cannot wait), and a callee that lets go of its caller's mutex for a wait and
// takes it back under the locks that come before it.
TEST(LockCheck, DocumentedOrdersTriesAndLetGoesPass) {
    static Card c;
    make_card(c);
    take_card_then_net(c, 0);
    take_card_then_net(c, 1);
    take_net_then_spin(c);

    ExAcquireFastMutex(&c.nets[0]);
    ASSERT_TRUE(ExTryToAcquireFastMutex(&c.mutex));  // a try cannot wait: no order net -> card
    ExReleaseFastMutex(&c.mutex);
    ExReleaseFastMutex(&c.nets[0]);

    ExAcquireFastMutex(&c.mutex);
    ExAcquireFastMutex(&c.nets[1]);
    let_go_for_a_wait(&c.nets[1]);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    ExReleaseFastMutex(&c.nets[1]);
    ExReleaseFastMutex(&c.mutex);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(LockCheckDeathTest, LettingGoOfTheCallersMutexUnderALaterLockStops) {
    if (!sim::kernel::lock_checker_on()) GTEST_SKIP() << "the lock checker is off in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(let_go_under_a_later_lock(),
                 "fast mutex released before one taken after it.*let_go_for_a_wait.*let_go_under_a_later_lock");
}
