#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "k719_test/eventually.h"
#include "osif_fixture.h"

namespace {
struct Worker {
    KEVENT release;  // the routine waits for it on its first run
    std::atomic<int> runs{0};
    std::atomic<int> priority{-1};
    std::atomic<bool> entered{false};
};

void routine(PVOID arg) {
    auto *w = static_cast<Worker *>(arg);
    w->priority = KeQueryPriorityThread(KeGetCurrentThread());
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    if (w->runs.fetch_add(1) == 0) {
        w->entered = true;
        KeWaitForSingleObject(&w->release, Executive, KernelMode, FALSE, nullptr);
    }
}

void wait_for(const std::function<bool()> &done) { EXPECT_TRUE(k719_test::eventually(done)); }
}  // namespace

TEST_F(OsifTest, TriggersDuringARunFoldIntoOneFurtherRun) {
    Worker w;
    KeInitializeEvent(&w.release, NotificationEvent, FALSE);
    WDFDPC dpc;
    ASSERT_EQ(osif_dpc_create(&dpc, routine, &w, device_), STATUS_SUCCESS);
    EXPECT_EQ(WdfDpcGetParentObject(dpc), static_cast<WDFOBJECT>(device_));
    ASSERT_EQ(osif_dpc_trigger(dpc), STATUS_SUCCESS);
    wait_for([&] { return w.entered.load(); });
    for (int i = 0; i < 10; ++i) EXPECT_EQ(osif_dpc_trigger(dpc), STATUS_SUCCESS);
    KeSetEvent(&w.release, 0, FALSE);
    wait_for([&] { return w.runs.load() >= 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(w.runs.load(), 2);
    EXPECT_EQ(w.priority.load(), 16);
    EXPECT_EQ(osif_dpc_destroy(dpc), STATUS_SUCCESS);
    EXPECT_EQ(osif_dpc_trigger(dpc), STATUS_UNSUCCESSFUL);
    // The worker's object is signalled just before its host thread ends.
    sim::kernel::join_finished_system_threads();
    EXPECT_EQ(sim::kernel::live_system_threads(), 0u);
}

TEST_F(OsifTest, WorkerThreadTakesTheConfiguredPriority) {
    osif_thread_priority = 31;
    Worker w;
    KeInitializeEvent(&w.release, NotificationEvent, TRUE);
    WDFDPC dpc;
    ASSERT_EQ(osif_dpc_create(&dpc, routine, &w, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(WdfDpcGetParentObject(dpc), static_cast<WDFOBJECT>(device_));  // osif_parent_device
    osif_dpc_trigger(dpc);
    wait_for([&] { return w.runs.load() == 1; });
    EXPECT_EQ(w.priority.load(), 31);
    osif_dpc_destroy(dpc);
}

TEST_F(OsifTest, TriggerFromInterruptLevelRunsTheRoutineInItsThread) {
    Worker w;
    KeInitializeEvent(&w.release, NotificationEvent, TRUE);
    WDFDPC dpc;
    ASSERT_EQ(osif_dpc_create(&dpc, routine, &w, device_), STATUS_SUCCESS);
    KIRQL old;
    KeRaiseIrql(9, &old);
    EXPECT_EQ(osif_dpc_trigger(dpc), STATUS_SUCCESS);
    KeLowerIrql(old);
    wait_for([&] { return w.runs.load() == 1; });
    EXPECT_EQ(w.runs.load(), 1);
    osif_dpc_destroy(dpc);
}

TEST_F(OsifTest, FailedCreationReportsUnsuccessful) {
    Worker w;
    WDFDPC dpc;
    sim::kernel::inject_failure("WdfDpcCreate", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(osif_dpc_create(&dpc, routine, &w, device_), STATUS_UNSUCCESSFUL);
    sim::kernel::inject_failure("PsCreateSystemThread", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(osif_dpc_create(&dpc, routine, &w, device_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(osif_dpc_trigger(dpc), STATUS_UNSUCCESSFUL);
    sim::kernel::inject_failure("ObReferenceObjectByHandle", STATUS_INVALID_HANDLE);
    EXPECT_EQ(osif_dpc_create(&dpc, routine, &w, device_), STATUS_UNSUCCESSFUL);
    sim::kernel::join_finished_system_threads();  // the started thread was stopped again
}

TEST_F(OsifTest, FlushReturnsOnlyAfterTheRunUnderWayHasEnded) {
    Worker w;
    KeInitializeEvent(&w.release, NotificationEvent, FALSE);
    WDFDPC dpc;
    ASSERT_EQ(osif_dpc_create(&dpc, routine, &w, device_), STATUS_SUCCESS);
    ASSERT_EQ(osif_dpc_trigger(dpc), STATUS_SUCCESS);
    wait_for([&] { return w.entered.load(); });
    ASSERT_TRUE(w.entered.load());
    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
        osif_dpc_flush(dpc);
        flushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(flushed.load()) << "the run under way has not ended";
    KeSetEvent(&w.release, 0, FALSE);
    flusher.join();
    EXPECT_EQ(w.runs.load(), 2) << "the flush's own run follows the one it waited for";
    osif_dpc_flush(dpc);  // idle: returns after one more run
    EXPECT_EQ(w.runs.load(), 3);
    osif_dpc_destroy(dpc);
    osif_dpc_flush(dpc);  // no thread: returns at once
}
