// praven over the whole stack: telvo attached to the process as the loader attaches it, the
// driver's card over the controller double booting on the first open, and a bus thread that
// completes every frame handed to the controller, so that the handles of a net hear each other
// as nodes on one bus do.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

#include "card_fixture.h"
#include "k719_test/attached_library.h"
#include "k719_test/eventually.h"
#include "k719_test/temp_machine.h"
#include "k719sim/win32_control.h"
#include "praven.h"

namespace praven_test {

inline constexpr uint32_t kNet = 1;           // the card's classic net
inline constexpr uint32_t kBaudIndex = 2;     // 500 kbit/s
inline constexpr int32_t kClientTx = 0x601;   // client to server
inline constexpr int32_t kServerTx = 0x581;   // server to client
inline constexpr int32_t kTimeout = 3000;       // ms; reads that expect an answer, on a loaded machine too
inline constexpr int32_t kWriteTimeout = 5000;  // ms; writes, which never wait for a peer
inline constexpr int32_t kShortTimeout = 60;    // ms; for the cases that wait for silence

using k719_test::eventually;

class Stack : public ::testing::Test {
protected:
    void SetUp() override {
        qelcan_fixture::boot_on_first_open(layout_, booted_);
        ASSERT_TRUE(k719_test::attach_library());
        ASSERT_EQ(canCalSetBaudrate(kNet, kBaudIndex), CAL_SUCCESS);
        ASSERT_TRUE(booted_);
        bus_ = std::thread([this] {
            while (!stop_.load()) {
                if (!paused_.load()) qelcan_fixture::complete_all(kNet);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    void TearDown() override {
        for (CalHandle *h : cal_) EXPECT_EQ(canCalClose(h), CAL_SUCCESS);
        for (CAN_HANDLE h : raw_) EXPECT_EQ(canClose(h), TELVO_SUCCESS);
        stop_ = true;
        if (bus_.joinable()) bus_.join();
        k719_test::detach_library();
        EXPECT_EQ(qelcan_fixture::end_machine(), 0u);
    }

    // An SDO handle closed at the end of the test.
    CalHandle *open(int32_t tx, int32_t rx, uint32_t flags = CAL_FLAG_SDO, int32_t rx_timeout = kTimeout,
                    int32_t tx_timeout = kWriteTimeout) {
        CalHandle *h = canCalOpen(kNet, tx, rx, flags, tx_timeout, rx_timeout);
        EXPECT_NE(h, nullptr);
        if (h) cal_.push_back(h);
        return h;
    }
    void forget(CalHandle *h) { std::erase(cal_, h); }

    // A telvo handle on the net that hears the identifiers given (closed at the end).
    CAN_HANDLE raw(std::initializer_list<int32_t> ids, int32_t rx_timeout = kTimeout, uint32_t mode = 0) {
        CAN_HANDLE h = CAN_INVALID_HANDLE;
        EXPECT_EQ(canOpen(kNet, mode, 127, 256, kWriteTimeout, rx_timeout, &h), TELVO_SUCCESS);
        for (int32_t id : ids) EXPECT_EQ(canIdAdd(h, id), TELVO_SUCCESS);
        raw_.push_back(h);
        return h;
    }

    // Frames the controller put on the bus since the last call.
    std::vector<CanFrameX> bus_frames() {
        std::vector<CanFrameX> all = qelcan_fixture::sent(kNet);
        std::vector<CanFrameX> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }
    // Waits until at least `count` new frames were on the bus, and returns the new ones.
    std::vector<CanFrameX> wait_bus_frames(size_t count) {
        EXPECT_TRUE(k719_test::eventually([&] { return qelcan_fixture::sent(kNet).size() >= seen_ + count; }));
        return bus_frames();
    }

    k719_test::TempStateDir dir_;
    qelcan_fixture::MachineLayout layout_;
    bool booted_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};  // frames stay with the controller while set
    std::thread bus_;
    std::vector<CalHandle *> cal_;
    std::vector<CAN_HANDLE> raw_;
    size_t seen_ = 0;
};

// A classic frame from bytes (the DLC is their count).
inline CanFrame frame_of(uint32_t id, std::initializer_list<uint8_t> bytes) {
    CanFrame f{};
    f.id = id;
    f.len = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.data);
    return f;
}

}  // namespace praven_test
