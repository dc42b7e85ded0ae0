#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "k719_test/eventually.h"
#include "k719_test/temp_machine.h"
#include "k719sim/kernel_control.h"
#include "k719sim/registry_store.h"
#include "k719sim/wdf_control.h"
#include "wdf.h"

namespace {

struct COUNTER_CONTEXT {
    std::atomic<int> runs;
    std::atomic<int> level;
    std::atomic<int> started;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(COUNTER_CONTEXT, get_counter)

std::atomic<int> g_cleanups{0};
void count_cleanup(WDFOBJECT) { ++g_cleanups; }
NTSTATUS no_device_add(WDFDRIVER, PWDFDEVICE_INIT) { return STATUS_SUCCESS; }

class Framework : public ::testing::Test {
protected:
    void SetUp() override {
        sim::kernel::reset();
        UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\t");
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, no_device_add);
        ASSERT_EQ(WdfDriverCreate(&wdm_, &path, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_), STATUS_SUCCESS);
        PWDFDEVICE_INIT init = sim::wdf::create_device_init(driver_, "Machine\\Enum\\PCI\\DEV\\1");
        ASSERT_EQ(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device_), STATUS_SUCCESS);
        EXPECT_EQ(init, nullptr);
    }
    void TearDown() override {
        WdfObjectDelete(device_);
        sim::wdf::unload_driver(driver_);
        sim::wdf::drain();
        EXPECT_EQ(sim::wdf::live_objects(), 0);
    }
    k719_test::TempStateDir dir_;
    DRIVER_OBJECT wdm_{};
    WDFDRIVER driver_{};
    WDFDEVICE device_{};
};

void counting_dpc(WDFDPC dpc) {
    auto *c = get_counter(dpc);
    c->level = KeGetCurrentIrql();
    ++c->runs;
}

void counting_timer(WDFTIMER timer) {
    auto *c = get_counter(timer);
    c->level = KeGetCurrentIrql();
    ++c->runs;
}

void slow_timer(WDFTIMER timer) {
    ++get_counter(timer)->started;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++get_counter(timer)->runs;
}

}  // namespace

TEST_F(Framework, ChildrenAreDeletedWithTheirParentAndCleanupsRun) {
    g_cleanups = 0;
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, COUNTER_CONTEXT);
    a.ParentObject = device_;
    a.EvtCleanupCallback = count_cleanup;
    WDFOBJECT parent, child;
    ASSERT_EQ(WdfObjectCreate(&a, &parent), STATUS_SUCCESS);
    a.ParentObject = parent;
    ASSERT_EQ(WdfObjectCreate(&a, &child), STATUS_SUCCESS);
    EXPECT_NE(get_counter(child), nullptr);
    WdfObjectDelete(parent);
    EXPECT_EQ(g_cleanups.load(), 2);
}

TEST_F(Framework, DpcRunsAtDispatchLevelOnceWhileQueued) {
    WDF_DPC_CONFIG config;
    WDF_DPC_CONFIG_INIT(&config, counting_dpc);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, COUNTER_CONTEXT);
    WDFDPC dpc;
    EXPECT_EQ(WdfDpcCreate(&config, &a, &dpc), STATUS_WDF_PARENT_NOT_SPECIFIED);
    a.ParentObject = device_;
    ASSERT_EQ(WdfDpcCreate(&config, &a, &dpc), STATUS_SUCCESS);
    EXPECT_EQ(WdfDpcGetParentObject(dpc), static_cast<WDFOBJECT>(device_));
    KIRQL old;
    KeRaiseIrql(7, &old);  // as the interrupt routine does
    EXPECT_TRUE(WdfDpcEnqueue(dpc));
    KeLowerIrql(old);
    sim::wdf::drain();
    EXPECT_EQ(get_counter(dpc)->runs.load(), 1);
    EXPECT_EQ(get_counter(dpc)->level.load(), DISPATCH_LEVEL);
}

// A DPC runs in the thread that queued it, at dispatch level, once that thread leaves the
// interrupt's level; queued again while it runs, it runs once more there and never twice at once.
struct RerunDpc {
    std::atomic<int> runs{0};
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<bool> first_entered{false};
    std::atomic<bool> queued_again{false};
    std::thread::id queuer;
    std::atomic<int> runs_elsewhere{0};
    std::atomic<int> runs_at_other_levels{0};
};
RerunDpc *g_rerun = nullptr;

void rerun_dpc(WDFDPC) {
    RerunDpc &r = *g_rerun;
    const int now_inside = ++r.inside;
    int seen = r.most_inside.load();
    while (now_inside > seen && !r.most_inside.compare_exchange_weak(seen, now_inside)) {
    }
    if (std::this_thread::get_id() != r.queuer) ++r.runs_elsewhere;
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) ++r.runs_at_other_levels;
    if (++r.runs == 1) {
        r.first_entered = true;
        // Another thread queues it meanwhile.
        EXPECT_TRUE(k719_test::eventually([&] { return r.queued_again.load(); }));
    }
    --r.inside;
}

