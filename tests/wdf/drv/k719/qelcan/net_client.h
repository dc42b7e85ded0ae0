// The client's side of the tests: nets opened through the user-mode stand-in as the API library
// opens them, on a machine that the card fixture boots at the first open.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "card_fixture.h"
#include "k719_ioctl.h"
#include "k719_test/eventually.h"
#include "k719_test/temp_machine.h"
#include "k719sim/win32_control.h"
#include "pending_request.h"
#include "telvo_result.h"
#include "windows.h"

namespace qelcan_test {

inline constexpr DWORD kOk = 0;

// A frame record with an identifier, a length byte and a first data byte.
template <typename R = CanFrame>
R frame(uint32_t id, uint8_t len = 8, uint8_t first = 0) {
    R r{};
    r.id = id;
    r.len = len;
    r.data[0] = first;
    return r;
}

template <typename F>
bool eventually(F condition) {
    return k719_test::eventually(condition, std::chrono::seconds(20));
}

using pending_request::issue;
using pending_request::Pending;

class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        qelcan_fixture::boot_on_first_open(layout_, booted_);
    }

    void TearDown() override {
        for (HANDLE h : handles_) CloseHandle(h);
        handles_.clear();
        EXPECT_EQ(sim::win32::open_handles(), 0u);
        EXPECT_EQ(qelcan_fixture::end_machine(), 0u);
    }

    static std::string path_of(uint32_t net) {
        char text[32];
        std::snprintf(text, sizeof text, CAN_DEVICE_PATH_FORMAT, net, net);
        return text;
    }

    // Opens a device path; INVALID_HANDLE_VALUE with the error kept in *error.
    HANDLE open_path(const std::string &path, DWORD *error = nullptr, bool overlapped = true) {
        SetLastError(0);
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, (overlapped ? FILE_FLAG_OVERLAPPED : 0) | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (error) *error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
        return h;
    }

    void close(HANDLE h) {
        std::erase(handles_, h);
        EXPECT_TRUE(CloseHandle(h));
    }

    // A request without an overlapped record: 0 or the error number; *bytes the returned bytes.
    static DWORD request(HANDLE h, DWORD code, const void *in, DWORD in_len, void *out, DWORD out_len,
                         DWORD *bytes = nullptr) {
        DWORD n = 0;
        BOOL ok = DeviceIoControl(h, code, const_cast<void *>(in), in_len, out, out_len, &n, nullptr);
        if (bytes) *bytes = n;
        return ok ? kOk : GetLastError();
    }
    template <typename T>
    static DWORD set(HANDLE h, DWORD code, const T &value) {
        return request(h, code, &value, sizeof(T), nullptr, 0);
    }
    template <typename T>
    static DWORD get(HANDLE h, DWORD code, T *value) {
        DWORD bytes = 0;
        DWORD e = request(h, code, nullptr, 0, value, sizeof(T), &bytes);
        if (e == kOk) {
            EXPECT_EQ(bytes, sizeof(T));
        }
        return e;
    }

    // The open sequence of the library, up to the first failure: 0 or its error number.
    static DWORD setup(HANDLE h, uint32_t mode = 0, int32_t tx = 16, int32_t rx = 16, int32_t write_timeout = 0,
                       int32_t read_timeout = 0) {
        DWORD e = set(h, CAN_IOC_SET_QUEUES, CanQueueSizes{tx, rx});
        if (e == kOk) e = set(h, CAN_IOC_SET_MODE, mode);
        if (e == kOk) e = set(h, CAN_IOC_SET_TIMEOUTS, CanTimeouts{write_timeout, read_timeout});
        if (e == kOk) {
            CanStatusRequest status{};
            status.sub_code = CAN_STATUS_SUB_STATUS;
            e = request(h, CAN_IOC_STATUS, &status, sizeof status, &status, sizeof status);
            if (e == kOk && status.u.status.drv_version < CAN_DRIVER_VERSION_MIN) e = TELVO_INVALID_DRIVER;
        }
        return e;
    }

    // A net opened as canOpen opens it; fails the test when any step fails.
    HANDLE open_net(uint32_t net, uint32_t mode = 0, int32_t tx = 16, int32_t rx = 16, int32_t write_timeout = 0,
                    int32_t read_timeout = 0) {
        DWORD error = 0;
        HANDLE h = open_path(path_of(net), &error);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "open error " << error;
        if (h == INVALID_HANDLE_VALUE) return h;
        EXPECT_EQ(setup(h, mode, tx, rx, write_timeout, read_timeout), kOk);
        return h;
    }

    k719_test::TempStateDir dir_;
    qelcan_fixture::MachineLayout layout_;
    bool booted_ = false;
    std::vector<HANDLE> handles_;
};

}  // namespace qelcan_test
