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

}  // namespace
}  // namespace api_machine
