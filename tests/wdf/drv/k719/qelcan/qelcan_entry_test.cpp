/*
 * Runs the driver's start and unload against a simulated kernel and registry, and checks the
 * globals, the trace output and the system resources they leave behind. A test first stores
 * registry parameters, the system version or a failure to inject, then calls start, and in some
 * cases unload. The parameters have to be stored before the start, because they are read there.
 * The trace mask decides which lines appear, so a test of the output sets it to the level it
 * needs. The driver's settings are globals, and a test that starts more than once sets the one it
 * checks back before each start.
 */
#include "qelcan_fixture.h"

// Device add belongs to the driver frame; the driver start only registers it.
NTSTATUS QelcanEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT) { return STATUS_SUCCESS; }

using sim::registry::Value;

// With no parameters stored nothing is traced, the priority is 16 and no timer resolution is
// requested.
TEST_F(DriverStart, WithoutParametersTheInitialValuesStay) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(osif_trace_mask, 0u);
    EXPECT_EQ(osif_thread_priority, 16);
    EXPECT_EQ(qelcan_timer_resolution, 0u);
    EXPECT_EQ(sim::kernel::timer_resolution_held(), 0u);
    EXPECT_TRUE(sim::kernel::tracing_registered());
    // Opened before the unload so that a line about the system tick would show if it were printed;
    // with mask 0 its absence would prove nothing.
    osif_trace_mask = 0xFF;
    unload();
    EXPECT_FALSE(out_.contains("Systick back to normal"));
    EXPECT_FALSE(sim::kernel::tracing_registered());
}

// A registry value with its type and bytes, and the priority the start makes of it.
struct PrioCase {
    Value stored;
    LONG expected;
};

class ThreadPriority : public DriverStart, public ::testing::WithParamInterface<PrioCase> {};

// 31 is the highest thread priority of the system, so 32 is the first value refused; 0 is within
// the range and taken.
TEST_P(ThreadPriority, ValueBelow32IsTakenAnythingElseGives16) {
    set_parameter("SystemThreadPrio", GetParam().stored);
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(osif_thread_priority, GetParam().expected);
}

// Four bytes of binary data have the right length but the wrong type, and so has type 11, a 64-bit
// number; both count as absent although they hold a 5.
INSTANTIATE_TEST_SUITE_P(Values, ThreadPriority,
                         ::testing::Values(PrioCase{Value::dword(31), 31}, PrioCase{Value::dword(32), 16},
                                           PrioCase{Value::dword(0xFFFFFFFF), 16}, PrioCase{Value::dword(0), 0},
                                           // Values of another type or shorter than 4 bytes count as absent.
                                           PrioCase{Value::sz(u"5"), 16}, PrioCase{Value::binary({5, 0}), 16},
                                           PrioCase{Value::binary({5, 0, 0, 0}), 16},
                                           PrioCase{Value{11, {5, 0, 0, 0, 0, 0, 0, 0}}, 16}));

// The stored 10000 is multiplied by 10 before it is requested. Comparing the whole output shows
// that mask 0x20 lets the tick line through and nothing else of the start.
TEST_F(DriverStart, TraceMaskGatesTheLinesFromTheMomentItIsRead) {
    set_parameter("TraceMask", Value::dword(0x20));
    set_parameter("LowLatencyTimer", Value::dword(10000));
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(osif_trace_mask, 0x20u);
    EXPECT_EQ(qelcan_timer_resolution, 100000u);
    EXPECT_EQ(sim::kernel::timer_resolution_held(), 100000u);
    EXPECT_EQ(out_.text(), "K719 - System Tick set to 100000 (100000) ns\n");
    // Leaves the output of the unload alone for the next comparison.
    out_.clear();
    unload();
    EXPECT_EQ(out_.text(), "K719: Systick back to normal\n");
    EXPECT_EQ(sim::kernel::timer_resolution_held(), 0u);
}

// Mask 0x3 joins two levels: three banner lines, which level 0x2 shows by itself in the next test,
// and four lines for the settings and the exit.
TEST_F(DriverStart, BannerAndSettingLinesAtTheirLevels) {
    set_parameter("TraceMask", Value::dword(0x3));
    set_parameter("SystemThreadPrio", Value::dword(20));
    set_parameter("LowLatencyTimer", Value::dword(0));
    ASSERT_EQ(start(), STATUS_SUCCESS);
    auto lines = out_.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "K719 - Debug Trace Mask configured to: 00000003");
    EXPECT_EQ(lines[1], "K719 - Backend priority configured to: 20");
    EXPECT_EQ(lines[2], "K719 - SysTick configured to: 0");
    EXPECT_EQ(lines[3], "K719 - QEL GmbH CAN Device Driver V4.2.1 (Release)");
    // Checks the beginning alone, since the build time differs from build to build.
    EXPECT_EQ(lines[4].rfind("K719 - Built @ ", 0), 0u);
    EXPECT_EQ(lines[5], "K719 - Based on Kernel Mode Driver Framework version 1.9");
    EXPECT_EQ(lines[6], "K719 - DriverEntry: Exit (0)");
}

