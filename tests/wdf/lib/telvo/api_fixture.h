// The library's exports against the fake card of fake_net.h, with the library attached to the
// process as the loader attaches it.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "fake_net.h"
#include "handle_table.h"
#include "k719_ioctl.h"
#include "k719_test/temp_machine.h"
#include "k719sim/win32_control.h"
#include "telvo.h"
#include "telvo_plugin.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace telvo_test {

inline constexpr int32_t kStatusCancelled = static_cast<int32_t>(0xC0000120);
inline constexpr int32_t kStatusNotSupported = static_cast<int32_t>(0xC00000BB);
inline constexpr int32_t kStatusInvalidDeviceState = static_cast<int32_t>(0xC0000184);
inline constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);

inline void *library_instance() { return reinterpret_cast<void *>(&DllMain); }

// Attaches the library as the loader does when it is loaded, and detaches it when done.
inline void attach_library() {
    ASSERT_TRUE(sim::win32::attach_module(library_instance(), reinterpret_cast<sim::win32::ModuleEntry>(&DllMain)));
}
inline void detach_library() { sim::win32::detach_module(library_instance()); }

class Api : public ::testing::Test {
protected:
    void SetUp() override {
        fake_net::install_machine(options_);
        attach_library();
    }
    void TearDown() override {
        for (CAN_HANDLE h : handles_) canClose(h);
        detach_library();
        fake_net::uninstall_machine();
        sim::win32::clear_failures();
        EXPECT_EQ(sim::win32::open_handles(), 0u);
    }

    // Opens a net (closed at the end of the test).
    CAN_HANDLE open(uint32_t net = 0, uint32_t mode = 0, int32_t tx = 16, int32_t rx = 64, int32_t txt = 0,
                    int32_t rxt = 0) {
        CAN_HANDLE h = nullptr;
        EXPECT_EQ(canOpen(net, mode, tx, rx, txt, rxt, &h), TELVO_SUCCESS);
        handles_.push_back(h);
        return h;
    }
    void forget(CAN_HANDLE h) { std::erase(handles_, h); }

    static CanFrame frame(uint32_t id, uint8_t first) {
        CanFrame f{};
        f.id = id;
        f.len = 1;
        f.data[0] = first;
        return f;
    }

    k719_test::TempStateDir dir_;
    fake_net::Options options_;
    std::vector<CAN_HANDLE> handles_;
};

}  // namespace telvo_test
