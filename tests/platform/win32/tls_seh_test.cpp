// Thread-local storage with its thread-exit hook, library entry points and the exception guard
// of the user-mode stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "k719sim/win32_control.h"
#include "windows.h"

namespace {

TEST(Win32Tls, SlotsArePerThreadAndAReusedSlotReadsNull) {
    const DWORD index = TlsAlloc();
    ASSERT_NE(index, TLS_OUT_OF_INDEXES);
    int mine = 0, theirs = 0;
    ASSERT_TRUE(TlsSetValue(index, &mine));
    std::thread other([&] {
        EXPECT_EQ(TlsGetValue(index), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        TlsSetValue(index, &theirs);
        EXPECT_EQ(TlsGetValue(index), &theirs);
    });
    other.join();
    EXPECT_EQ(TlsGetValue(index), &mine);
    ASSERT_TRUE(TlsFree(index));
    EXPECT_EQ(TlsGetValue(index), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const DWORD again = TlsAlloc();
    EXPECT_EQ(TlsGetValue(again), nullptr) << "a slot taken again starts empty";
    TlsFree(again);
    sim::win32::inject_failure("TlsAlloc", ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(TlsAlloc(), TLS_OUT_OF_INDEXES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

struct Entry {
    static inline std::atomic<int> attaches{0}, detaches{0}, thread_detaches{0};
    static inline DWORD slot = TLS_OUT_OF_INDEXES;
    static inline std::atomic<int> values_seen{0};
    static BOOL WINAPI main(HINSTANCE, DWORD reason, LPVOID) {
        switch (reason) {
            case DLL_PROCESS_ATTACH: ++attaches; return TRUE;
            case DLL_PROCESS_DETACH: ++detaches; return TRUE;
            case DLL_THREAD_DETACH:
                ++thread_detaches;
                // The ending thread's values are still there to be read.
                if (slot != TLS_OUT_OF_INDEXES && TlsGetValue(slot)) ++values_seen;
                return TRUE;
            default: return TRUE;
        }
    }
    static BOOL WINAPI refuse(HINSTANCE, DWORD reason, LPVOID) {
        if (reason == DLL_PROCESS_DETACH) ++detaches;
        return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
    }
};

TEST(Win32Modules, EndingThreadsThatUsedTlsReachTheEntryPoint) {
    int instance = 0;
    Entry::slot = TlsAlloc();
    ASSERT_TRUE(sim::win32::attach_module(&instance, reinterpret_cast<sim::win32::ModuleEntry>(&Entry::main)));
    EXPECT_EQ(Entry::attaches.load(), 1);
    int value = 0;
    std::thread user([&] { TlsSetValue(Entry::slot, &value); });
    user.join();
    std::thread idle([] {});
    idle.join();
    EXPECT_EQ(Entry::thread_detaches.load(), 1) << "only the thread that used thread-local storage";
    EXPECT_EQ(Entry::values_seen.load(), 1);
    sim::win32::detach_module(&instance);
    EXPECT_EQ(Entry::detaches.load(), 1);
    std::thread after([&] { TlsSetValue(Entry::slot, &value); });
    after.join();
    EXPECT_EQ(Entry::thread_detaches.load(), 1) << "a detached library hears nothing more";
    TlsFree(Entry::slot);
}

void WINAPI fault(PVOID target) { *static_cast<volatile int *>(target) = 1; }
void WINAPI no_fault(PVOID counter) { ++*static_cast<int *>(counter); }
void WINAPI nested(PVOID counter) {
    EXPECT_EQ(GuardedCall(fault, reinterpret_cast<PVOID>(uintptr_t{16})), EXCEPTION_ACCESS_VIOLATION);
    ++*static_cast<int *>(counter);
}

TEST(Win32Seh, AFaultEndsTheGuardedRoutineWithItsCode) {
    EXPECT_EQ(GuardedCall(fault, reinterpret_cast<PVOID>(uintptr_t{16})), EXCEPTION_ACCESS_VIOLATION);
    int counter = 0;
    EXPECT_EQ(GuardedCall(no_fault, &counter), 0u);
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(GuardedCall(nested, &counter), 0u) << "the inner guard took the fault";
    EXPECT_EQ(counter, 2);
    std::vector<std::thread> threads;
    for (uintptr_t i = 0; i < 4; ++i)
        threads.emplace_back([i] {
            // Each thread faults at an address of its own: the faulting stores race with nothing.
            for (int n = 0; n < 50; ++n)
                EXPECT_EQ(GuardedCall(fault, reinterpret_cast<PVOID>(uintptr_t{64} + 8 * i)), EXCEPTION_ACCESS_VIOLATION);
        });
    for (auto &t : threads) t.join();
}

TEST(Win32Version, ReportsTheConfiguredPlatform) {
    OSVERSIONINFOA v{};
    EXPECT_FALSE(GetVersionExA(&v)) << "the size must be set";
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_TRUE(GetVersionExA(&v));
    EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
    sim::win32::set_os_version(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222);
    ASSERT_TRUE(GetVersionExA(&v));
    EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
    EXPECT_EQ(v.dwMinorVersion, 10u);
    sim::win32::reset_os_version();
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", MB_ICONWARNING), IDOK);
    auto boxes = sim::win32::message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "caption");
    EXPECT_EQ(boxes[0].type, MB_ICONWARNING);
    sim::win32::clear_message_boxes();
}

// Nobody sees a box: what it said and how it was answered are printed, whether a program answered
// it or its default button did.
TEST(Win32MessageBox, PrintsItsTextWithTheAnswer) {
    struct Case {
        int queued;
        UINT type;
        int answer;
        const char *printed;
    };
    const Case cases[] = {
        {IDOK, MB_OKCANCEL | MB_DEFBUTTON2, IDOK, "[Question] Go on ? -> OK\n"},
        {0, MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL, "[Question] Go on ? -> Cancel (its default button)\n"},
        {0, MB_YESNO, IDYES, "[Question] Go on ? -> Yes (its default button)\n"},
    };
    for (const Case &c : cases) {
        if (c.queued) sim::win32::queue_message_box_answer(c.queued);
        ::testing::internal::CaptureStderr();
        const int answer = MessageBoxA(nullptr, "Go on ?", "Question", c.type);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_EQ(answer, c.answer);
    }
    sim::win32::clear_message_boxes();
}

}  // namespace