TEST_F(DriverStart, LevelTwoAloneShowsOnlyTheBanner) {
    set_parameter("TraceMask", Value::dword(0x2));
    ASSERT_EQ(start(), STATUS_SUCCESS);
    auto lines = out_.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "K719 - QEL GmbH CAN Device Driver V4.2.1 (Release)");
}

// The version is asked for the banner alone, so a failed query drops one line and the start still
// succeeds.
TEST_F(DriverStart, MissingFrameworkVersionLeavesOutTheBasedOnLine) {
    set_parameter("TraceMask", Value::dword(0x2));
    sim::kernel::inject_failure("WdfDriverRetrieveVersionString", STATUS_UNSUCCESSFUL);
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_FALSE(out_.contains("Based on"));
    EXPECT_EQ(sim::wdf::live_objects(), 1);  // the string object went again
}

// The parameters are read before the framework driver is created, so the mask already lets the
// failure line through. A driver whose start fails is not unloaded, so the start itself has to end
// the tracing it registered.
TEST_F(DriverStart, FrameworkDriverFailureEndsTheStart) {
    set_parameter("TraceMask", Value::dword(0x20));
    set_parameter("LowLatencyTimer", Value::dword(10000));
    sim::kernel::inject_failure("WdfDriverCreate", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(start(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(out_.text(), "WdfDriverCreate failed with status c000009a");
    EXPECT_FALSE(sim::kernel::tracing_registered());
    EXPECT_EQ(sim::kernel::timer_resolution_held(), 0u);
    EXPECT_EQ(qelcan_timer_resolution, 10000u);  // not yet scaled: the start ended before
}

// The pool type without execute rights exists from system version 6.2 on. If the version cannot be
// read, the start keeps the older type, which works on all of them.
TEST_F(DriverStart, PoolTypeFollowsTheSystemVersion) {
    struct Case {
        ULONG major, minor;
        NTSTATUS result;
        POOL_TYPE expected;
    } cases[] = {{6, 1, STATUS_SUCCESS, NonPagedPool},
                 {6, 2, STATUS_SUCCESS, NonPagedPoolNx},
                 {10, 0, STATUS_SUCCESS, NonPagedPoolNx},
                 {10, 0, STATUS_UNSUCCESSFUL, NonPagedPool}};
    for (auto c : cases) {
        // Set back so that the type chosen in the last case cannot pass for the result of this
        // one.
        qelcan_pool_type = NonPagedPool;
        sim::kernel::set_os_version(c.major, c.minor, c.result);
        ASSERT_EQ(start(), STATUS_SUCCESS);
        EXPECT_EQ(qelcan_pool_type, c.expected) << c.major << "." << c.minor;
        unload();
    }
}

// The shift is the smallest that brings the frequency below 2^32: 2^32 itself needs 1, and 2^34 >>
// 3 is 2^31. For 3 * 2^40 a shift of 9 leaves 3 * 2^31, still too large, and 10 leaves 3 * 2^30.
TEST_F(DriverStart, PerformanceShiftBringsTheFrequencyBelow2To32) {
    struct Case {
        uint64_t frequency;
        LONG shift;
    } cases[] = {{10'000'000, 0}, {0xFFFFFFFFull, 0}, {1ull << 32, 1}, {1ull << 34, 3}, {3ull << 40, 10}};
    for (auto c : cases) {
        qelcan_perf_shift = 0;
        sim::kernel::set_performance_frequency(c.frequency);
        ASSERT_EQ(start(), STATUS_SUCCESS);
        EXPECT_EQ(qelcan_perf_shift, c.shift) << c.frequency;
        unload();
    }
    // A board may have raised it already; the start never lowers it.
    qelcan_perf_shift = 5;
    // This frequency alone would need a shift of 2, so the 5 that stays shows that the larger
    // value wins.
    sim::kernel::set_performance_frequency(1ull << 33);
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(qelcan_perf_shift, 5);
}
