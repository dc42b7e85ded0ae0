// The library over the real driver: cards of the driver over the controller double (the
// dispatcher's card fixture) boot on the first device open, and the library is attached to the
// process as the loader attaches it.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "card_fixture.h"
#include "k719_ioctl.h"
#include "k719_test/attached_library.h"
#include "k719_test/temp_machine.h"
#include "k719sim/win32_control.h"
#include "telvo.h"
#include "telvo_plugin.h"

namespace telvo_e2e {

using k719_test::library_instance;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        qelcan_fixture::boot_on_first_open(layout_, booted_);
        ASSERT_TRUE(k719_test::attach_library());
    }
    void TearDown() override {
        for (CAN_HANDLE h : handles_) EXPECT_EQ(canClose(h), TELVO_SUCCESS);
        k719_test::detach_library();
        EXPECT_EQ(qelcan_fixture::end_machine(), 0u);
    }

    // Opens a net with a bit rate set (closed at the end of the test).
    CAN_HANDLE open(uint32_t net, uint32_t mode = 0, int32_t tx = 64, int32_t rx = 256, int32_t txt = 0,
                    int32_t rxt = 0) {
        CAN_HANDLE h = CAN_INVALID_HANDLE;
        EXPECT_EQ(canOpen(net, mode, tx, rx, txt, rxt, &h), TELVO_SUCCESS);
        if (h != CAN_INVALID_HANDLE) handles_.push_back(h);
        return h;
    }
    void forget(CAN_HANDLE h) { std::erase(handles_, h); }

    template <typename R = CanFrame>
    static R frame(uint32_t id, uint8_t len = 8, uint8_t first = 0) {
        R r{};
        r.id = id;
        r.len = len;
        r.data[0] = first;
        return r;
    }

    k719_test::TempStateDir dir_;
    qelcan_fixture::MachineLayout layout_;
    bool booted_ = false;
    std::vector<CAN_HANDLE> handles_;
};

}  // namespace telvo_e2e
