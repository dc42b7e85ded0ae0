// The API library of a test program attached to the process as the loader attaches it, for the
// fixtures that run applications' calls in the test's own process, and detached again once the
// test has closed its handles.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include "k719sim/win32_control.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace k719_test {

inline void *library_instance() { return reinterpret_cast<void *>(&DllMain); }

inline bool attach_library() {
    return sim::win32::attach_module(library_instance(), reinterpret_cast<sim::win32::ModuleEntry>(&DllMain));
}

// By then the user-mode stand-in holds no handle of the test's.
inline void detach_library() {
    sim::win32::detach_module(library_instance());
    EXPECT_EQ(sim::win32::open_handles(), 0u);
}

}  // namespace k719_test
