// Nets of the frame machine opened from user mode the way the API library opens them, with the
// requests the tests send and the overlapped ones they leave pending.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "frame_client.h"
#include "k719_ioctl.h"
#include "k719_test/eventually.h"
#include "k719_test/temp_machine.h"
#include "pending_request.h"
#include "telvo_result.h"
#include "windows.h"

namespace device_client {

inline constexpr uint32_t kCancelled = 0xC0000120u;

template <typename F>
bool eventually(F condition) {
    return k719_test::eventually(condition, std::chrono::seconds(20));
}

using pending_request::issue;
using pending_request::Pending;

class DeviceClientTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (HANDLE h : handles_) CloseHandle(h);
        frame_client::uninstall();
    }

    HANDLE open_net(uint32_t net, uint32_t mode = 0) {
        char path[32];
        std::snprintf(path, sizeof path, CAN_DEVICE_PATH_FORMAT, net, net);
        HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        if (h == INVALID_HANDLE_VALUE) return h;
        handles_.push_back(h);
        EXPECT_EQ(set(h, CAN_IOC_SET_QUEUES, CanQueueSizes{16, 16}), 0u);
        EXPECT_EQ(set(h, CAN_IOC_SET_MODE, mode), 0u);
        EXPECT_EQ(set(h, CAN_IOC_SET_TIMEOUTS, CanTimeouts{0, 0}), 0u);
        return h;
    }

    void close(HANDLE h) {
        std::erase(handles_, h);
        EXPECT_TRUE(CloseHandle(h));
    }

    static DWORD request(HANDLE h, DWORD code, const void *in, DWORD in_len, void *out, DWORD out_len) {
        DWORD n = 0;
        return DeviceIoControl(h, code, const_cast<void *>(in), in_len, out, out_len, &n, nullptr) ? 0 : GetLastError();
    }
    template <typename T>
    static DWORD set(HANDLE h, DWORD code, const T &value) {
        return request(h, code, &value, sizeof(T), nullptr, 0);
    }
    static DWORD status(HANDLE h, uint16_t *features = nullptr) {
        CanStatusRequest s{};
        s.sub_code = CAN_STATUS_SUB_STATUS;
        const DWORD error = request(h, CAN_IOC_STATUS, &s, sizeof s, &s, sizeof s);
        if (features) *features = s.u.status.features;
        return error;
    }
    // The first frame of a read issued with room for one; id 0 when it does not end in time.
    static CanFrame received(Pending &p) {
        CanFrame got{};
        if (p.issue_error != 0) {
            EXPECT_EQ(p.issue_error, static_cast<DWORD>(ERROR_IO_PENDING));
            if (!eventually([&p] { return p.finished(); })) return got;
            EXPECT_EQ(p.status(), 0u);
        }
        std::memcpy(&got, p.buffer.data(), sizeof got);
        return got;
    }

    k719_test::TempStateDir dir_;
    std::vector<HANDLE> handles_;
};

}  // namespace device_client
