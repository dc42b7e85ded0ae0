#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "k719_test/eventually.h"
#include "k719sim/win32_control.h"
#include "windows.h"

namespace {

TEST(Win32Events, ManualEventsStaySetAndAutoEventsReleaseOneWait) {
    HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 1), static_cast<DWORD>(WAIT_TIMEOUT));

    std::thread setter([&] { SetEvent(automatic); });
    EXPECT_EQ(WaitForSingleObject(automatic, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_TRUE(CloseHandle(automatic));
    EXPECT_EQ(sim::win32::open_handles(), 0u);
}

// Several threads sleep on one event: each set of an auto-reset event lets exactly one go, also
// when the first woken one leaves others asleep; a set of a manual-reset event lets all go.
TEST(Win32Events, SleepingWaitersAreReleasedOneBySetOrAllAtOnce) {
    constexpr int kWaiters = 4;
    for (const BOOL manual : {FALSE, TRUE}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        HANDLE e = CreateEventA(nullptr, manual, FALSE, nullptr);
        ASSERT_NE(e, nullptr);
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&] {
                if (WaitForSingleObject(e, 20000) == WAIT_OBJECT_0) ++released;
            });
        const auto until = [&](int n) {
            k719_test::eventually([&] { return released.load() >= n; }, std::chrono::seconds(20));
            return released.load();
        };
        if (manual) {
            SetEvent(e);
            EXPECT_EQ(until(kWaiters), kWaiters);
        } else {
            for (int n = 1; n <= kWaiters; ++n) {
                SetEvent(e);
                EXPECT_EQ(until(n), n);
            }
            EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // each set taken once
        }
        for (auto &w : waiters) w.join();
        EXPECT_EQ(released.load(), kWaiters);
        EXPECT_TRUE(CloseHandle(e));
    }
}

TEST(Win32Events, BadHandlesAndNamesFail) {
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Global\\named"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(e));
    EXPECT_FALSE(SetEvent(e));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Win32Events, TheLastErrorBelongsToTheThread) {
    SetLastError(5);
    std::thread t([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(6);
    });
    t.join();
    EXPECT_EQ(GetLastError(), 5u);
}

}  // namespace
