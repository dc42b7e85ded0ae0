// Applications' calls through the API library on the simulated machine with the whole driver and
// one board (four CAN FD nets 0-3 on CAN bus 0, the LIN net 4 on LIN bus 0). The machine boots on
// the first open; test peers join the buses after it.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "api_machine.h"
#include "k719_ioctl.h"
#include "k719_test/attached_library.h"
#include "k719_test/bitrate_records.h"
#include "k719_test/eventually.h"
#include "k719_test/temp_machine.h"
#include "k719sim/board/can_peer.h"
#include "k719sim/board/lin_peer.h"
#include "k719sim/win32_control.h"
#include "telvo.h"

namespace api_machine {

inline constexpr uint32_t kLinNet = 4;  // the default board's LIN core
inline constexpr std::chrono::seconds kWait{10};

// Polls `condition` until it holds; false when `limit` passed first.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = kWait) {
    return k719_test::eventually(condition, limit);
}

class ApiMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_up();
        install(board_config());
        ASSERT_TRUE(k719_test::attach_library());
    }
    void TearDown() override {
        for (CAN_HANDLE h : handles_) EXPECT_EQ(canClose(h), TELVO_SUCCESS);
        can_peers_.clear();
        lin_peers_.clear();
        k719_test::detach_library();
        EXPECT_TRUE(tear_down()) << "the driver gave back all its pool";
    }

    // The board a test's machine gets; the default board unless a test overrides it.
    virtual sim::board::BoardConfig board_config() const { return {}; }

    // Opens a net (closed at the end of the test); the first open boots the machine.
    CAN_HANDLE open(uint32_t net, uint32_t mode = 0, int32_t tx = 64, int32_t rx = 256, int32_t tx_timeout = 0,
                    int32_t rx_timeout = 0) {
        CAN_HANDLE h = CAN_INVALID_HANDLE;
        EXPECT_EQ(canOpen(net, mode, tx, rx, tx_timeout, rx_timeout, &h), TELVO_SUCCESS);
        if (h != CAN_INVALID_HANDLE) handles_.push_back(h);
        return h;
    }
    void forget(CAN_HANDLE h) { std::erase(handles_, h); }

    // A test node on CAN bus 0 (the machine must run: open a net first).
    sim::board::CanTestPeer &can_peer(sim::board::CanPeerOptions options = {}) {
        can_peers_.push_back(std::make_unique<sim::board::CanTestPeer>(options));
        can_bus()->attach(*can_peers_.back());
        return *can_peers_.back();
    }
    // A test node on LIN bus 0.
    sim::board::LinTestPeer &lin_peer(sim::board::BitRate rate = sim::board::BitRate::bps(19'200)) {
        lin_peers_.push_back(std::make_unique<sim::board::LinTestPeer>(rate));
        lin_bus()->attach(*lin_peers_.back());
        return *lin_peers_.back();
    }

    template <typename R = CanFrame>
    static R frame(uint32_t id, uint8_t len = 8, uint8_t first = 0) {
        R r{};
        r.id = id;
        r.len = len;
        for (uint8_t i = 0; i < sizeof r.data; ++i) r.data[i] = static_cast<uint8_t>(first + i);
        return r;
    }

    // CAN FD at 500 kbit/s and 2 Mbit/s by table index, with `more_flags`.
    static CanBitrateX fd_500k_2m(uint16_t more_flags = 0) {
        return k719_test::fd_index(2, 17, static_cast<uint16_t>(CAN_BRX_FLAG_DATA_PHASE | more_flags));
    }
    // The net's bit rate as the driver describes it.
    static NUC_BITRATE_INFO bitrate_info(CAN_HANDLE h) {
        NUC_BITRATE_INFO info{};
        EXPECT_EQ(canIoctl(h, CANCMD_GET_BITRATE_INFO, &info), TELVO_SUCCESS);
        return info;
    }

    k719_test::TempStateDir dir_;
    std::vector<CAN_HANDLE> handles_;
    std::vector<std::unique_ptr<sim::board::CanTestPeer>> can_peers_;
    std::vector<std::unique_ptr<sim::board::LinTestPeer>> lin_peers_;
};

}  // namespace api_machine
