// A CANopen node that a test plays frame by frame on the bus of the simulated machine, through
// a telvo handle of another net on the same bus, as an independent SDO implementation would:
// it sends the frames the test gives and hears what the library under test sends back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "praven.h"

namespace praven_app {

inline constexpr uint32_t kLibraryNet = 0;  // the library under test
inline constexpr uint32_t kPeerNet = 1;     // the peer; both on the default board's CAN bus 0
inline constexpr uint32_t kBaud = 2;        // 500 kbit/s
inline constexpr int32_t kTimeout = 5000;   // ms; generous, for a loaded machine

using Bytes = std::vector<uint8_t>;

class Peer {
public:
    // Hears frames on `hear_id` and sends on `send_id`.
    Peer(uint32_t hear_id, uint32_t send_id) : send_id_(send_id) {
        EXPECT_EQ(canOpen(kPeerNet, 0, 127, 256, kTimeout, kTimeout, &handle_), TELVO_SUCCESS);
        EXPECT_EQ(canIdAdd(handle_, static_cast<int32_t>(hear_id)), TELVO_SUCCESS);
        if (hear_id & CAN_ID_EXT_FLAG) {
            uint32_t exact = 0;
            EXPECT_EQ(canIoctl(handle_, CANCMD_SET_ACC_MASK29, &exact), TELVO_SUCCESS);
        }
    }
    ~Peer() { EXPECT_EQ(canClose(handle_), TELVO_SUCCESS); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Sends the frames back to back; returns once the net took them.
    void send(const std::vector<Bytes> &frames) { send_as(send_id_, frames, 0); }
    void send(const Bytes &frame) { send(std::vector<Bytes>{frame}); }
    // A frame with another identifier or a remote frame (length byte flags).
    void send_as(uint32_t id, const std::vector<Bytes> &frames, uint8_t flags) {
        std::vector<CanFrame> records;
        for (const Bytes &b : frames) {
            CanFrame f{};
            f.id = id;
            f.len = static_cast<uint8_t>((flags & CAN_LEN_RTR) ? flags : b.size());
            std::copy(b.begin(), b.end(), f.data);
            records.push_back(f);
        }
        int32_t n = static_cast<int32_t>(records.size());
        EXPECT_EQ(canWrite(handle_, records.data(), &n, nullptr), TELVO_SUCCESS);
        EXPECT_EQ(n, static_cast<int32_t>(records.size()));
    }

    // The next frame the library sent (the data bytes its length says), or none within the
    // timeout.
    std::optional<CanFrame> hear_frame() {
        CanFrame f{};
        int32_t n = 1;
        if (canRead(handle_, &f, &n, nullptr) != TELVO_SUCCESS || n != 1) return std::nullopt;
        return f;
    }
    Bytes hear() {
        const std::optional<CanFrame> f = hear_frame();
        if (!f) return {};
        const int bytes = (f->len & CAN_LEN_RTR) ? 0 : (f->len & CAN_LEN_DLC_MASK) > 8 ? 8 : f->len & CAN_LEN_DLC_MASK;
        return Bytes(f->data, f->data + bytes);
    }

private:
    CAN_HANDLE handle_ = CAN_INVALID_HANDLE;
    uint32_t send_id_;
};

// Both nets at one bit rate; the SDO handles opened here on the library's net are closed at the
// end.
class Nodes : public ::testing::Test {
protected:
    void SetUp() override { at_rate(kBaud); }
    void TearDown() override {
        for (CalHandle *h : handles_) EXPECT_EQ(canCalClose(h), CAL_SUCCESS);
    }
    static void at_rate(uint32_t baud) {
        ASSERT_EQ(canCalSetBaudrate(kLibraryNet, baud), CAL_SUCCESS);
        ASSERT_EQ(canCalSetBaudrate(kPeerNet, baud), CAL_SUCCESS);
    }
    CalHandle *open(int32_t tx, int32_t rx, uint32_t flags) {
        CalHandle *h = canCalOpen(kLibraryNet, tx, rx, flags, kTimeout, kTimeout);
        EXPECT_NE(h, nullptr);
        if (h) handles_.push_back(h);
        return h;
    }

    std::vector<CalHandle *> handles_;
};

// Multiplexer bytes of an initiate or abort frame.
inline Bytes with_mux(uint8_t command, uint32_t mux, uint32_t value = 0) {
    return {command,
            static_cast<uint8_t>(mux),
            static_cast<uint8_t>(mux >> 8),
            static_cast<uint8_t>(mux >> 16),
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}
inline Bytes abort_of(uint32_t mux, uint32_t code) { return with_mux(0x80, mux, code); }

}  // namespace praven_app