TEST_F(Framework, ADpcRunsWhereItWasQueuedAndOnceMoreWhenQueuedWhileItRuns) {
    RerunDpc r;
    r.queuer = std::this_thread::get_id();
    g_rerun = &r;
    WDF_DPC_CONFIG config;
    WDF_DPC_CONFIG_INIT(&config, rerun_dpc);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = device_;
    WDFDPC dpc;
    ASSERT_EQ(WdfDpcCreate(&config, &a, &dpc), STATUS_SUCCESS);
    std::thread other([&] {
        EXPECT_TRUE(k719_test::eventually([&] { return r.first_entered.load(); }));
        KIRQL old;
        KeRaiseIrql(8, &old);
        EXPECT_TRUE(WdfDpcEnqueue(dpc));   // queued again while it runs
        EXPECT_FALSE(WdfDpcEnqueue(dpc));  // and not twice
        KeLowerIrql(old);                  // it does not run here: it runs in the other thread
        r.queued_again = true;
    });
    KIRQL old;
    KeRaiseIrql(8, &old);
    EXPECT_TRUE(WdfDpcEnqueue(dpc));
    EXPECT_EQ(r.runs.load(), 0);  // not at the interrupt's level
    KeLowerIrql(old);
    other.join();
    EXPECT_EQ(r.runs.load(), 2);
    EXPECT_EQ(r.most_inside.load(), 1);
    EXPECT_EQ(r.runs_elsewhere.load(), 0);
    EXPECT_EQ(r.runs_at_other_levels.load(), 0);
    EXPECT_FALSE(WdfDpcCancel(dpc, TRUE));  // nothing queued any more
    g_rerun = nullptr;
}

TEST_F(Framework, PassiveTimerFiresStopsAndWaits) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, counting_timer);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, COUNTER_CONTEXT);
    a.ParentObject = device_;
    a.ExecutionLevel = WdfExecutionLevelPassive;
    WDFTIMER timer;
    ASSERT_EQ(WdfTimerCreate(&config, &a, &timer), STATUS_SUCCESS);
    auto *c = get_counter(timer);

    EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(5)));
    EXPECT_TRUE(k719_test::eventually([&] { return c->runs.load() != 0; }));
    EXPECT_EQ(c->runs.load(), 1);
    EXPECT_EQ(c->level.load(), PASSIVE_LEVEL);

    EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10000)));
    EXPECT_TRUE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10000)));  // re-armed while waiting
    EXPECT_TRUE(WdfTimerStop(timer, TRUE));
    EXPECT_FALSE(WdfTimerStop(timer, FALSE));
    EXPECT_EQ(c->runs.load(), 1);
}

TEST_F(Framework, StopWithWaitReturnsAfterARunningRoutine) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, slow_timer);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, COUNTER_CONTEXT);
    a.ParentObject = device_;
    a.ExecutionLevel = WdfExecutionLevelPassive;
    WDFTIMER timer;
    ASSERT_EQ(WdfTimerCreate(&config, &a, &timer), STATUS_SUCCESS);
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1));
    ASSERT_TRUE(k719_test::eventually([&] { return get_counter(timer)->started.load() != 0; }));
    ASSERT_EQ(get_counter(timer)->started.load(), 1) << "the routine runs (and sleeps) now";
    WdfTimerStop(timer, TRUE);
    EXPECT_EQ(get_counter(timer)->runs.load(), 1);
}

TEST_F(Framework, DeviceKeysLiveBelowTheInstanceKey) {
    WDFKEY key;
    ASSERT_EQ(WdfDeviceOpenRegistryKey(device_, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL, WDF_NO_OBJECT_ATTRIBUTES,
                                       &key),
              STATUS_SUCCESS);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"BaseNet");
    EXPECT_EQ(WdfRegistryAssignULong(key, &name, 16), STATUS_SUCCESS);
    ULONG v = 0;
    EXPECT_EQ(WdfRegistryQueryULong(key, &name, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 16u);
    UNICODE_STRING text = RTL_CONSTANT_STRING(u"Text"), value = RTL_CONSTANT_STRING(u"abc");
    EXPECT_EQ(WdfRegistryAssignUnicodeString(key, &text, &value), STATUS_SUCCESS);
    EXPECT_EQ(WdfRegistryQueryULong(key, &text, &v), STATUS_OBJECT_TYPE_MISMATCH);
    WdfRegistryClose(key);
    EXPECT_EQ(sim::registry::machine_store().get_value("Machine\\Enum\\PCI\\DEV\\1\\Device Parameters", "BaseNet"),
              sim::registry::Value::dword(16));
}
