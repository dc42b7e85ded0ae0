#include <atomic>
#include <chrono>
#include <thread>

#include "k719_test/eventually.h"
#include "osif_fixture.h"

namespace {
struct Fired {
    std::atomic<int> count{0};
    std::atomic<int> level{-1};
    std::atomic<bool> slow{false};
    std::atomic<bool> started{false};
};

void on_timer(PVOID arg) {
    auto *f = static_cast<Fired *>(arg);
    f->level = KeGetCurrentIrql();
    f->started = true;
    if (f->slow) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ++f->count;
}

void wait_count(const Fired &f, int n) { EXPECT_TRUE(k719_test::eventually([&] { return f.count.load() >= n; })); }
}  // namespace

TEST_F(OsifTest, TimerFiresOnceAtPassiveLevelAndCancels) {
    Fired f;
    OSIF_TIMER t{};
    ASSERT_EQ(osif_timer_ops.timer_create(&t, on_timer, &f, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(WdfTimerGetParentObject(t.wdf_timer), static_cast<WDFOBJECT>(device_));
    EXPECT_EQ(osif_timer_ops.timer_set(&t, 5), STATUS_SUCCESS);
    wait_count(f, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(f.count.load(), 1);
    EXPECT_EQ(f.level.load(), PASSIVE_LEVEL);

    EXPECT_EQ(osif_timer_ops.timer_set(&t, 30), STATUS_SUCCESS);
    EXPECT_EQ(osif_timer_ops.timer_set(&t, 0), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(f.count.load(), 1);

    ULONG left = 99;
    EXPECT_EQ(osif_timer_ops.timer_remaining(&t, &left), STATUS_SUCCESS);
    EXPECT_EQ(left, 0u);
    long before = sim::wdf::live_objects();
    EXPECT_EQ(osif_timer_ops.timer_destroy(&t), STATUS_SUCCESS);
    EXPECT_EQ(sim::wdf::live_objects(), before - 1);  // the timer does not wait for its device to go
    EXPECT_EQ(t.wdf_timer, nullptr);
}

TEST_F(OsifTest, DestroyReturnsAfterARunningRoutine) {
    Fired f;
    f.slow = true;
    OSIF_TIMER t{};
    ASSERT_EQ(osif_timer_create(&t, on_timer, &f, nullptr), STATUS_SUCCESS);
    osif_timer_set(&t, 1);
    // Destroy while the routine runs, however late its thread gets to it.
    ASSERT_TRUE(k719_test::eventually([&] { return f.started.load(); }));
    EXPECT_EQ(osif_timer_destroy(&t), STATUS_SUCCESS);
    EXPECT_EQ(f.count.load(), 1);
}

TEST_F(OsifTest, TimerCreationFailureIsUnsuccessful) {
    Fired f;
    OSIF_TIMER t{};
    sim::kernel::inject_failure("WdfTimerCreate", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(osif_timer_create(&t, on_timer, &f, nullptr), STATUS_UNSUCCESSFUL);
}
