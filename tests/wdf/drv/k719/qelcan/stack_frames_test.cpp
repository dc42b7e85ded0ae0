// Frames through the API library on the whole driver: a write completes when the net has no
// receive buffer free.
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

}  // namespace
}  // namespace stack_test
