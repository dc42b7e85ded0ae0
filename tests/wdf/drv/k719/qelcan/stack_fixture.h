// The API library over the whole driver on the simulated machine: the library attached to the
// process as the loader attaches it, and a machine with the driver's own frame and K719 boards
// (nets 0-4 on the first board, 8-12 on the second; the last net of each is its LIN net).
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "frame_client.h"
#include "k719_flash_access.h"
#include "k719_ioctl.h"
#include "k719_test/attached_library.h"
#include "k719_test/eventually.h"
#include "k719_test/temp_machine.h"
#include "k719sim/win32_control.h"
#include "telvo.h"

namespace stack_test {

inline constexpr uint32_t kSecondBoardNet = 8;

// Waits for a condition that the machine's threads bring about; false after a generous bound.
template <typename F>
bool eventually(F condition) {
    return k719_test::eventually(condition, std::chrono::seconds(60));
}

// A call that may hang, run in a thread of its own: ended() tells whether it returned within
// the bound. A thread whose call returned is joined, so that its per-thread records are given
// back before the test ends; one that never returns is left behind, the test fails.
class Bounded {
public:
    template <typename F>
    explicit Bounded(F call) : state_(std::make_shared<State>()) {
        thread_ = std::thread([state = state_, call] {
            const uint32_t result = call();
            state->result.store(result);
            state->done.store(true);
        });
    }
    ~Bounded() {
        if (state_->done.load()) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    Bounded(const Bounded &) = delete;
    Bounded &operator=(const Bounded &) = delete;
    bool ended() const {
        return eventually([this] { return state_->done.load(); });
    }
    uint32_t result() const { return state_->result.load(); }

private:
    struct State {
        std::atomic<bool> done{false};
        std::atomic<uint32_t> result{0};
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

class Stack : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(k719_test::attach_library());
    }
    void TearDown() override {
        for (CAN_HANDLE h : handles_) EXPECT_EQ(canClose(h), TELVO_SUCCESS);
        k719_test::detach_library();
        frame_client::uninstall();
        EXPECT_EQ(frame_client::driver_pool_blocks(), 0u);
    }

    // Opens a net (closed at the end of the test unless forgotten).
    CAN_HANDLE open(uint32_t net, uint32_t mode = 0, int32_t tx = 16, int32_t rx = 64, int32_t tx_timeout = 0,
                    int32_t rx_timeout = 0) {
        CAN_HANDLE h = CAN_INVALID_HANDLE;
        EXPECT_EQ(canOpen(net, mode, tx, rx, tx_timeout, rx_timeout, &h), TELVO_SUCCESS) << "net " << net;
        if (h != CAN_INVALID_HANDLE) handles_.push_back(h);
        return h;
    }
    void forget(CAN_HANDLE h) { std::erase(handles_, h); }

    k719_test::TempStateDir dir_;
    std::vector<CAN_HANDLE> handles_;
};

}  // namespace stack_test
