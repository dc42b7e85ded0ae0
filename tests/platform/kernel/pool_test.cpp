#include <gtest/gtest.h>

#include "k719sim/kernel_control.h"
#include "ntddk.h"

constexpr ULONG kTag = 'tseT';

TEST(Pool, BlocksAreZeroedAndCountedPerTag) {
    sim::kernel::reset();
    auto before = sim::kernel::pool_outstanding(kTag);
    auto *p = static_cast<unsigned char *>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
    EXPECT_EQ(sim::kernel::pool_outstanding(kTag), before + 1);
    ExFreePoolWithTag(p, kTag);
    EXPECT_EQ(sim::kernel::pool_outstanding(kTag), before);
}

TEST(Pool, FailureInjection) {
    sim::kernel::reset();
    sim::kernel::pool_fail_after(2);
    void *a = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    void *b = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    void *c = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    void *d = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    ExFreePoolWithTag(a, kTag);
    ExFreePoolWithTag(b, kTag);
    ExFreePoolWithTag(d, kTag);
    sim::kernel::pool_fail_all(true);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), nullptr);
    sim::kernel::reset();
}

TEST(PoolDeathTest, MisuseStopsTheMachine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void *p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_DEATH(ExFreePoolWithTag(p, 'xxxx'), "another tag");
    ExFreePoolWithTag(p, kTag);
    KIRQL old;
    EXPECT_DEATH(
        {
            KeRaiseIrql(5, &old);
            ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
        },
        "STOP");
}
