// praven over telvo and the fake card of telvo's tests (fake_net.h): every request that reaches
// the driver is logged, and any request can be made to fail, so that the order of the steps
// and the undoing of a failed one can be seen.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fake_net.h"
#include "k719_ioctl.h"
#include "k719_test/temp_machine.h"
#include "k719sim/win32_control.h"
#include "praven.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace praven_test {

inline constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
inline constexpr int32_t kStatusInvalidDeviceState = static_cast<int32_t>(0xC0000184);

class FakeNet : public ::testing::Test {
protected:
    void SetUp() override {
        fake_net::install_machine();
        ASSERT_TRUE(sim::win32::attach_module(reinterpret_cast<void *>(&DllMain),
                                              reinterpret_cast<sim::win32::ModuleEntry>(&DllMain)));
    }
    void TearDown() override {
        fake_net::clear_replies();
        for (CalHandle *h : cal_) EXPECT_EQ(canCalClose(h), CAL_SUCCESS);
        for (CAN_HANDLE h : raw_) canClose(h);
        EXPECT_EQ(fake_net::open_files(), 0u);
        sim::win32::detach_module(reinterpret_cast<void *>(&DllMain));
        fake_net::uninstall_machine();
        EXPECT_EQ(sim::win32::open_handles(), 0u);
    }

    CalHandle *open(int32_t tx, int32_t rx, uint32_t flags) {
        CalHandle *h = canCalOpen(0, tx, rx, flags, 100, 200);
        EXPECT_NE(h, nullptr);
        if (h) cal_.push_back(h);
        return h;
    }
    CAN_HANDLE raw() {
        CAN_HANDLE h = CAN_INVALID_HANDLE;
        EXPECT_EQ(canOpen(0, 0, 16, 64, 0, 0, &h), TELVO_SUCCESS);
        raw_.push_back(h);
        return h;
    }

    template <typename T>
    static T decode(const std::vector<uint8_t> &bytes) {
        T value{};
        std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
        return value;
    }
    // The logged requests with the code, in order.
    static std::vector<fake_net::Logged> requests(uint32_t code) {
        std::vector<fake_net::Logged> out;
        for (auto &l : fake_net::log())
            if (l.code == code) out.push_back(l);
        return out;
    }

    k719_test::TempStateDir dir_;
    std::vector<CalHandle *> cal_;
    std::vector<CAN_HANDLE> raw_;
};

}  // namespace praven_test
