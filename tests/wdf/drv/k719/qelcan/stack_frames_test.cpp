// Frames and board words through the API library on the whole driver: a write completes when
// the net has no receive buffer free, a send answers no more bytes than the caller's output
// buffer holds, and the serial word never mixes number and letters.
#include "stack_fixture.h"

namespace stack_test {
namespace {

using StackFrames = Stack;

constexpr uint32_t kBaud500k = 2;

CanFrame frame(uint32_t id, uint8_t len) {
    CanFrame f{};
    f.id = id;
    f.len = len;
    for (uint8_t i = 0; i < 8; ++i) f.data[i] = static_cast<uint8_t>(0x10 + i);
    return f;
}

// A transmit completion needs no receive buffer: the write ends, and the next one too.
TEST_F(StackFrames, AWriteCompletesWhileNoReceiveBufferIsFree) {
    ASSERT_EQ(frame_client::boot(1), 0);
    frame_client::peer_attach();
    CAN_HANDLE h = open(0);
    ASSERT_EQ(canSetBaudrate(h, kBaud500k), TELVO_SUCCESS);

    frame_client::hold_receive_buffers(0, true);
    Bounded written([h] {
        CanFrame f = frame(0x101, 2);
        int32_t count = 1;
        const uint32_t result = canWrite(h, &f, &count, nullptr);
        return result == TELVO_SUCCESS ? static_cast<uint32_t>(count) : 0x80000000u | result;
    });
    ASSERT_TRUE(written.ended()) << "the completion of the write was lost";
    EXPECT_EQ(written.result(), 1u);
    frame_client::hold_receive_buffers(0, false);

    CanFrame f = frame(0x102, 2);
    int32_t count = 1;
    EXPECT_EQ(canWrite(h, &f, &count, nullptr), TELVO_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(frame_client::peer_wait_received(2));
}

// The platform copies as many bytes as a request answers into the caller's output buffer.
TEST_F(StackFrames, ASendAnswersNoMoreBytesThanTheOutputBufferHolds) {
    ASSERT_EQ(frame_client::boot(1), 0);
    frame_client::peer_attach();
    CAN_HANDLE h = open(0);
    ASSERT_EQ(canSetBaudrate(h, kBaud500k), TELVO_SUCCESS);
    HANDLE device = nullptr;
    ASSERT_EQ(canIoctl(h, CANCMD_GET_DEVICE_HANDLE, &device), TELVO_SUCCESS);

    CanFrame frames[2] = {frame(0x201, 8), frame(0x202, 8)};
    struct Case {
        DWORD out_len;
        DWORD bytes;  // answered
    } cases[] = {{0, sizeof frames}, {4, 4}, {sizeof frames, sizeof frames}};
    for (const Case &c : cases) {
        uint32_t out[sizeof frames / 4] = {};
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(device, CAN_IOC_SEND, frames, sizeof frames, c.out_len ? out : nullptr, c.out_len,
                                    &bytes, nullptr))
            << GetLastError();
        EXPECT_EQ(bytes, c.bytes) << "output " << c.out_len;
    }
    // The library's count, from a send without output buffer, is whole.
    int32_t count = 2;
    EXPECT_EQ(canSend(h, frames, &count), TELVO_SUCCESS);
    EXPECT_EQ(count, 2);
}

TEST_F(StackFrames, TheSerialWordHoldsTheNumberOnlyWhenItFitsBesideTheLetters) {
    ASSERT_EQ(frame_client::boot_boards({{.serial_number = "AB16777215"}, {.serial_number = "AB16777216"}}), 0);
    const struct {
        uint32_t net;
        uint32_t word;
    } cases[] = {{0, 0x01FFFFFFu}, {kSecondBoardNet, 0}};
    for (const auto &c : cases) {
        CAN_HANDLE h = open(c.net);
        uint32_t serial = 0xA5A5A5A5u;
        ASSERT_EQ(canIoctl(h, CANCMD_GET_SERIAL, &serial), TELVO_SUCCESS);
        EXPECT_EQ(serial, c.word) << "net " << c.net;
    }
}

}  // namespace
}  // namespace stack_test
