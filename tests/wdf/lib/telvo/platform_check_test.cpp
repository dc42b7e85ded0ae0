// The library's first attach in a process on a platform outside the NT family: its own process,
// since a check that passed once is not made again.
#include <gtest/gtest.h>
#include <windows.h>

#include "k719sim/win32_control.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

TEST(PlatformCheck, TheLibraryRefusesToLoadOutsideTheNtFamily) {
    sim::win32::set_os_version(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222);
    EXPECT_FALSE(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
    auto boxes = sim::win32::message_boxes();
    ASSERT_GE(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "This DLL is intended for use with Windows NT/2000/XP/2003/Vista");
    EXPECT_EQ(boxes[0].caption, "TELVO.DLL");
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_EQ(boxes[0].type, MB_ICONWARNING);
    EXPECT_EQ(sim::win32::tls_slots_in_use(), 0u) << "nothing was taken";
    sim::win32::reset_os_version();
    sim::win32::clear_message_boxes();
    EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr));
}
