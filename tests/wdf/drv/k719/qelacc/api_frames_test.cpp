// Frames through the API library on the simulated machine: what goes onto the bus and what the
// other nodes and handles receive.
#include "api_machine_fixture.h"
#include "k719_ioctl.h"
#include "telvo_length.h"

namespace api_machine {
namespace {

constexpr int32_t kTimeout = 5000;  // ms: reads and writes that expect a result

class Frames : public ApiMachineTest {
protected:
    // A handle of `net` that hears every 11-bit identifier.
    CAN_HANDLE listener(uint32_t net, uint32_t mode = 0) {
        CAN_HANDLE h = open(net, mode, 64, 256, kTimeout, kTimeout);
        int32_t ids = 0x800;
        EXPECT_EQ(canIdRegionAdd(h, 0, &ids), TELVO_SUCCESS);
        return h;
    }
};

TEST_F(Frames, OnlyTheBytesOfTheLengthGoOnTheBus) {
    CAN_HANDLE sender = open(0, CAN_MODE_FD, 64, 256, kTimeout, kTimeout);
    CAN_HANDLE same_net = listener(0, CAN_MODE_FD);
    CAN_HANDLE other_net = listener(1, CAN_MODE_FD);
    for (CAN_HANDLE h : {sender, other_net}) {
        CanBitrateX x = fd_500k_2m();
        ASSERT_EQ(canSetBaudrateX(h, &x), TELVO_SUCCESS);
    }
    auto &peer = can_peer({.nominal = sim::board::BitRate::bps(500'000), .data = sim::board::BitRate::bps(2'000'000)});

    // Every record is full of non-zero bytes; only the length's bytes may arrive.
    const uint8_t lengths[] = {0, 2, 5, 8, CAN_LEN_RTR | 4, CAN_LEN_FD | 5, CAN_LEN_FD | 9, CAN_LEN_FD | 10};
    size_t count = 0;
    for (uint8_t len : lengths) {
        SCOPED_TRACE(testing::Message() << "length byte 0x" << std::hex << int(len));
        const unsigned bytes = can_data_length(len);
        CanFrameX out = frame<CanFrameX>(0x100 + len, len, 0x11);
        int32_t n = 1;
        ASSERT_EQ(canWriteX(sender, &out, &n, nullptr), TELVO_SUCCESS);
        ASSERT_TRUE(peer.wait_received(++count, kWait));
        const sim::board::CanWireFrame wire = peer.received().back().frame;
        EXPECT_EQ(wire.length(), bytes);
        for (unsigned i = 0; i < wire.data.size(); ++i)
            EXPECT_EQ(wire.data[i], i < bytes ? out.data[i] : 0) << "wire byte " << i;
        for (CAN_HANDLE h : {same_net, other_net}) {
            CanFrameX in{};
            n = 1;
            ASSERT_EQ(canReadX(h, &in, &n, nullptr), TELVO_SUCCESS);
            ASSERT_EQ(n, 1);
            EXPECT_EQ(in.id, out.id);
            for (unsigned i = 0; i < sizeof in.data; ++i)
                EXPECT_EQ(in.data[i], i < bytes ? out.data[i] : 0) << (h == same_net ? "same" : "other") << " net, byte " << i;
        }
    }
}

// In object mode a net keeps the frames of an identifier from the first take that names it on:
// the records the caller passes say which identifiers it wants, and until then the net does not
// receive them. An object's lost byte counts the frames it took.
TEST_F(Frames, AReceiveObjectKeepsTheFramesFromTheFirstTakeOn) {
    CAN_HANDLE sender = open(0, 0, 64, 256, kTimeout, kTimeout);
    CAN_HANDLE objects = open(1, CAN_MODE_OBJECT, 64, 256, kTimeout, kTimeout);
    CAN_HANDLE plain = listener(1);
    for (CAN_HANDLE h : {sender, objects}) ASSERT_EQ(canSetBaudrate(h, 2), TELVO_SUCCESS);
    // Sends frames of 0x100 and waits until the net of the objects received them.
    auto send = [&](std::initializer_list<uint8_t> firsts) {
        for (uint8_t first : firsts) {
            CanFrame out = frame(0x100, 8, first);
            int32_t n = 1;
            ASSERT_EQ(canWrite(sender, &out, &n, nullptr), TELVO_SUCCESS);
            CanFrame in{};
            ASSERT_EQ(canRead(plain, &in, &n, nullptr), TELVO_SUCCESS);
            ASSERT_EQ(in.data[0], first);
        }
    };
    CanFrame wanted[2] = {frame(0x100, 0), frame(0x101, 0)};
    auto take = [&] {
        int32_t n = 2;
        ASSERT_EQ(canTake(objects, wanted, &n), TELVO_SUCCESS);
        ASSERT_EQ(n, 2);
    };

    send({1});
    take();
    for (const CanFrame &f : wanted) {
        EXPECT_EQ(f.len, CAN_LEN_ECHO) << "nothing yet for 0x" << std::hex << f.id;
        EXPECT_EQ(f.lost, 0);
    }
    send({2, 3, 4});
    take();
    EXPECT_EQ(wanted[0].id, 0x100u);
    EXPECT_EQ(wanted[0].len, 8);
    EXPECT_EQ(wanted[0].data[0], 4) << "the latest";
    EXPECT_EQ(wanted[0].lost, 3) << "frames taken by the object";
    EXPECT_EQ(wanted[1].len, CAN_LEN_ECHO);
    take();
    EXPECT_EQ(wanted[0].data[0], 4) << "a take consumes nothing";
    EXPECT_EQ(wanted[0].lost, 3);
}

}  // namespace
}  // namespace api_machine
